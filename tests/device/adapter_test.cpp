// Opening and closing the driver connection, counted at the driver table.
#include "device/adapter.h"
#include "device/call_counter.h"
#include "device/driver_session.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "driver/sim_driver.h"
#include "tests/device/device_test_util.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

class Connection : public testing::Test {
protected:
    // Members are built in declaration order, so dir and simClock exist before driver uses them.
    // The spy wraps the in-process table for driver and, through its constructor, installs itself
    // as the table the adapter code calls.
    Connection() : driver(Config(dir), simClock) { spy.emplace(&InProcessDriverApi(&driver)); }
    ~Connection() override
    {
        // The adapter is closed while the spy and driver are still alive, so a final close passes
        // through both; only then is the spy removed, which puts the inner table back, and both
        // tables are cleared for the next test.
        CloseAdapter();
        AdapterHandle = -1;
        spy.reset();
        SetDriverApi(nullptr);
        InProcessDriverApi(nullptr);
    }

    static sim::SimConfig Config(const TempDir& dir)
    {
        sim::SimConfig config;
        config.flashPath = dir.File("adapter0.flash");
        return config;
    }

    // Compares four of the spy's six counters; request and register calls are not checked here.
    void ExpectCounts(int open, int count, int handle, int close)
    {
        EXPECT_EQ(spy->counts.open, open);
        EXPECT_EQ(spy->counts.count, count);
        EXPECT_EQ(spy->counts.handle, handle);
        EXPECT_EQ(spy->counts.close, close);
    }

    TempDir dir;
    VirtualClock clock;
    SimClockAdapter simClock{clock};
    sim::SimDriver driver;
    std::optional<DriverSpy> spy;
};

TEST_F(Connection, OpensOnceAndHandsOutTheSameHandleAfterwards)
{
    OpenError error;
    const std::int32_t handle = OpenAdapter(&error);
    EXPECT_EQ(handle, sim::kSimAdapterHandle);
    EXPECT_EQ(AdapterHandle, handle);
    EXPECT_EQ(error.failure, OpenFailure::None);
    // Open is handed a zeroed block of the size the spy copies.
    EXPECT_EQ(spy->openBlock, Bytes(kDriverOpenBlockSize, 0));
    ExpectCounts(1, 1, 1, 0);

    // A second open returns the stored handle without reaching the driver, so every count stays at
    // one.
    EXPECT_EQ(OpenAdapter(&error), handle);
    ExpectCounts(1, 1, 1, 0);
}

TEST_F(Connection, CloseCallsTheLibraryOnceAndClearsTheHandle)
{
    OpenError error;
    ASSERT_NE(OpenAdapter(&error), -1);
    CloseAdapter();
    EXPECT_EQ(AdapterHandle, -1);
    ExpectCounts(1, 1, 1, 1);
    // The simulator holds no adapter once the close has gone through.
    EXPECT_EQ(driver.Adapter(), nullptr);
    CloseAdapter();
    ExpectCounts(1, 1, 1, 1);

    // Opening after a close runs the open, count and handle calls again.
    EXPECT_EQ(OpenAdapter(&error), sim::kSimAdapterHandle);
    ExpectCounts(2, 2, 2, 1);
}

// Each value names one way the spy or the simulator is set up to make opening fail.
enum class Spoil { OpenRefused, CountFails, NoAdapters, NoHandle, HeldByAnother };

struct FailedOpenCase {
    const char* name;
    Spoil spoil;
    OpenFailure failure;
    int count;  // VelGetNumAvailAdapters calls
    int handle; // VelAdapterGetHandle calls
};

class FailedOpen : public Connection, public testing::WithParamInterface<FailedOpenCase> {};

TEST_P(FailedOpen, LeavesTheHandleAtMinusOneAndStopsAtTheFailedStep)
{
    const FailedOpenCase& c = GetParam();
    // Declared outside the switch so a second driver holding the adapter stays alive until
    // OpenAdapter has run.
    std::optional<sim::SimDriver> holder;
    switch (c.spoil) {
    case Spoil::OpenRefused:
        spy->failOpen = true;
        break;
    case Spoil::CountFails:
        spy->failCount = true;
        break;
    case Spoil::NoAdapters:
        driver.Config().adapters = 0;
        break;
    case Spoil::NoHandle:
        spy->withholdHandle = true;
        break;
    case Spoil::HeldByAnother: {
        // A second simulated driver on the same flash file opens and takes adapter 0 first, so the
        // fixture's driver finds it taken.
        holder.emplace(Config(dir), simClock);
        Bytes block(kDriverOpenBlockSize, 0);
        std::int32_t handle = -1;
        holder->Open(block.data());
        ASSERT_EQ(holder->AdapterGetHandle(0, &handle), 0);
        break;
    }
    }

    OpenError error;
    EXPECT_EQ(OpenAdapter(&error), -1);
    EXPECT_EQ(AdapterHandle, -1);
    EXPECT_EQ(error.failure, c.failure);
    // Open is always tried once; later calls happen only up to the step that failed, so a refused
    // open makes no count or handle call.
    ExpectCounts(1, c.count, c.handle, 0);

    Bytes buffer(4, 0xEE);
    // With no handle a read fails, and neither it nor the close reaches the driver.
    EXPECT_FALSE(FlashRead(0, buffer.data(), 4));
    CloseAdapter();
    ExpectCounts(1, c.count, c.handle, 0);
    EXPECT_EQ(spy->counts.request, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, FailedOpen,
    testing::Values(FailedOpenCase{"OpenRefused", Spoil::OpenRefused, OpenFailure::OpenRefused, 0, 0},
                    FailedOpenCase{"CountFails", Spoil::CountFails, OpenFailure::NoAdapter, 1, 0},
                    FailedOpenCase{"NoAdapterPresent", Spoil::NoAdapters, OpenFailure::NoAdapter, 1, 0},
                    FailedOpenCase{"NoHandleGiven", Spoil::NoHandle, OpenFailure::NoHandle, 1, 1},
                    FailedOpenCase{"HeldByAnotherDriver", Spoil::HeldByAnother, OpenFailure::AdapterBusy, 1, 1}),
    CaseName<FailedOpenCase>);

} // namespace

// A program's session begins with nothing chosen, loaded or counted, and when it ends the
// session around it is as it was.
TEST_F(Connection, AnOwnedSessionStartsCleanAndLeavesTheOneAroundItAsItWas)
{
    OpenError error;
    ASSERT_NE(OpenAdapter(&error), -1);
    const DriverApi* outerApi = GetDriverApi();
    CloseAdapter();
    // The outer session's index and call count are changed after closing so the inner session has
    // distinct values to hide and restore.
    SetAdapterIndex(3);
    CountDriverCall();
    const std::uint64_t outerCalls = DriverCallCount();
    {
        DriverSession session;
        EXPECT_EQ(&CurrentDriverSession(), &session);
        // A fresh session sees none of the outer state: index 0, no adapters counted, no table and
        // no calls.
        EXPECT_EQ(AdapterIndex(), 0u);
        EXPECT_EQ(AdapterCount(), 0u);
        EXPECT_EQ(GetDriverApi(), nullptr);
        EXPECT_EQ(DriverCallCount(), 0u);
        // Changes made inside the block must not leak out when the session ends.
        SetAdapterIndex(1);
        SetDriverApi(outerApi);
        CountDriverCall();
    }
    EXPECT_EQ(AdapterIndex(), 3u);
    EXPECT_EQ(GetDriverApi(), outerApi);
    EXPECT_EQ(DriverCallCount(), outerCalls);
    // Puts the index back to 0, which the fixture's teardown does not do.
    SetAdapterIndex(0);
}
