// What an operator relies on around the update: which driver library runs and whether its
// adapters are simulated, answers that cover only what their flags say, and output that goes
// where it can be used (the question to the person, plain lines on a dumb terminal, the reason
// a file could not be opened, JSON strings without a line feed at the end).
#include "tests/cli/cli_harness.h"
#include "tests/cli/sim_adapters_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

const std::string kDriverFailed = "Failed to open driver. Application exit.";
const std::string kReplacement = std::string(VELFLASH_REPLACEMENT_DIR) + "/libVelDll.so";
const std::string kLoaderQuestion = "Failed to read loader from FLASH.";
const std::string kOlderQuestion = "New image (v 0.9) is older than current one (v 1.0) in flash";

std::vector<Json> JsonLines(const std::string& text)
{
    std::vector<Json> lines;
    for (const std::string& line : Lines(text))
        lines.push_back(Json::parse(line, nullptr, false));
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Operator : public SimAdaptersTest {
protected:
    // The recording stand-in for a maker's library: it has no simulator's extra entry point.
    Environment MakersLibrary() const
    {
        const std::string flash = m_dir.File("recorded.flash");
        if (!FileExists(flash)) {
            EXPECT_EQ(Cli({"backup", flash}).exitCode, 0);
        }
        return {{"LD_LIBRARY_PATH", VELFLASH_REPLACEMENT_DIR}, {"VELREC_FLASH", flash}};
    }
    // Adapters with an erased flash: no loader, so the update asks the loader question.
    void EraseAdapters(int count) const
    {
        std::filesystem::create_directories(m_dir.File("state"));
        for (int i = 0; i < count; ++i)
            m_dir.Write("state/adapter" + std::to_string(i) + ".flash", std::vector<std::uint8_t>(0x20000, 0xFF));
    }
};

// list, info and update name the library on a line of their own and in their JSON, and say
// "simulated adapters" only for the library that identifies itself as the simulator.
TEST_F(Operator, EveryAdapterCommandNamesTheDriverAndWhetherItIsSimulated)
{
    const std::string simulator = Json::parse(Cli({"info", "--json"}).out)["driverLibrary"].get<std::string>();
    ASSERT_TRUE(simulator.ends_with("/libVelDll.so")) << simulator;
    ASSERT_NE(simulator, kReplacement);
    const struct {
        const char* name;
        Environment env;
        std::string path;
        bool simulated;
    } libraries[] = {
        {"the simulator", {}, simulator, true},
        {"a maker's library", MakersLibrary(), kReplacement, false},
    };
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.name);
        const std::string line = "Driver library: " + library.path + (library.simulated ? " (simulated adapters)" : "");
        const Json driver = {{"path", library.path}, {"simulated", library.simulated}};

        const Outcome list = Cli({"list"}, library.env);
        EXPECT_EQ(list.exitCode, 0) << list.err;
        EXPECT_EQ(Lines(list.out).back(), line);
        EXPECT_TRUE(Has(Lines(Cli({"info"}, library.env).out), line));
        const Outcome update = Cli({"update", Sample("firmware-1.1.efi"), "--yes", "--force"}, library.env);
        ASSERT_FALSE(update.out.empty()) << update.err;
        EXPECT_EQ(Lines(update.out).front(), line);

        EXPECT_EQ(Json::parse(Cli({"list", "--json"}, library.env).out)[0]["driver"], driver);
        EXPECT_EQ(Json::parse(Cli({"info", "--json"}, library.env).out)["driver"], driver);
        const std::vector<Json> events =
            JsonLines(Cli({"update", Sample("firmware-1.2.bin"), "--yes", "--force", "--json"}, library.env).out);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front()["event"], "start");
        EXPECT_EQ(events.front()["driver"], driver);
        EXPECT_EQ(events.back()["event"], "result");
        EXPECT_EQ(events.back()["driver"], driver);
    }
}

// VELFLASH_DRIVER names the file to load, ahead of the search; a file that is missing or no
// library ends as when no driver can be opened, with its path, the loader's reason and a line
// that says no other library was looked for.
TEST_F(Operator, VelflashDriverChoosesTheLibraryAndABadOneIsNamed)
{
    Environment chosen = MakersLibrary();
    chosen["LD_LIBRARY_PATH"] = "";
    chosen["VELFLASH_DRIVER"] = kReplacement;
    const Json info = Json::parse(Cli({"info", "--json"}, chosen).out);
    EXPECT_EQ(info["driver"], (Json{{"path", kReplacement}, {"simulated", false}}));

    const std::string junk = m_dir.Write("junk.so", {'n', 'o', 't', ' ', 'E', 'L', 'F'});
    const struct {
        std::string path;
        const char* reason;
    } bad[] = {{m_dir.File("missing.so"), "No such file or directory"}, {junk, "file too short"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.path);
        for (const char* command : {"list", "info"}) {
            const Outcome run = Cli({command}, {{"VELFLASH_DRIVER", c.path}});
            EXPECT_EQ(run.exitCode, 3);
            const std::vector<std::string> err = Lines(run.err);
            ASSERT_EQ(err.size(), 3u) << run.err;
            EXPECT_EQ(err[0], kDriverFailed);
            EXPECT_EQ(err[1].rfind(c.path, 0), 0u) << err[1];
            EXPECT_NE(err[1].find(c.reason), std::string::npos) << err[1];
            EXPECT_EQ(err[2], "VELFLASH_DRIVER names the driver library to load: no other library is looked for.");
        }
    }
}

// --yes answers the loader question No unless --force is given too, with a line that says so,
// for one adapter, in JSON, and for every child of update --all.
TEST_F(Operator, YesAnswersTheLoaderQuestionNoUnlessForced)
{
    const struct {
        std::vector<std::string> flags;
        const char* answer;
        bool yes;
    } cases[] = {
        {{"--yes"}, "No (--yes without --force)", false},
        {{"--yes", "--allow-older"}, "No (--yes without --force)", false},
        {{"--yes", "--force"}, "Yes (--yes)", true},
        {{"--no", "--force"}, "No (--no)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags[0] + (c.flags.size() > 1 ? " " + c.flags[1] : ""));
        EraseAdapters(2);
        std::vector<std::string> args = {"update", Sample("firmware-1.1.efi")};
        args.insert(args.end(), c.flags.begin(), c.flags.end());

        const Outcome text = Cli(args);
        const std::vector<std::string> out = Lines(text.out);
        const auto question = std::find(out.begin(), out.end(), kLoaderQuestion);
        ASSERT_NE(question, out.end()) << text.out;
        ASSERT_LT(question + 2, out.end());
        EXPECT_EQ(*(question + 2), c.answer);
        // Answered No, the update stops there with nothing written.
        EXPECT_EQ(Has(out, "Reading current image from flash"), c.yes);
        EXPECT_EQ(text.exitCode, 1);

        args.push_back("--json");
        bool answered = false;
        for (const Json& event : JsonLines(Cli(args).out)) {
            if (event["event"] == "answer" && event["id"] == "loader") {
                answered = true;
                EXPECT_EQ(event["yes"], c.yes);
            }
        }
        EXPECT_TRUE(answered);

        args.pop_back();
        args.push_back("--all");
        const Outcome all = Cli(args, {{"VELFLASH_SIM_ADAPTERS", "2"}});
        for (const char* prefix : {"[0] ", "[1] "})
            EXPECT_TRUE(Has(Lines(all.out), prefix + std::string(c.answer))) << all.out;
    }
}

// A question that a person can answer is asked where that person reads: with standard output
// going to a file or a pipe, on standard error; the file gets none of it.
TEST_F(Operator, AQuestionIsAskedWhereSomeoneCanAnswerIt)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        Environment env;
        std::string question;
    } cases[] = {
        {"older image", {"update", Sample("firmware-0.9.bin")}, {}, kOlderQuestion},
        {"update --all",
         {"update", Sample("firmware-0.9.bin"), "--all"},
         {{"VELFLASH_SIM_ADAPTERS", "1"}},
         "[0] " + kOlderQuestion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty terminal;
        terminal.Type("n\n");
        CliProcess run(c.args, Env(c.env), kCliPath, terminal.TerminalFd());
        const Outcome done = run.Finish();
        EXPECT_EQ(done.exitCode, 1);
        EXPECT_NE(done.err.find(c.question + "\n"), std::string::npos) << done.err;
        EXPECT_NE(done.err.find("[y/N"), std::string::npos) << done.err;
        EXPECT_EQ(done.out.find(kOlderQuestion), std::string::npos) << done.out;
        EXPECT_EQ(done.out.find("[y/N"), std::string::npos) << done.out;
    }
}

// On a terminal, without --yes, the update shows what it will change and asks before its first
// write; Enter alone is No. --yes answers it, and under --json or off a terminal it is not asked.
TEST_F(Operator, OnATerminalTheUpdateAsksBeforeItsFirstWrite)
{
    const std::string question =
        "Adapter 0 runs 1.0 and will get 1.1 in slot 0x10000.\nWrite the new image now?\n[y/N] ";
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool terminal;
        const char* typed; // the answer, typed once the question is up; none: not asked
        int exitCode;
        const char* runs; // the current image's version afterwards
    } cases[] = {
        {"Yes", {"update", Sample("firmware-1.1.efi")}, true, "y\n", 0, "1.1"},
        {"Enter is No", {"update", Sample("firmware-1.1.efi")}, true, "\n", 1, "1.0"},
        {"--yes", {"update", "--yes", Sample("firmware-1.1.efi")}, true, nullptr, 0, "1.1"},
        {"--json", {"--json", "update", Sample("firmware-1.1.efi")}, true, nullptr, 0, "1.1"},
        {"no terminal", {"update", Sample("firmware-1.1.efi")}, false, nullptr, 0, "1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir.File("state"));
        ASSERT_EQ(Cli({"list"}).exitCode, 0);
        const std::vector<std::uint8_t> before = ReadFileBytes(m_dir.File("state/adapter0.flash"));
        Pty terminal;
        CliProcess run(c.args, Env(), kCliPath, c.terminal ? terminal.TerminalFd() : -1);
        if (c.typed) {
            // Standard output is a pipe: the question is asked on standard error.
            ASSERT_TRUE(run.WaitForStderr("[y/N] ")) << run.StderrSoFar();
            EXPECT_EQ(ReadFileBytes(m_dir.File("state/adapter0.flash")), before) << "written before the answer";
            terminal.Type(c.typed);
        }
        const Outcome done = run.Finish();
        EXPECT_EQ(done.exitCode, c.exitCode) << done.out << done.err;
        EXPECT_EQ(done.err.find("Write the new image now?") != std::string::npos, c.typed != nullptr) << done.err;
        EXPECT_EQ(done.out.find("Write the new image now?"), std::string::npos) << done.out;
        if (c.typed) {
            EXPECT_NE(done.err.find(question), std::string::npos) << done.err;
        }
        if (c.exitCode == 1) {
            EXPECT_NE(done.err.find("Nothing was written: adapter 0 still runs 1.0."), std::string::npos)
                << done.out << done.err;
            EXPECT_EQ(ReadFileBytes(m_dir.File("state/adapter0.flash")), before);
        }
        EXPECT_EQ(List()[0]["current"]["version"], c.runs);
    }
}

// What velflash-cli writes on a terminal (standard input, output and error), run to its end.
std::string OnTerminal(const std::vector<std::string>& args, const Environment& env)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return "forkpty failed";
    if (pid == 0) {
        for (const char* name : {"LD_LIBRARY_PATH", "VELFLASH_DRIVER", "VELFLASH_SIM_FLASH", "TERM"})
            unsetenv(name);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv = {const_cast<char*>(kCliPath)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(kCliPath, argv.data());
        _exit(127);
    }
    std::string written;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EIO once the child's side is closed
        written.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return written;
}

// The bar drawn in place needs a terminal that moves the cursor: TERM=dumb gets plain lines.
TEST_F(Operator, ADumbTerminalGetsPlainProgressLines)
{
    for (const char* term : {"xterm", "dumb"}) {
        SCOPED_TRACE(term);
        std::filesystem::remove_all(m_dir.File("state"));
        const std::string written = OnTerminal({"update", Sample("firmware-1.1.efi"), "--yes"}, Env({{"TERM", term}}));
        ASSERT_NE(written.find("Flash update completed successfully."), std::string::npos) << written;
        const bool dumb = std::string(term) == "dumb";
        EXPECT_EQ(written.find("\x1b[K") != std::string::npos, !dumb) << written;
        // The terminal turns each line feed into "\r\n"; a bar drawn in place has a "\r" of its own.
        std::string bare = written;
        for (std::size_t at = bare.find("\r\n"); at != std::string::npos; at = bare.find("\r\n", at))
            bare.erase(at, 1);
        EXPECT_EQ(bare.find('\r') != std::string::npos, !dumb);
        if (dumb) {
            EXPECT_NE(bare.find("\n50%\n"), std::string::npos) << bare;
        }
    }
}

// A file that cannot be opened gets the system's reason on the line after the update's own;
// in JSON too, where no text ends with a line feed.
TEST_F(Operator, AFailedOpenSaysWhyAndJsonTextsEndWithoutALineFeed)
{
    const struct {
        std::string file;
        const char* reason;
    } cases[] = {{m_dir.File("nope.efi"), "Reason: No such file or directory"},
                 {m_dir.File("state"), "Reason: Is a directory"}};
    std::filesystem::create_directories(m_dir.File("state"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome run = Cli({"update", c.file, "--yes"});
        EXPECT_EQ(run.exitCode, 1);
        const std::vector<std::string> err = Lines(run.err);
        const auto failed = std::find(err.begin(), err.end(), "Failed to open file " + c.file);
        ASSERT_NE(failed, err.end()) << run.err;
        ASSERT_LT(failed + 1, err.end());
        EXPECT_EQ(*(failed + 1), c.reason);

        const std::vector<Json> events = JsonLines(Cli({"update", c.file, "--yes", "--json"}).out);
        bool reasoned = false;
        for (const Json& event : events)
            reasoned = reasoned || (event["event"] == "error" && event["text"] == c.reason);
        EXPECT_TRUE(reasoned);
    }

    // The unsupported chip's line ends in a line feed of its own: JSON carries it without.
    const Outcome chip = Cli({"update", Sample("firmware-1.1.efi"), "--yes", "--json"}, {{"VELFLASH_SIM_ID", "BFB5"}});
    const std::vector<Json> events = JsonLines(chip.out);
    ASSERT_FALSE(events.empty()) << chip.out;
    EXPECT_EQ(events.back()["lastError"], "Error: Flash device not support");
    for (const Json& event : events) {
        if (event.contains("text")) {
            EXPECT_FALSE(event["text"].get<std::string>().ends_with('\n')) << event.dump();
        }
    }
}

} // namespace
