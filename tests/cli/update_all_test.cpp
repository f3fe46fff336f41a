// update --all against children that do not behave: a Ctrl-C before their handlers are in place,
// a driver library whose helper process keeps their pipes, endless lines, an implausible adapter
// count, failures that must carry their reason, and a catalogue with control characters. The
// misbehaving driver library (misbehaving_vel_dll.cpp) opens no adapter.
#include "supervisor/line_splitter.h"
#include "tests/cli/sim_adapters_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Each case feeds its chunks to a fresh splitter with a limit of 4 bytes, then calls Finish, and
// compares every (line, cut) pair it received. For example, "abcdef" then "gh\nxy\n" gives "abcd"
// marked as cut; the bytes after the cut, up to the line feed, are not handed on, and "xy" follows
// whole.
TEST(LineSplitter, CutsLongLinesAndKeepsTheRest)
{
    constexpr std::size_t kMax = 4;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        // The expected lines, in order, each paired with whether it was cut at kMax.
        std::vector<std::pair<std::string, bool>> lines; // with Finish
    };
    const Case cases[] = {
        {"lines split across chunks", {"ab", "c\nd", "\n\n"}, {{"abc", false}, {"d", false}, {"", false}}},
        {"a line of exactly the limit", {"abcd\n"}, {{"abcd", false}}},
        {"a long line cut and the next whole", {"abcdef", "gh\nxy\n"}, {{"abcd", true}, {"xy", false}}},
        {"a long last line without a line feed", {"abc", "def", "ghi"}, {{"abcd", true}}},
        {"a last line without a line feed", {"ab\ncd"}, {{"ab", false}, {"cd", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new splitter per case, so a partial line left by one case cannot leak into the next.
        LineSplitter splitter(kMax);
        std::vector<std::pair<std::string, bool>> lines;
        const auto take = [&](const std::string& line, bool cut) { lines.emplace_back(line, cut); };
        for (const std::string& chunk : c.chunks)
            splitter.Feed(chunk, take);
        // Finish is what hands over a last line that has no line feed; without it the last two
        // cases would yield nothing for their tails.
        splitter.Finish(take);
        EXPECT_EQ(lines, c.lines);
    }
}

class UpdateAll : public SimAdaptersTest {
protected:
    // The environment for the misbehaving driver library.
    Environment Odd(const Environment& extra) const
    {
        // The extra variables go in first; LD_LIBRARY_PATH is then set unconditionally, so the
        // driver library is looked up first in the misbehaving build's folder.
        Environment env = Env(extra);
        env["LD_LIBRARY_PATH"] = VELFLASH_MISBEHAVING_DIR;
        return env;
    }
    // The summary event; one without adapters when there is none.
    static nlohmann::json SummaryOf(const std::string& out)
    {
        // Lines that are not JSON parse to a discarded value without throwing and fail is_object,
        // so they are skipped; the first summary event wins.
        for (const std::string& line : Lines(out)) {
            const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
            if (object.is_object() && object.value("event", "") == "summary")
                return object;
        }
        // The fallback keeps an "adapters" array present, so callers can take its size and iterate
        // it even when no summary was printed.
        return {{"adapters", nlohmann::json::array()}};
    }
    static std::size_t Count(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        // The search restarts one byte after each hit, so overlapping matches are counted too.
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
};

// Ctrl-C reaches the whole process group, the children with it, however early it comes: each
// adapter is cancelled, none is left half done and none is reported as ended by a signal.
TEST_F(UpdateAll, CtrlCToTheProcessGroupRightAfterTheStartCancelsEveryAdapter)
{
    // The CLI runs under setsid in a new session, so its pid is also its process group id and
    // kill(-pid) can reach it and its children.
    ASSERT_EQ(access("/usr/bin/setsid", X_OK), 0);
    const struct {
        const char* name;
        Environment env;
        // The first case sends Ctrl-C after the parent's start alone; the second waits for 1 + 3 =
        // 4 start events.
        std::size_t startsBeforeCtrlC; // start events: the parent's, then each child's
    } cases[] = {
        {"the simulator, as soon as the parent starts", Env({{"VELFLASH_SIM_LATENCY_US", "400"}}), 1},
        {"a driver that is slow to open, once every child has started",
         Odd({{"VELODD_ADAPTERS", "3"}, {"VELODD_OPEN_MS", "5000"}}), 1 + kAdapters},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session of its own, as a terminal's job has a process group of its own.
        CliProcess all({kCliPath, "--json", "update", Sample("firmware-1.1.efi"), "--all", "--yes"}, c.env,
                       "/usr/bin/setsid");
        // At most 400 rounds of 5 ms, about 2 s; WaitForStdout is given a pattern the output is
        // not expected to hold, so each call acts as a bounded wait.
        for (int wait = 0; wait < 400 && Count(all.StdoutSoFar(), "\"event\":\"start\"") < c.startsBeforeCtrlC; ++wait)
            all.WaitForStdout("\x01never", std::chrono::milliseconds(5));
        ASSERT_GE(Count(all.StdoutSoFar(), "\"event\":\"start\""), c.startsBeforeCtrlC) << all.StdoutSoFar();
        // A negative pid signals the whole group, the parent and every child alike, as a
        // terminal's Ctrl-C does.
        kill(-all.Pid(), SIGINT);
        const Outcome run = all.Finish(std::chrono::seconds(20));
        ASSERT_FALSE(run.timedOut);
        // A termination signal of 0 means SIGINT did not kill the CLI; it exited by itself with
        // code 1.
        EXPECT_EQ(run.termSignal, 0);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        const nlohmann::json summary = SummaryOf(run.out);
        // Each adapter must appear in the summary even when it was cancelled before it was opened.
        ASSERT_EQ(summary["adapters"].size(), static_cast<std::size_t>(kAdapters)) << run.out;
        for (const auto& entry : summary["adapters"]) {
            EXPECT_EQ(entry["result"], "cancelled") << entry;
            EXPECT_EQ(entry["outcome"], "cancelled") << entry;
        }
    }
    // The simulated flash must still hold 1.0 on every adapter.
    for (const auto& adapter : List())
        EXPECT_EQ(adapter["current"]["version"], "1.0") << "an adapter went on after Ctrl-C";
}

// A process the driver library starts keeps the child's pipes for a minute: update --all still
// ends when its children do.
TEST_F(UpdateAll, EndsWhenItsChildrenEndWhateverStillHoldsTheirPipes)
{
    // The misbehaving library writes the pid of each helper it starts into this file.
    const std::string pids = m_dir.File("helpers");
    const Outcome run =
        CliProcess({"update", Sample("firmware-1.1.efi"), "--all", "--yes"},
                   Odd({{"VELODD_ADAPTERS", "2"}, {"VELODD_HELPER_S", "60"}, {"VELODD_HELPER_PIDS", pids}}))
            .Finish(std::chrono::seconds(15));
    std::ifstream list(pids);
    int helpers = 0;
    // Each helper is killed so none lingers for its 60 s; two adapters must have started exactly
    // two.
    for (pid_t pid = 0; list >> pid; ++helpers)
        kill(pid, SIGKILL);
    EXPECT_EQ(helpers, 2);
    // The 15 s limit is far below the helpers' 60 s, so a timeout means the CLI waited on the
    // pipes the helpers hold.
    ASSERT_FALSE(run.timedOut) << "update --all waited for the driver's helper";
    EXPECT_EQ(run.exitCode, 1);
    // The plain table's column spacing is matched exactly: index, two empty columns, then the
    // result.
    EXPECT_NE(run.out.find("0        -                -                not opened"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1        -                -                not opened"), std::string::npos) << run.out;
}

// A child's line of 32 MB is cut at 64 KB and counted against that adapter, quickly.
TEST_F(UpdateAll, AnEndlessLineIsCutAndCountsAsAProtocolError)
{
    // 32 << 20 is 33554432 bytes, 512 times the 65536-byte limit.
    const Outcome run = CliProcess({"update", Sample("firmware-1.1.efi"), "--all", "--yes"},
                                   Odd({{"VELODD_ADAPTERS", "2"}, {"VELODD_LINE_BYTES", std::to_string(32 << 20)}}))
                            .Finish(std::chrono::seconds(20));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    for (const std::string& line : Lines(run.err))
        EXPECT_LE(line.size(), 65536u + 4u) << line.substr(0, 40);
    for (const char* index : {"0", "1"}) {
        EXPECT_NE(run.err.find("[" + std::string(index) + "] protocol error: a line longer than 65536 bytes was cut"),
                  std::string::npos);
        EXPECT_NE(run.out.find(std::string(index) + "        -                -                failed: protocol error"),
                  std::string::npos)
            << run.out;
    }
}

// A driver that counts 4294967295 adapters: 256 are taken, and said so, and their children run
// at most 16 at a time.
TEST_F(UpdateAll, AnImplausibleAdapterCountIsCappedAndTheChildrenRunSixteenAtATime)
{
    constexpr std::size_t kCap = 256;
    constexpr std::size_t kAtATime = 16;
    const std::string note = "The driver library counts 4294967295 adapters; only the first 256 are used.";
    const Outcome list = Cli({"list", "--json"}, Odd({{"VELODD_ADAPTERS", "4294967295"}}));
    // list --json must return exactly 256 entries.
    EXPECT_EQ(nlohmann::json::parse(list.out, nullptr, false).size(), kCap) << list.err;
    EXPECT_NE(list.err.find(note), std::string::npos) << list.err;

    const std::string trace = m_dir.File("opens");
    const Outcome run =
        CliProcess({"--json", "update", Sample("firmware-1.1.efi"), "--all", "--yes"},
                   Odd({{"VELODD_ADAPTERS", "4294967295"}, {"VELODD_OPEN_MS", "20"}, {"VELODD_OPEN_TRACE", trace}}))
            .Finish(std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.err.substr(0, 400);
    EXPECT_NE(run.err.find(note), std::string::npos) << run.err.substr(0, 400);
    const nlohmann::json summary = SummaryOf(run.out);
    ASSERT_EQ(summary["adapters"].size(), kCap) << run.out.substr(0, 400);
    for (const auto& entry : summary["adapters"])
        EXPECT_EQ(entry["result"], "not opened") << entry;
    // How many adapters were being opened at once, at the most.
    std::vector<std::pair<std::uint64_t, int>> edges;
    std::ifstream opens(trace);
    // A sweep over begin (+1) and end (-1) edges: opens (0,20), (10,30), (25,45) sort to 0+, 10+,
    // 20-, 25+, 30-, 45-, running 1, 2, 1, 2, 1, 0, so at most 2.
    for (std::uint64_t begin = 0, end = 0; opens >> begin >> end;) {
        edges.emplace_back(begin, 1);
        edges.emplace_back(end, -1);
    }
    // One begin and one end for each of the 256 adapters, 512 edges.
    ASSERT_EQ(edges.size(), 2 * kCap);
    // At equal times -1 sorts before +1, so an open that ends as another begins does not count as
    // overlap.
    std::sort(edges.begin(), edges.end());
    int open = 0;
    int most = 0;
    for (const auto& [when, change] : edges)
        most = std::max(most, open += change);
    EXPECT_LE(most, static_cast<int>(kAtATime));
}

// Every way an adapter of update --all can fail tells why, under --json too.
TEST_F(UpdateAll, EveryFailureCarriesItsReason)
{
    ASSERT_EQ(Cli({"list"}).exitCode, 0); // the flash files exist before any limit is set
    const std::string image = Sample("firmware-1.1.efi");
    // A linear search by adapter index; a null value comes back when the summary lacks that
    // adapter.
    const auto entryOf = [](const nlohmann::json& summary, int adapter) {
        for (const auto& entry : summary["adapters"])
            if (entry["adapter"] == adapter)
                return entry;
        return nlohmann::json();
    };
    {
        SCOPED_TRACE("the children's logs are cut short");
        const std::string log = m_dir.File("short.log");
        // SIGXFSZ is ignored, so writing past the limit of 4 blocks fails instead of killing the
        // process; "sh" becomes $0 and exec "$@" replaces the shell with the CLI.
        const std::string limited = "trap '' XFSZ; ulimit -f 4; exec \"$@\"";
        const Outcome run =
            CliProcess({"-c", limited, "sh", kCliPath, "--json", "--log", log, "update", image, "--all", "--yes"},
                       Env(), "/bin/sh")
                .Finish();
        // The updates succeed despite the cut logs; only a note is added last to each adapter's
        // stderr.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        for (int i = 0; i < kAdapters; ++i) {
            const nlohmann::json entry = entryOf(SummaryOf(run.out), i);
            EXPECT_EQ(entry["result"], "updated");
            ASSERT_TRUE(entry["stderr"].is_array()) << entry;
            EXPECT_EQ(entry["stderr"].back(),
                      "The call log is incomplete: writing it failed, and the calls after that are missing.");
        }
    }
    {
        SCOPED_TRACE("adapter 0's log is a folder");
        const std::string log = m_dir.File("calls.log");
        // Each adapter's log is the --log path with ".<index>" appended, so a folder at ".0"
        // blocks adapter 0 only.
        ASSERT_EQ(mkdir((log + ".0").c_str(), 0700), 0);
        const Outcome run = Cli({"--json", "--log", log, "update", image, "--all", "--yes"});
        EXPECT_EQ(run.exitCode, 1);
        const nlohmann::json entry = entryOf(SummaryOf(run.out), 0);
        const std::string reason = "velflash-cli: --log: refusing to write " + log + ".0: it is a folder";
        // rfind with position 0 is a prefix test: lastError must begin with the reason.
        EXPECT_EQ(entry["lastError"].get<std::string>().rfind(reason, 0), 0u) << entry;
        ASSERT_TRUE(entry["stderr"].is_array()) << entry;
        EXPECT_EQ(entry["stderr"][0], entry["lastError"]);
    }
    {
        SCOPED_TRACE("no adapter");
        // With no adapters the whole stdout is a single JSON error object, not a stream of events,
        // and the exit code is 3.
        const Outcome run = Cli({"--json", "update", image, "--all", "--yes"}, {{"VELFLASH_SIM_ADAPTERS", "0"}});
        EXPECT_EQ(run.exitCode, 3);
        const nlohmann::json error = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_EQ(error["error"], "no-adapter") << run.out;
        EXPECT_TRUE(error["message"].is_string()) << run.out;
    }
    {
        SCOPED_TRACE("a second result");
        // A complete result line the misbehaving library emits, so the child also sends a result
        // of its own; only one result event may reach stdout, and the adapter counts as failed.
        const std::string first = R"({"event":"result","outcome":"updated","committed":true,"newImageCurrent":true,)"
                                  R"("flashWritten":true,"loaded":true,"before":"1.0","newVersion":"1.1"})";
        const Outcome run = Cli({"--json", "update", image, "--all", "--yes"}, Odd({{"VELODD_FD_LINE", first}}));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(Count(run.out, "\"event\":\"result\""), 1u) << run.out;
        const nlohmann::json entry = entryOf(SummaryOf(run.out), 0);
        EXPECT_EQ(entry["result"], "failed: protocol error") << entry;
        EXPECT_EQ(entry["protocolErrors"], nlohmann::json::array({"protocol error: a second result was ignored"}));
    }
    {
        SCOPED_TRACE("too few descriptors to start every child");
        // The highest limit under which some child cannot start: update --all itself has room.
        bool seen = false;
        // Descending from 64, the first limit at which some child fails to start ends the loop, so
        // the highest such limit is tested; limits of 3 and below are not tried.
        for (int limit = 64; limit > 3 && !seen; --limit) {
            const std::string limited = "ulimit -n " + std::to_string(limit) + "; exec \"$@\"";
            const Outcome run = CliProcess({"-c", limited, "sh", kCliPath, "--json", "update", image, "--all", "--yes"},
                                           Env(), "/bin/sh")
                                    .Finish();
            const nlohmann::json summary = SummaryOf(run.out);
            for (const auto& entry : summary["adapters"]) {
                // Entries whose result does not start with "failed: not started" are skipped.
                if (entry["result"].get<std::string>().rfind("failed: not started", 0) != 0)
                    continue;
                seen = true;
                // Both the result and lastError must end with the system's text for running out of
                // descriptors.
                EXPECT_NE(entry["result"].get<std::string>().find(": Too many open files"), std::string::npos) << entry;
                EXPECT_NE(entry["lastError"].get<std::string>().find(": Too many open files"), std::string::npos)
                    << entry;
            }
        }
        EXPECT_TRUE(seen);
    }
}

// Translated texts reach the terminal escaped like every text from outside: here a catalogue whose
// verb and line of a file that cannot be opened hold control characters.
TEST_F(UpdateAll, TranslatedTextsAreEscapedOnTheTerminal)
{
    const std::string msgfmt = VELFLASH_MSGFMT_PATH;
    // An empty path means msgfmt was not found when the test was built.
    if (msgfmt.empty())
        GTEST_SKIP() << "no msgfmt";
    const std::string folder = m_dir.File("locale/de/LC_MESSAGES");
    std::filesystem::create_directories(folder);
    // The catalogue's translations hold ESC and BEL control characters and a UTF-8 ö written as
    // octal escapes; the format uses positional arguments, so the file name comes before the verb.
    std::ofstream(m_dir.File("de.po")) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                          "msgid \"open\"\nmsgstr \"\\033]0;owned\\007\\303\\266ffnen\"\n\n"
                                          "msgid \"Failed to %s file %s\\n\"\n"
                                          "msgstr \"\\033[2JKonnte Datei %2$s nicht %1$s\\n\"\n";
    // Paths are wrapped in single quotes for the shell; the .mo lands where the locale directory
    // lookup expects it.
    ASSERT_EQ(system(("'" + msgfmt + "' -o '" + folder + "/velflash.mo' '" + m_dir.File("de.po") + "'").c_str()), 0);
    const std::string missing = m_dir.File("missing.efi");
    const Outcome run =
        Cli({"update", missing, "--all", "--yes"}, {{"LANGUAGE", "de"}, {"VELFLASH_LOCALEDIR", m_dir.File("locale")}});
    EXPECT_EQ(run.exitCode, 1);
    // ESC and BEL appear as \x1b and \x07 text, while the ö's UTF-8 bytes pass through unescaped.
    EXPECT_NE(run.err.find("[0] \\x1b[2JKonnte Datei " + missing
                           + " nicht \\x1b]0;owned\\x07\xC3\xB6"
                             "ffnen"),
              std::string::npos)
        << run.err;
    // Neither stdout nor the unprocessed stderr may hold a single ESC or BEL byte.
    for (const std::string& text : {run.out, run.rawErr})
        EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
}

} // namespace
