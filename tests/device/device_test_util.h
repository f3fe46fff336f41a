#pragma once
// Helpers shared by the device tests: the simulator's trace cut down to what a case checks,
// a progress recorder, and a driver table that watches (and can spoil) the calls on their way.
#include "device/driver_api.h"
#include "device/flash_range.h"
#include "driver/sim_adapter.h"
#include "driver/sim_driver.h"
#include "tests/support/sim_clock_adapter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// One raw request as the simulator decoded it.
struct Req {
    std::uint8_t code;
    std::uint32_t address;
    std::uint16_t length;
    std::uint32_t recordSize;
    bool operator==(const Req&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Req& r);

// One register write.
struct Reg {
    std::uint16_t reg;
    std::uint32_t value;
    bool operator==(const Reg&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Reg& r);

struct Cycle {
    std::uint32_t address;
    std::uint8_t data;
    bool operator==(const Cycle&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Cycle& c);

std::vector<Req> Requests(const std::vector<sim::TraceEntry>& trace);
std::vector<Reg> RegisterWrites(const std::vector<sim::TraceEntry>& trace);
std::vector<Cycle> Cycles(const std::vector<sim::BusCycleEntry>& cycles);

// Call number (as the simulator counts) of the n-th raw request in the trace (n from 1); 0 if none.
std::uint64_t NthRequestCall(const std::vector<sim::TraceEntry>& trace, std::size_t n);
// Call number of the register write whose strobe latches the n-th bus cycle carrying `data`
// (n from 1); 0 if none.
std::uint64_t LatchCall(const std::vector<sim::TraceEntry>& trace, std::uint8_t data, std::size_t n = 1);

Bytes Pattern(std::size_t length, std::uint8_t seed = 1);

// A raw request record built by hand: `size` bytes, the head filled in when there is room for
// it, and the first `length` bytes of the data area set to `fill`.
Bytes RawRecord(std::uint8_t code, std::uint32_t dwAddr, std::uint16_t length, std::uint32_t size,
                std::uint8_t fill = 0);

// Installs itself as the progress sink for its lifetime and records every report, with the
// number of simulator calls made up to it when an adapter is given.
class ProgressLog {
public:
    explicit ProgressLog(sim::SimAdapter* adapter = nullptr);
    ~ProgressLog();
    std::vector<std::int32_t> percents;
    std::vector<std::uint64_t> callsAt;
    std::function<void(std::size_t reportNumber)> onReport; // reportNumber from 1

private:
    static void Callback(void* context, std::int32_t percent);
    sim::SimAdapter* m_adapter;
};

// Wraps the installed driver table: counts the six entry points, keeps each request record as
// the host handed it in (before the library touches it), and can make the opening steps fail.
class DriverSpy {
public:
    explicit DriverSpy(const DriverApi* inner);
    ~DriverSpy();
    DriverSpy(const DriverSpy&) = delete;
    DriverSpy& operator=(const DriverSpy&) = delete;

    struct Counts {
        int open = 0, count = 0, handle = 0, request = 0, reg = 0, close = 0;
    } counts;
    Bytes openBlock; // the block VelOpen was given, as many bytes as the library may use
    std::vector<Bytes> sentRecords;
    std::vector<std::int32_t> requestHandles;
    std::function<void(int requestNumber)> beforeRequest; // requestNumber from 1

    bool failOpen = false;
    bool failCount = false;
    bool reportNoAdapters = false;
    bool withholdHandle = false;

    static DriverSpy& Current();
    const DriverApi* Inner() const { return m_inner; }

private:
    const DriverApi* m_inner;
};

// A simulated driver of its own, opened (VelOpen done) but with no adapter taken yet; for tests
// that play a second program or look at the library's answers directly.
class StandaloneDriver {
public:
    explicit StandaloneDriver(sim::SimConfig config);
    ~StandaloneDriver() { driver.Close(); }
    StandaloneDriver(const StandaloneDriver&) = delete;
    StandaloneDriver& operator=(const StandaloneDriver&) = delete;

    // VelAdapterGetHandle's result; the handle stays -1 unless the adapter was given.
    std::int32_t Take(std::int32_t index, std::int32_t& handle);

    VirtualClock clock;
    SimClockAdapter simClock{clock};
    sim::SimDriver driver;
};

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
