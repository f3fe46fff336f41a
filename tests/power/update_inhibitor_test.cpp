// velflash-cli update against a private bus with a stand-in logind: the inhibitor stands while
// the update's worker runs and is gone after it, however the update ended.
#include "bus_fixture.h"
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace {

constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// Tries condition up to 200 times, 100 ms apart (about 20 s), and returns true on the first
// success.
bool WaitUntil(const std::function<bool()>& condition)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A failed call counts as not held, so a bus that is not answering reads as false rather than as
// an error.
bool VelFlashHolds(const std::string& address)
{
    const auto list = ListInhibitors(address);
    if (!list)
        return false;
    for (const Inhibitor& i : *list)
        if (i.who == "VelFlash" && i.what == "sleep:shutdown" && i.mode == "block")
            return true;
    return false;
}

bool NothingHeld(const std::string& address)
{
    const auto list = ListInhibitors(address);
    return list && list->empty();
}

class UpdateInhibitor : public ::testing::TestWithParam<const char*> {};

TEST_P(UpdateInhibitor, HeldWhileTheUpdateRunsAndGoneAfterIt)
{
    if (!*kDbusDaemonPath || !*kDbusmockPython)
        GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    const std::string ending = GetParam();
    TempDir scratch;
    PrivateBus bus(scratch);
    ASSERT_FALSE(bus.Address().empty());
    Child logind({kDbusmockPython, "-m", "dbusmock", "--system", "--template", "logind"},
                 {std::string(kBusVariable) + "=" + bus.Address()}, scratch.File("logind.log"));
    ASSERT_TRUE(WaitUntil([&] { return NothingHeld(bus.Address()); })) << "the stand-in logind did not come up";

    TempDir dir;
    const Outcome samples = CliProcess({dir.Path()}, {}, kMakeSamplesPath).Finish();
    ASSERT_EQ(samples.exitCode, 0) << samples.err;
    // VELFLASH_SIM_LATENCY_US slows the simulated adapter so the update is still writing when the
    // inhibitor is checked below.
    const Environment env = {{kBusVariable, bus.Address()},
                             {"VELFLASH_SIM_FLASH", dir.File("adapter0.flash")},
                             {"VELFLASH_SIM_LATENCY_US", "300"}};
    CliProcess update({"update", dir.File("firmware-1.1.efi"), "--yes"}, env);
    ASSERT_TRUE(update.WaitForStdout("Writing new image into flash"));
    EXPECT_TRUE(VelFlashHolds(bus.Address())) << "no inhibitor while the update writes";
    // Ctrl-C arrives while the image is being written, and the run is then expected to end with
    // exit code 1.
    if (ending == std::string("Ctrl-C"))
        update.Signal(SIGINT);
    const Outcome run = update.Finish();
    EXPECT_EQ(run.exitCode, ending == std::string("Ctrl-C") ? 1 : 0) << run.err;
    // No sleep note is expected, since logind was reachable and the inhibitor was taken.
    EXPECT_EQ(run.sleepNotes, 0) << run.rawErr;
    EXPECT_TRUE(WaitUntil([&] { return NothingHeld(bus.Address()); })) << "the inhibitor outlived the update";
}

// Test names must be alphanumeric, so each ending maps by its first letter: 'C' gives CtrlC,
// anything else gives NormalEnd.
INSTANTIATE_TEST_SUITE_P(Endings, UpdateInhibitor, ::testing::Values("a normal end", "Ctrl-C"),
                         [](const auto& info) { return std::string(info.param)[0] == 'C' ? "CtrlC" : "NormalEnd"; });

// Without a system bus the update runs as before, with one note line.
TEST(UpdateInhibitorNote, WithoutABusOneNoteLineAndTheUpdateRuns)
{
    TempDir dir;
    const Outcome samples = CliProcess({dir.Path()}, {}, kMakeSamplesPath).Finish();
    ASSERT_EQ(samples.exitCode, 0) << samples.err;
    const Outcome run = RunCli({"update", dir.File("firmware-1.1.efi"), "--yes"},
                               {{kBusVariable, "unix:path=/nonexistent/velflash-test-bus"},
                                {"VELFLASH_SIM_FLASH", dir.File("adapter0.flash")}});
    EXPECT_EQ(run.exitCode, 0) << run.rawErr;
    // One note line is counted, yet err must be empty: the note is kept apart from any other
    // standard error output.
    EXPECT_EQ(run.sleepNotes, 1) << run.rawErr;
    EXPECT_EQ(run.err, "");
}

} // namespace
