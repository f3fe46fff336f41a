// A second Ctrl-C or SIGTERM while an update still runs on after Cancel, each driver call taking
// seconds: the program ends at once with exit status 5 and a line that says which adapter to
// check, and the adapter is free for info at once.
#include "tests/cli/sim_adapters_fixture.h"

#include <csignal>

namespace {

using Json = nlohmann::json;

// Each request takes this long: without a second signal the update would run on for minutes.
const Environment kSlowCalls{{"VELFLASH_SIM_LATENCY_US", "8000000"}};
// What a program that ends at once may take, from the second signal to its end.
constexpr auto kAtOnce = std::chrono::seconds(3);
constexpr auto kBetweenSignals = std::chrono::milliseconds(300);

std::string AbandonedLine(int adapter)
{
    const std::string index = std::to_string(adapter);
    return "velflash-cli: ended at once by a second signal while the update was still running: check adapter " + index
           + " with 'velflash-cli --adapter " + index + " info'";
}

class SecondSignal : public SimAdaptersTest {};

TEST_F(SecondSignal, EndsASlowUpdateAtOnceWithStatus5)
{
    const struct {
        int first;
        int second;
        bool json;
        int adapter;
    } cases[] = {
        {SIGINT, SIGINT, false, 0},
        {SIGTERM, SIGTERM, true, 1},
        {SIGINT, SIGTERM, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second) + (c.json ? ", --json" : ""));
        std::vector<std::string> args{"--adapter", std::to_string(c.adapter), "update", Sample("firmware-1.1.efi"),
                                      "--yes"};
        if (c.json)
            args.push_back("--json");
        Environment env = Env(kSlowCalls);
        const std::string state = m_dir.File("xdg-" + std::to_string(c.adapter));
        env["XDG_STATE_HOME"] = state;
        CliProcess update(args, env);
        // The chip's identification is the first call that takes its time.
        ASSERT_TRUE(update.WaitForStdout(c.json ? "Checing flash device id" : "Checing flash device id\n"));
        update.Signal(c.first);
        std::this_thread::sleep_for(kBetweenSignals);
        update.Signal(c.second);
        const Outcome run = update.Finish(kAtOnce);
        ASSERT_FALSE(run.timedOut) << "the second signal did not end the update";
        EXPECT_EQ(run.termSignal, 0);
        EXPECT_EQ(run.exitCode, 5) << run.err;
        const auto err = Lines(run.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), AbandonedLine(c.adapter)) << run.err;
        if (c.json) {
            // Standard output holds whole JSON lines only, and no outcome the update never reached.
            for (const std::string& line : Lines(run.out)) {
                const Json event = Json::parse(line, nullptr, false);
                ASSERT_TRUE(event.is_object()) << line;
                EXPECT_NE(event.value("event", ""), "result") << line;
            }
        }
        // The history says so, naming the record of the calls made.
        const Outcome history = Cli({"history", "--json"}, {{"XDG_STATE_HOME", state}});
        const Json records = Json::parse(history.out, nullptr, false);
        ASSERT_TRUE(records.is_array() && records.size() == 1) << history.out << history.err;
        EXPECT_EQ(records[0]["outcome"], "interrupted");
        EXPECT_EQ(records[0]["adapter"], c.adapter);
        ASSERT_TRUE(records[0]["callRecord"].is_string());
        const std::vector<std::uint8_t> kept = ReadFileBytes(records[0]["callRecord"].get<std::string>());
        EXPECT_NE(std::string(kept.begin(), kept.end()).find(" VelOpen "), std::string::npos);
        // Nothing holds the adapter any more, and it still runs an image.
        const Outcome info = Cli({"--adapter", std::to_string(c.adapter), "info"});
        EXPECT_EQ(info.exitCode, 0) << info.err;
    }
}

// update --all cancels its children with SIGINT, and Ctrl-C on a terminal reaches the children
// too: that pair is one Ctrl-C, which cancels and lets each child stop in its own time. A second
// Ctrl-C, or SIGTERM to the parent after the first, ends every child at once.
TEST_F(SecondSignal, UpdateAllCountsOneCtrlCOnceAndEndsEveryChildAtTheSecond)
{
    const Environment slow{{"VELFLASH_SIM_LATENCY_US", "300000"}};
    for (const int second : {0, SIGINT, SIGTERM}) {
        SCOPED_TRACE(second ? strsignal(second) : "one Ctrl-C");
        CliProcess all({"update", Sample("firmware-1.1.efi"), "--all", "--yes"}, Env(slow));
        // Every child has begun its update, and so has taken over its signals.
        for (int i = 0; i < kAdapters; ++i)
            ASSERT_TRUE(all.WaitForStdout("[" + std::to_string(i) + "] Checing flash device id")) << all.StdoutSoFar();
        const std::map<std::uint32_t, pid_t> children = AdapterChildren(all.Pid());
        ASSERT_EQ(children.size(), static_cast<std::size_t>(kAdapters));
        // Ctrl-C as the terminal delivers it: to the parent and to every child.
        const auto ctrlC = [&] {
            for (const auto& [index, pid] : children)
                kill(pid, SIGINT);
            all.Signal(SIGINT);
        };
        ctrlC();
        if (second == SIGINT) {
            std::this_thread::sleep_for(kBetweenSignals);
            ctrlC();
        } else if (second == SIGTERM) {
            std::this_thread::sleep_for(kBetweenSignals);
            all.Signal(SIGTERM);
        }
        const Outcome run = all.Finish(std::chrono::seconds(20));
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        for (int i = 0; i < kAdapters; ++i) {
            const bool shown = run.err.find("[" + std::to_string(i) + "] " + AbandonedLine(i)) != std::string::npos;
            EXPECT_EQ(shown, second != 0) << run.err;
        }
        for (const auto& adapter : List())
            EXPECT_EQ(adapter["current"]["version"], "1.0");
    }
}

} // namespace
