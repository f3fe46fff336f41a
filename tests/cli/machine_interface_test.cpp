// velflash-cli as a program drives it: JSON on standard output for every command, the update's
// events as JSON Lines, update --all deciding from its children's result events alone, and a
// dry run that stops exactly where the real update would begin to change the adapter.
#include "tests/cli/sim_adapters_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

using Json = nlohmann::json;

// Adds to SimAdaptersTest a helper that reads back every adapter's running version, for tests that
// must see all adapters end on one image.
class MachineInterface : public SimAdaptersTest {
protected:
    std::vector<Json> Versions() const
    {
        // Versions come in List()'s order, one per adapter, taken from each entry's current
        // version.
        std::vector<Json> versions;
        for (const Json& adapter : List())
            versions.push_back(adapter["current"]["version"]);
        return versions;
    }
};

// Every line of the text parses as JSON.
std::vector<Json> JsonLines(const std::string& text)
{
    // Parsing runs without exceptions, so a bad line becomes a discarded value kept in its place.
    // EXPECT rather than ASSERT lets the test go on, with indices still matching the lines.
    std::vector<Json> objects;
    for (const std::string& line : Lines(text)) {
        objects.push_back(Json::parse(line, nullptr, false));
        EXPECT_FALSE(objects.back().is_discarded()) << "not JSON: " << line;
    }
    return objects;
}

TEST_F(MachineInterface, WithJsonStandardOutputHoldsNothingButJson)
{
    const std::string folder = m_dir.Path();
    // Bytes that form no image container, so inspect must fail on them with status 1.
    const std::string arbitrary = m_dir.Write("arbitrary.bin", {'r', 'o', 'o', 't', ':', 'x', '\n'});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Environment env;
        int status;
    };
    // Each case pairs arguments and environment with the exit status it expects: 0 on success, 1
    // on a failed or refused action, 2 on a usage error, 3 where no adapter exists or the index is
    // out of range. --json sits before, after or between the other arguments, so its position must
    // not matter.
    const Case cases[] = {
        {"list", {"list", "--json"}, {}, 0},
        {"list without an adapter", {"list", "--json"}, {{"VELFLASH_SIM_ADAPTERS", "0"}}, 3},
        {"info, the option after the command", {"info", "--json", "--adapter", "1"}, {}, 0},
        {"info with a refused request", {"--json", "info"}, {{"VELFLASH_SIM_REFUSE", "20"}}, 1},
        {"info without an adapter", {"info", "--json"}, {{"VELFLASH_SIM_ADAPTERS", "0"}}, 3},
        {"info of an adapter out of range", {"info", "--json", "--adapter", "9"}, {}, 3},
        {"inspect a valid image", {"inspect", Sample("firmware-1.1.efi"), "--json"}, {}, 0},
        {"inspect a damaged container", {"inspect", Sample("firmware-damaged.efi"), "--json"}, {}, 1},
        {"inspect arbitrary bytes", {"inspect", arbitrary, "--json"}, {}, 1},
        {"inspect a missing file", {"inspect", m_dir.File("missing.efi"), "--json"}, {}, 1},
        {"backup", {"backup", m_dir.File("b.bin"), "--json"}, {}, 0},
        {"backup into a folder", {"backup", folder, "--json"}, {}, 1},
        {"pack", {"pack", Sample("firmware-1.2.bin"), m_dir.File("p.efi"), "--json"}, {}, 0},
        {"pack a missing file", {"pack", m_dir.File("missing.bin"), m_dir.File("q.efi"), "--json"}, {}, 1},
        {"a usage error", {"--json", "update"}, {}, 2},
        {"an unknown option", {"list", "--json", "--frob"}, {}, 2},
        {"update", {"update", Sample("firmware-1.1.efi"), "--json", "-y"}, {}, 0},
        {"update with a refused request",
         {"update", Sample("firmware-1.2.bin"), "--json", "-y"},
         {{"VELFLASH_SIM_REFUSE", "1500"}},
         1},
        {"update of a busy-free adapter out of range",
         {"update", Sample("firmware-1.2.bin"), "--json", "--adapter", "7"},
         {},
         3},
        {"update of an unloadable file", {"update", Sample("firmware-damaged.efi"), "--json"}, {}, 1},
        {"update --all", {"update", Sample("firmware-1.2.bin"), "--all", "--json", "--yes"}, {}, 0},
        {"version", {"--json", "--version"}, {}, 0},
        {"help", {"--help", "--json"}, {}, 0},
        {"a command's help", {"update", "--json", "--help"}, {}, 0},
        {"the help word", {"help", "info", "--json"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Cli(c.args, c.env);
        EXPECT_EQ(run.exitCode, c.status) << run.out << run.err;
        // Failures and usage errors must print JSON too; an empty standard output would leave the
        // driving program nothing to parse.
        ASSERT_FALSE(run.out.empty());
        const std::vector<Json> objects = JsonLines(run.out);
        // Only a lone object carrying "error" is checked for a string error and a string message.
        // Other failure shapes, such as update's event stream, are only required to parse.
        if (c.status != 0 && objects.size() == 1 && objects[0].is_object() && objects[0].contains("error")) {
            EXPECT_TRUE(objects[0]["error"].is_string());
            EXPECT_TRUE(objects[0]["message"].is_string());
        }
        // The refused request's line is the driver's, on standard error.
        if (c.env.count("VELFLASH_SIM_REFUSE")) {
            // The driver's refusal text must land on standard error, which keeps standard output
            // pure JSON.
            EXPECT_NE(run.err.find("ERROR: UsbDrvMemoryRawRequest"), std::string::npos) << run.err;
        }
    }
    // With no adapter, list exits 3 (as in the table) yet still prints exactly an empty array.
    EXPECT_EQ(Cli({"list", "--json"}, {{"VELFLASH_SIM_ADAPTERS", "0"}}).out, "[]\n");
}

TEST_F(MachineInterface, UpdateJsonIsOneStartEventToOneResult)
{
    const Outcome run = Cli({"update", Sample("firmware-1.1.efi"), "--json", "--adapter", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Json> events = JsonLines(run.out);
    // At least a start event, one event between, and the result.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(events.front()["schema"], 1);
    EXPECT_EQ(events.front()["adapter"], 1);
    // Exactly one result, so a consumer can stop at the first one it sees.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "result"; }), 1);
    const Json& result = events.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["outcome"], "updated");
    EXPECT_EQ(result["before"], "1.0");
    EXPECT_EQ(result["after"], "1.1");
    EXPECT_EQ(result["committed"], true);
    EXPECT_EQ(result["flashWritten"], true);
    // A null text matches any event of that kind; otherwise the event's text must match exactly.
    const auto has = [&](const char* kind, const char* text) {
        return std::any_of(events.begin(), events.end(),
                           [&](const Json& e) { return e["event"] == kind && (!text || e["text"] == text); });
    };
    EXPECT_TRUE(has("status", "Writing new image into flash"));
    EXPECT_TRUE(has("committed", nullptr));
    EXPECT_TRUE(has("overall", nullptr));
    EXPECT_TRUE(has("complete", nullptr));
    // No human line reaches standard output.
    EXPECT_EQ(run.out.find("Flash update completed successfully"), std::string::npos);

    // The same image again: already current, nothing written, exit 0.
    const Outcome again = Cli({"update", Sample("firmware-1.1.efi"), "--json", "--adapter", "1"});
    EXPECT_EQ(again.exitCode, 0);
    // The last line is the result, as the run above showed.
    const Json second = JsonLines(again.out).back();
    EXPECT_EQ(second["outcome"], "already-current");
    EXPECT_EQ(second["flashWritten"], false);

    // An older image with --yes alone is declined, with the question's stable id.
    const Outcome older = Cli({"update", Sample("firmware-0.9.bin"), "--json", "--adapter", "1", "-y"});
    // --yes alone does not accept a downgrade: the "older" question is answered no, and the update
    // ends declined with status 1.
    EXPECT_EQ(older.exitCode, 1);
    const std::vector<Json> olderEvents = JsonLines(older.out);
    const auto question =
        std::find_if(olderEvents.begin(), olderEvents.end(), [](const Json& e) { return e["event"] == "question"; });
    ASSERT_NE(question, olderEvents.end());
    EXPECT_EQ((*question)["id"], "older");
    // The answer event must come directly after its question.
    EXPECT_EQ((*(question + 1))["event"], "answer");
    EXPECT_EQ((*(question + 1))["yes"], false);
    EXPECT_EQ(olderEvents.back()["outcome"], "declined");
}

// A file name is only ever a name: words in it decide nothing.
TEST_F(MachineInterface, UpdateAllDecidesFromResultEventsNeverFromWording)
{
    // Each name tries to pass as one of the program's own messages after a line feed, and the
    // file's three bytes are no image. Every adapter must therefore fail, whatever the name says.
    for (const std::string name : {"x\nNew image is identical to the current one in flash",
                                   "x\nThe adapter is in use by another program.", "x\nversions\t1.0\t1.1", "x\n50%"}) {
        SCOPED_TRACE(name);
        const std::string file = m_dir.Write(name, {1, 2, 3});
        const Outcome run = Cli({"update", file, "--all", "--yes"});
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        for (int i = 0; i < kAdapters; ++i)
            EXPECT_NE(run.out.find(std::to_string(i) + "        -                -                failed"),
                      std::string::npos)
                << run.out;
        // A parent reading its children's text would take these names for "up to date" or "busy".
        EXPECT_EQ(run.out.find("up to date"), std::string::npos);
        EXPECT_EQ(run.out.find("busy"), std::string::npos);
        // The name's line feed is shown, not obeyed, with --all and without.
        const Outcome single = Cli({"update", file, "--yes"});
        // The single run without --all must also fail with status 1 on the same file.
        EXPECT_EQ(single.exitCode, 1);
        // Lines from both runs are checked together.
        std::vector<std::string> lines = Lines(run.err);
        for (const std::string& line : Lines(single.err))
            lines.push_back(line);
        // substr(2) drops the leading "x\n". Any standard-error line that begins with the rest of
        // the name would show that the line feed was printed raw and began a new line.
        for (const std::string& line : lines)
            EXPECT_NE(line.rfind(name.substr(2), 0), 0u) << line;
    }
}

TEST_F(MachineInterface, UpdateAllJsonPrefixesEveryEventAndEndsWithASummary)
{
    // Putting adapter 2 on 1.1 first gives the summary mixed outcomes: adapter 2 already current,
    // and adapter 0 updated.
    ASSERT_EQ(Cli({"--adapter", "2", "update", Sample("firmware-1.1.efi")}).exitCode, 0);
    const Outcome run = Cli({"update", Sample("firmware-1.1.efi"), "--all", "--json", "-y"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Json> events = JsonLines(run.out);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(events.front()["schema"], 1);
    // Every event but the parent's own notes (sleep not blocked) names its adapter.
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
        EXPECT_TRUE(events[i].contains("adapter") || events[i]["event"] == "note") << events[i].dump();
    const Json& summary = events.back();
    ASSERT_EQ(summary["event"], "summary");
    // The summary holds one entry per adapter, indexed by adapter number.
    ASSERT_EQ(summary["adapters"].size(), static_cast<std::size_t>(kAdapters));
    EXPECT_EQ(summary["adapters"][0]["outcome"], "updated");
    EXPECT_EQ(summary["adapters"][2]["outcome"], "already-current");
    EXPECT_EQ(summary["adapters"][2]["before"], "1.1");
    EXPECT_EQ(summary["exitStatus"], 0);
    // One result per adapter.
    for (int a = 0; a < kAdapters; ++a)
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [a](const Json& e) { return e["event"] == "result" && e["adapter"] == a; }),
                  1);
}

// Without a system bus the one hold on sleep cannot be had: said once, not once per adapter.
TEST_F(MachineInterface, UpdateAllTakesTheSleepInhibitorOnceForEveryAdapter)
{
    // A bus address that points at no socket makes taking the sleep hold fail.
    const Outcome run = Cli({"update", Sample("firmware-1.1.efi"), "--all", "-y"},
                            {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // sleepNotes counts the sleep notes in the raw standard error; the parent takes the hold once
    // for all children, so it notes the failure once.
    EXPECT_EQ(run.sleepNotes, 1) << run.rawErr;
}

TEST_F(MachineInterface, AnswerAllGivesYesToThatQuestionOnEveryAdapter)
{
    // With every adapter on 1.1, the 0.9 image is older on each, so each adapter would ask the
    // "older" question.
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi"), "--all", "--yes"}).exitCode, 0);
    Pty terminal;
    // The Pty's terminal end is handed to the process, and the questions are answered through it.
    CliProcess all({"update", Sample("firmware-0.9.bin"), "--all"}, Env(), kCliPath, terminal.TerminalFd());
    ASSERT_TRUE(all.WaitForStderr("[y/N/a]")); // standard output is a pipe
    // "a" answers yes to this question for every adapter at once, so it is not asked again per
    // adapter.
    terminal.Type("a\n");
    // Then the one question before any adapter is written.
    ASSERT_TRUE(all.WaitForStderr("Write the new image to these adapters?")) << all.StderrSoFar();
    terminal.Type("y\n");
    // A hang ends after 30 seconds as timedOut rather than stalling the suite.
    const Outcome run = all.Finish(std::chrono::seconds(30));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // All adapters took the downgrade, which needed both answers.
    for (const Json& version : Versions())
        EXPECT_EQ(version, "0.9");
}

TEST_F(MachineInterface, NothingWrittenIsSaidInsteadOfTheWarning)
{
    // Putting adapter 0 on 1.1 makes 0.9 older, and --no declines the question.
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi")}).exitCode, 0);
    const Outcome declined = Cli({"update", Sample("firmware-0.9.bin"), "--no"});
    EXPECT_EQ(declined.exitCode, 1);
    // A declined update leaves the adapter as it was, so the run reports the version still running
    // instead of the warning about an inoperative adapter.
    EXPECT_EQ(declined.err.find("inoperative"), std::string::npos) << declined.err;
    EXPECT_NE(declined.err.find("Nothing was written: adapter 0 still runs 1.1."), std::string::npos);
    // The same in update --all: declined, not failed.
    const Outcome all = Cli({"update", Sample("firmware-0.9.bin"), "--all", "--no"});
    EXPECT_EQ(all.exitCode, 1);
    // The --all table reports the adapter as declined.
    EXPECT_NE(all.out.find("declined"), std::string::npos) << all.out;
}

// With --json, --version and --help give one object each that holds what they print without it.
TEST_F(MachineInterface, VersionAndHelpAsJsonHoldThePlainText)
{
    const Outcome plainVersion = Cli({"--version"});
    const Json version = Json::parse(Cli({"--version", "--json"}).out, nullptr, false);
    ASSERT_TRUE(version.is_object()) << version;
    EXPECT_EQ(version["program"], "velflash-cli");
    // The JSON version string must rebuild the plain output exactly: program name, space, version
    // and a line feed.
    EXPECT_EQ("velflash-cli " + version["version"].get<std::string>() + "\n", plainVersion.out);

    // Help through the option, a command's option, the help word, and the help word with a
    // command.
    const std::vector<std::string> helps[] = {{"--help"}, {"pack", "--help"}, {"help"}, {"help", "backup"}};
    for (const std::vector<std::string>& plain : helps) {
        SCOPED_TRACE(plain.back());
        std::vector<std::string> args = plain;
        // --json goes in as the second argument in each variant.
        args.insert(args.begin() + 1, "--json");
        const Outcome run = Cli(args);
        EXPECT_EQ(run.exitCode, 0);
        const Json help = Json::parse(run.out, nullptr, false);
        ASSERT_TRUE(help.is_object()) << run.out;
        // The object holds exactly one key, "usage", whose value is the plain help text byte for
        // byte.
        EXPECT_EQ(help, Json({{"usage", Cli(plain).out}}));
    }
}

// The dry run's calls are the real update's, call for call, up to the register writes that
// begin its changes to the adapter.
TEST(DryRun, MakesExactlyTheRealUpdatesCallsUpToItsFirstChange)
{
    // This test stands alone, with its own folder, and builds the sample images there with the
    // sample-making program.
    TempDir dir;
    const Outcome made = CliProcess({dir.Path()}, {}, kMakeSamplesPath).Finish();
    ASSERT_EQ(made.exitCode, 0);
    // A factory flash, read out of the simulator.
    ASSERT_EQ(RunCli({"backup", dir.File("factory.flash")}, {{"VELFLASH_SIM_DIR", dir.File("state")}}).exitCode, 0);
    const auto factory = ReadFileBytes(dir.File("factory.flash"));
    // Before each run the flash file is reset to the factory bytes and the old log is removed, so
    // each run starts alike and logs only its own calls. The library directory comes first in the
    // search path, the flash file is VELREC_FLASH, and calls are logged to VELREC_LOG.
    const auto calls = [&](const std::vector<std::string>& args, Outcome& run) {
        dir.Write("adapter.flash", factory);
        const std::string log = dir.File("calls.log");
        std::remove(log.c_str());
        run = RunCli(args, {{"LD_LIBRARY_PATH", VELFLASH_REPLACEMENT_DIR},
                            {"VELREC_FLASH", dir.File("adapter.flash")},
                            {"VELREC_LOG", log}});
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(0, line.rfind(" @")));
        return lines;
    };
    Outcome dry, real;
    const std::vector<std::string> dryCalls =
        calls({"update", dir.File("firmware-1.1.efi"), "--dry-run", "--json"}, dry);
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    // Byte-for-byte equality with the factory flash shows the dry run wrote nothing.
    EXPECT_EQ(ReadFileBytes(dir.File("adapter.flash")), factory) << "the dry run changed the flash";
    const Json result = Json::parse(Lines(dry.out).back());
    EXPECT_EQ(result["outcome"], "would-update");
    EXPECT_EQ(result["targetSlot"], 0x10000);
    EXPECT_EQ(result["flashWritten"], false);
    const std::vector<std::string> realCalls = calls({"update", dir.File("firmware-1.1.efi")}, real);
    ASSERT_EQ(real.exitCode, 0) << real.err;
    // The dry run ends by closing the library; everything before is the real update's beginning.
    ASSERT_FALSE(dryCalls.empty());
    EXPECT_EQ(dryCalls.back().rfind("VelClose", 0), 0u);
    // checks counts the dry run's calls before its closing VelClose.
    const std::size_t checks = dryCalls.size() - 1;
    ASSERT_GT(realCalls.size(), checks);
    // The dry run's calls before the close must be the real run's first calls, in the same order.
    EXPECT_TRUE(std::equal(dryCalls.begin(), dryCalls.begin() + static_cast<long>(checks), realCalls.begin()));
    // The real run's next call must be its first register set, the point where the dry run
    // stopped.
    EXPECT_EQ(realCalls[checks].rfind("SysDriverHwRegisterSet", 0), 0u) << realCalls[checks];
}

} // namespace

namespace {

// Refusals and power cuts at points through a whole update: the JSON result never claims more
// than the flash holds afterwards.
TEST_F(MachineInterface, TheJsonResultAgreesWithTheFlashAfterRefusalsAndPowerCuts)
{
    const Environment one = {{"VELFLASH_SIM_ADAPTERS", "1"}};
    // An unparsable info, or one with no current image, yields a null Json, so the comparisons
    // below still work after a cut that leaves nothing current.
    const auto current = [&] {
        const Json info = Json::parse(Cli({"info", "--json"}, one).out, nullptr, false);
        return info.is_discarded() || info["current"].is_null() ? Json() : info["current"];
    };
    // Baseline: a single adapter on 1.1. Its flash bytes and current image are saved, and every
    // point restores those bytes before its run.
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi")}, one).exitCode, 0);
    const std::string state = m_dir.File("state/adapter0.flash");
    const std::vector<std::uint8_t> start = ReadFileBytes(state);
    const Json oldSlot = current();
    // VELFLASH_SWEEP=quick widens the step from 53 to 157 calls.
    const bool quick = std::getenv("VELFLASH_SWEEP") && std::string(std::getenv("VELFLASH_SWEEP")) == "quick";
    int points = 0;
    for (const char* fault : {"VELFLASH_SIM_REFUSE", "VELFLASH_SIM_POWERCUT"}) {
        // From call 5 while below 1600: step 53 gives 5, 58, … 1595, which is 31 points per fault.
        // Step 157 gives 5 … 1575, which is 11 points. That makes 62 runs in all, or 22 when
        // quick.
        for (int call = 5; call < 1600; call += quick ? 157 : 53) {
            SCOPED_TRACE(std::string(fault) + " at call " + std::to_string(call));
            std::ofstream(state, std::ios::binary)
                .write(reinterpret_cast<const char*>(start.data()), static_cast<std::streamsize>(start.size()));
            Environment env = one;
            env[fault] = std::to_string(call);
            const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--json", "-y"}, env);
            const std::vector<Json> events = JsonLines(run.out);
            ASSERT_FALSE(events.empty());
            const Json& result = events.back();
            ASSERT_EQ(result["event"], "result") << run.out;
            // The run exits 0 exactly when the result says the new image is current.
            EXPECT_EQ(run.exitCode, result["newImageCurrent"].get<bool>() ? 0 : 1);
            const Json now = current();
            // The three checks bound what the result may claim. Claiming the new image requires
            // that another image is current. Claiming no commit requires that the old image is
            // still current. Claiming nothing written requires byte-identical flash. A result may
            // claim less than happened; claims in that direction are not checked.
            if (result["newImageCurrent"].get<bool>()) {
                EXPECT_NE(now, oldSlot) << "success claimed, yet the old image is current";
            }
            if (!result["committed"].get<bool>()) {
                EXPECT_EQ(now, oldSlot) << "no commit claimed, yet another image is current";
            }
            if (!result["flashWritten"].get<bool>()) {
                EXPECT_EQ(ReadFileBytes(state), start) << "nothing written claimed, yet the flash changed";
            }
            ++points;
        }
    }
    // Printed so a run shows how many points it covered, which depends on VELFLASH_SWEEP.
    std::cout << "[ points   ] " << points << " refused or cut updates, each result checked against the flash\n";
}

} // namespace
