// velflash-cli with several simulated adapters: listing them, picking one, updating them all at
// once, a busy adapter beside free ones, and the call log.
#include "tests/cli/sim_adapters_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>

namespace {

using ManyAdapters = SimAdaptersTest;
constexpr int kAdapters = SimAdaptersTest::kAdapters;

TEST_F(ManyAdapters, ListNamesEveryAdapterAndAnIndexPicksOne)
{
    ASSERT_EQ(Cli({"--adapter", "2", "update", Sample("firmware-1.1.efi"), "--yes"}).exitCode, 0);
    const nlohmann::json list = List();
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kAdapters));
    for (int i = 0; i < kAdapters; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]["index"], i);
        EXPECT_EQ(list[i]["state"], "ready");
        EXPECT_EQ(list[i]["manufacturer"], 0xBF);
        EXPECT_EQ(list[i]["device"], 0xD5);
        EXPECT_EQ(list[i]["loader"], "2.0");
        // Only adapter 2 took the update.
        EXPECT_EQ(list[i]["current"]["version"], i == 2 ? "1.1" : "1.0");
        EXPECT_EQ(list[i]["current"]["slot"], i == 2 ? 0x10000 : 0x8000);
    }
    const Outcome text = Cli({"list"});
    // A line per adapter and the driver library's line.
    EXPECT_EQ(Lines(text.out).size(), static_cast<std::size_t>(kAdapters) + 1) << text.out;
    EXPECT_NE(text.out.find("Adapter 2: chip 0xBF/0xD5, loader 2.0, current image 1.1 at 0x10000"), std::string::npos)
        << text.out;
}

TEST_F(ManyAdapters, AnIndexOutOfRangeNamesHowManyAdaptersThereAre)
{
    for (const char* command : {"info", "backup"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {"--adapter", "3", command};
        if (std::string(command) == "backup")
            args.push_back(m_dir.File("backup.bin"));
        const Outcome run = Cli(args);
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_NE(run.err.find("There is no adapter 3: the driver library counts 3 adapters (0 to 2)."),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(Cli({"--adapter", "x", "info"}).exitCode, 2);
    EXPECT_EQ(Cli({"list"}, {{"VELFLASH_SIM_ADAPTERS", "0"}}).exitCode, 3);
}

TEST_F(ManyAdapters, ABusyAdapterIsReportedWhileTheOthersWork)
{
    // Slow enough that it still writes when update --all below reaches adapter 1, even under a
    // sanitizer on a loaded machine.
    CliProcess holder({"--adapter", "1", "update", Sample("firmware-1.1.efi"), "--yes"},
                      Env({{"VELFLASH_SIM_LATENCY_US", "1500"}}));
    ASSERT_TRUE(holder.WaitForStdout("Writing new image into flash"));
    // An adapter that could not be opened fails the list, which still names every adapter.
    const Outcome listed = Cli({"list", "--json"});
    EXPECT_EQ(listed.exitCode, 3) << listed.err;
    const nlohmann::json list = nlohmann::json::parse(listed.out, nullptr, false);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kAdapters));
    EXPECT_EQ(list[0]["state"], "ready");
    EXPECT_FALSE(list[0].contains("reason"));
    EXPECT_EQ(list[1]["state"], "busy");
    EXPECT_EQ(list[1]["reason"], "The adapter is in use by another program.");
    EXPECT_TRUE(list[1]["current"].is_null());
    EXPECT_EQ(list[2]["state"], "ready");
    // Asked while the holder surely still writes: update --all below may outlast it.
    const Outcome busy = Cli({"--adapter", "1", "info"});
    EXPECT_EQ(busy.exitCode, 3);
    EXPECT_NE(busy.err.find("in use"), std::string::npos) << busy.err;
    const Outcome other = Cli({"--adapter", "2", "update", Sample("firmware-1.1.efi"), "--yes"});
    EXPECT_EQ(other.exitCode, 0) << other.err;
    // Every adapter at once: the held one is reported busy, the others are updated.
    const Outcome all = Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes"});
    EXPECT_EQ(all.exitCode, 1) << all.out << all.err;
    EXPECT_NE(all.out.find("0        1.0              1.1              updated"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("1        busy             busy             busy"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("2        1.1              1.1              up to date"), std::string::npos) << all.out;
    EXPECT_EQ(holder.Finish().exitCode, 0);
}

TEST_F(ManyAdapters, UpdateAllUpdatesEveryAdapterAndThenFindsThemUpToDate)
{
    const Outcome first = Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    for (int i = 0; i < kAdapters; ++i) {
        EXPECT_NE(first.out.find("[" + std::to_string(i) + "] Flash update complete"), std::string::npos) << first.out;
        EXPECT_NE(first.out.find(std::to_string(i) + "        1.0              1.1              updated"),
                  std::string::npos)
            << first.out;
    }
    // Every line of an adapter's update is marked with its index; the first names the library.
    const std::vector<std::string> lines = Lines(first.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("Driver library: ", 0), 0u) << lines.front();
    for (const std::string& line : std::vector<std::string>(lines.begin() + 1, lines.end())) {
        if (line.find("Adapter") != 0 && !std::isdigit(static_cast<unsigned char>(line[0]))) {
            EXPECT_EQ(line[0], '[') << line;
        }
    }
    for (const auto& adapter : List())
        EXPECT_EQ(adapter["current"]["version"], "1.1");

    const Outcome second = Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes"});
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    for (int i = 0; i < kAdapters; ++i)
        EXPECT_NE(second.out.find(std::to_string(i) + "        1.1              1.1              up to date"),
                  std::string::npos)
            << second.out;
}

TEST_F(ManyAdapters, UpdateAllWithoutATerminalAnswersQuestionsNoAndFails)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes"}).exitCode, 0);
    // An older image asks first; with nobody to ask, every adapter keeps 1.1.
    const Outcome older = Cli({"update", Sample("firmware-0.9.bin"), "--all"});
    EXPECT_EQ(older.exitCode, 1);
    for (int i = 0; i < kAdapters; ++i)
        EXPECT_NE(older.out.find("[" + std::to_string(i) + "] No (no terminal to ask on)"), std::string::npos)
            << older.out;
    for (const auto& adapter : List())
        EXPECT_EQ(adapter["current"]["version"], "1.1");
    EXPECT_EQ(Cli({"update", Sample("firmware-1.1.efi"), "--all"}, {{"VELFLASH_SIM_ADAPTERS", "0"}}).exitCode, 3);
}

TEST_F(ManyAdapters, CtrlCCancelsEveryAdapter)
{
    CliProcess all({"update", Sample("firmware-1.1.efi"), "--all", "--yes"}, Env({{"VELFLASH_SIM_LATENCY_US", "400"}}));
    ASSERT_TRUE(all.WaitForStdout("Writing new image into flash"));
    all.Signal(SIGINT);
    const Outcome run = all.Finish();
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    for (const auto& adapter : List())
        EXPECT_EQ(adapter["current"]["version"], "1.0") << "an adapter went on after Ctrl-C";
}

// update --all on a terminal: each adapter that would be written says what it runs and will get,
// and one question answers for every adapter, asked before any of them is written.
TEST_F(ManyAdapters, UpdateAllAsksOnceBeforeWritingAnyAdapter)
{
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        std::filesystem::remove_all(m_dir.File("state"));
        ASSERT_EQ(Cli({"list"}).exitCode, 0);
        ASSERT_EQ(Cli({"--adapter", "2", "update", "--yes", Sample("firmware-1.1.efi")}).exitCode, 0);
        const auto flash = [&] {
            std::vector<std::vector<std::uint8_t>> all;
            for (int i = 0; i < kAdapters; ++i)
                all.push_back(ReadFileBytes(m_dir.File("state/adapter" + std::to_string(i) + ".flash")));
            return all;
        };
        const auto before = flash();
        Pty terminal;
        CliProcess all({"update", Sample("firmware-1.1.efi"), "--all"}, Env(), kCliPath, terminal.TerminalFd());
        ASSERT_TRUE(all.WaitForStderr("Write the new image to these adapters?\n[y/N] ")) << all.StderrSoFar();
        EXPECT_EQ(flash(), before) << "an adapter was written before the answer";
        terminal.Type(yes ? "y\n" : "n\n");
        const Outcome run = all.Finish();
        EXPECT_EQ(run.exitCode, yes ? 0 : 1) << run.out << run.err;
        for (int i : {0, 1})
            EXPECT_NE(run.out.find("[" + std::to_string(i) + "] Adapter " + std::to_string(i)
                                   + " runs 1.0 and will get 1.1 in slot 0x10000."),
                      std::string::npos)
                << run.out;
        // Adapter 2 runs the image already: nothing to ask.
        EXPECT_EQ(run.out.find("[2] Adapter 2 runs"), std::string::npos) << run.out;
        std::size_t asked = 0;
        for (std::size_t at = run.err.find("Write the new image"); at != std::string::npos;
             at = run.err.find("Write the new image", at + 1))
            ++asked;
        EXPECT_EQ(asked, 1u) << run.err;
        const std::string result = yes ? "updated" : "declined";
        for (int i : {0, 1})
            EXPECT_NE(run.out.find(std::to_string(i) + "        1.0              " + (yes ? "1.1" : "1.0")
                                   + "              " + result),
                      std::string::npos)
                << run.out;
        if (!yes) {
            EXPECT_EQ(flash(), before);
        }
    }
}

// The child whose question is on the terminal dies: its question goes, the others go on, and
// nobody is cancelled by the answer that can no longer be delivered.
TEST_F(ManyAdapters, AChildThatDiesWithItsQuestionUpIsDroppedAndTheOthersGoOn)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes"}).exitCode, 0);
    Pty terminal;
    CliProcess all({"update", Sample("firmware-0.9.bin"), "--all"}, Env(), kCliPath, terminal.TerminalFd());
    const std::string prompt = "Answer for adapter ";
    // Standard output is a pipe: the questions are asked on standard error.
    ASSERT_TRUE(all.WaitForStderr(prompt));
    const std::string& shown = all.StderrSoFar();
    const std::uint32_t asking =
        static_cast<std::uint32_t>(std::stoul(shown.substr(shown.find(prompt) + prompt.size())));
    const std::map<std::uint32_t, pid_t> children = AdapterChildren(all.Pid());
    ASSERT_EQ(children.count(asking), 1u) << shown;
    kill(children.at(asking), SIGKILL);
    // The other two questions follow, one at a time; each is answered No.
    const auto prompts = [&] {
        std::size_t n = 0;
        for (std::size_t at = all.StderrSoFar().find(prompt); at != std::string::npos;
             at = all.StderrSoFar().find(prompt, at + 1))
            ++n;
        return n;
    };
    for (std::size_t answered = 0; answered < kAdapters - 1; ++answered) {
        for (int wait = 0; wait < 100 && prompts() < answered + 2; ++wait)
            all.WaitForStderr("\x01never", std::chrono::milliseconds(50));
        ASSERT_EQ(prompts(), answered + 2) << all.StderrSoFar();
        terminal.Type("n\n");
    }
    const Outcome run = all.Finish(std::chrono::seconds(20));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("[" + std::to_string(asking) + "] The update ended while its question was waiting"),
              std::string::npos)
        << run.err;
    EXPECT_NE(
        run.out.find(std::to_string(asking) + "        -                -                failed: ended by signal 9"),
        std::string::npos)
        << run.out;
    for (std::uint32_t i = 0; i < kAdapters; ++i) {
        if (i != asking) {
            EXPECT_NE(run.out.find(std::to_string(i) + "        1.1              1.1              declined"),
                      std::string::npos)
                << run.out;
        }
    }
    EXPECT_EQ(run.out.find("cancelled"), std::string::npos) << "a dead child cancelled the others";
}

// Ctrl-C while a question waits: the held lines, the Cancelling line among them, are shown,
// and the table starts on a line of its own.
TEST_F(ManyAdapters, CtrlCDuringAQuestionKeepsEveryLine)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes"}).exitCode, 0);
    Pty terminal;
    CliProcess all({"update", Sample("firmware-0.9.bin"), "--all"}, Env(), kCliPath, terminal.TerminalFd());
    ASSERT_TRUE(all.WaitForStderr("Answer for adapter "));
    all.Signal(SIGINT);
    const Outcome run = all.Finish(std::chrono::seconds(20));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Cancelling every update"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("\nAdapter  Before"), std::string::npos) << run.out;
    for (const auto& adapter : List())
        EXPECT_EQ(adapter["current"]["version"], "1.1");
}

} // namespace

namespace {

// A log that is no regular file, such as /dev/null, is shared by the children as it is.
TEST_F(ManyAdapters, UpdateAllTakesALogThatIsNoRegularFileAsItIs)
{
    const Outcome run = Cli({"--log", "/dev/null", "update", Sample("firmware-1.1.efi"), "--all", "--yes"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("/dev/null."), std::string::npos) << run.err;
    for (const auto& adapter : List())
        EXPECT_EQ(adapter["current"]["version"], "1.1");
}

// On a small terminal: every line fits its width, and with more adapters than rows the bars
// that fit are drawn with one line for the rest.
TEST_F(ManyAdapters, UpdateAllFitsItsBarsToTheTerminal)
{
    constexpr int kColumns = 40;
    Environment env = Env({{"VELFLASH_SIM_ADAPTERS", "6"}, {"VELFLASH_SIM_LATENCY_US", "100"}});
    env["PATH"] = "/usr/bin:/bin";
    const std::string command = "stty cols " + std::to_string(kColumns) + " rows 5; '" + std::string(kCliPath)
                                + "' update '" + Sample("firmware-1.1.efi") + "' --all --yes";
    const Outcome run = CliProcess({"-qefc", command, "/dev/null"}, env, "/usr/bin/script").Finish();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("... and 4 more ("), std::string::npos) << run.out;
    // Every bar, its escapes taken out, fits the width; the closing table is no bar.
    int bars = 0;
    for (std::string line : Lines(run.out)) {
        // The terminal ends each line with a carriage return of its own.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string shown;
        for (std::size_t i = line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1; i < line.size(); ++i) {
            if (line[i] == '\033') {
                while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i])))
                    ++i;
                continue;
            }
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
                shown.push_back(line[i]);
        }
        if (shown.find("] [") == std::string::npos || shown.find('%') == std::string::npos)
            continue;
        ++bars;
        EXPECT_LT(shown.size(), static_cast<std::size_t>(kColumns)) << shown;
    }
    EXPECT_GT(bars, 0) << run.out;
}

} // namespace
