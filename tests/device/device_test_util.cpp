/*
 * Supports the device tests: printers that make gtest failures readable, filters and searches over
 * the simulator's trace, fixed test data, and two hooks into the adapter code. ProgressLog
 * registers itself as the progress sink with itself as the context. The spy's C entry points reach
 * their DriverSpy through one global pointer that its constructor sets and its destructor clears,
 * so they use the most recently built spy and need one to exist. While a spy is installed, each
 * driver call passes through it, is counted and recorded, and then goes on to the table it
 * wrapped.
 */
#include "tests/device/device_test_util.h"

#include "device/flash_layout.h"

#include <iomanip>

std::ostream& operator<<(std::ostream& out, const Req& r)
{
    // int{} prints the code as a number rather than a character; the address is padded to six hex
    // digits, e.g. 0x01f000, and std::dec is restored for the length and record size.
    return out << "{code " << int{r.code} << " at 0x" << std::hex << std::setw(6) << std::setfill('0') << r.address
               << std::dec << ", " << r.length << " bytes, record " << r.recordSize << "}";
}

std::ostream& operator<<(std::ostream& out, const Reg& r)
{
    return out << "{0x" << std::hex << r.reg << " <- 0x" << std::setw(8) << std::setfill('0') << r.value << std::dec
               << "}";
}

std::ostream& operator<<(std::ostream& out, const Cycle& c)
{
    return out << "{0x" << std::hex << c.address << ", 0x" << int{c.data} << std::dec << "}";
}

std::vector<Req> Requests(const std::vector<sim::TraceEntry>& trace)
{
    // Keeps only raw requests, in trace order.
    std::vector<Req> out;
    for (const auto& e : trace)
        if (e.kind == sim::CallKind::UsbRequest)
            out.push_back({e.code, e.address, e.length, e.recordSize});
    return out;
}

std::vector<Reg> RegisterWrites(const std::vector<sim::TraceEntry>& trace)
{
    std::vector<Reg> out;
    for (const auto& e : trace)
        if (e.kind == sim::CallKind::HwRegister)
            out.push_back({e.reg, e.value});
    return out;
}

std::vector<Cycle> Cycles(const std::vector<sim::BusCycleEntry>& cycles)
{
    std::vector<Cycle> out;
    for (const auto& c : cycles)
        out.push_back({c.address, c.data});
    return out;
}

std::uint64_t NthRequestCall(const std::vector<sim::TraceEntry>& trace, std::size_t n)
{
    // n counts down on request entries only, so n of 1 returns the first; an n of 0 wraps around,
    // never matches and gives 0.
    for (const auto& e : trace)
        if (e.kind == sim::CallKind::UsbRequest && --n == 0)
            return e.index;
    return 0;
}

std::uint64_t LatchCall(const std::vector<sim::TraceEntry>& trace, std::uint8_t data, std::size_t n)
{
    bool armed = false; // 0x604 holds a cycle with the data byte wanted
    bool strobeLow = false;
    for (const auto& e : trace) {
        if (e.kind != sim::CallKind::HwRegister)
            continue;
        // A write to the bus-cycle register arms only if its flag bits mark a cycle and its low
        // byte is the wanted data; it also forgets any strobe seen before.
        if (e.reg == kRegBusCycle) {
            armed = (e.value & kBusCycleIdle) == kBusCycleFlag && static_cast<std::uint8_t>(e.value) == data;
            strobeLow = false;
        } else if (e.reg == kRegBusControl) {
            // A latch is the strobe going high right after a low control write while armed; the
            // cycle is then disarmed so it counts once.
            if (armed && strobeLow && e.value == kBusStrobeHigh) {
                if (--n == 0)
                    return e.index;
                armed = false;
            }
            // Any other control value clears the low state, so only low then high in consecutive
            // control writes counts.
            strobeLow = e.value == kBusStrobeLow;
        }
    }
    return 0;
}

Bytes Pattern(std::size_t length, std::uint8_t seed)
{
    Bytes out(length);
    // A linear congruential sequence started from seed, so the same length and seed always give
    // the same bytes; each byte is bits 23 to 30 of the state.
    std::uint32_t state = seed * 2654435761u + 7;
    for (auto& b : out) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 23);
        if (b == 0xFF)
            b = 0x7F; // keeps every byte distinguishable from erased flash
    }
    return out;
}

Bytes RawRecord(std::uint8_t code, std::uint32_t dwAddr, std::uint16_t length, std::uint32_t size, std::uint8_t fill)
{
    Bytes r(size, 0);
    // Head layout: code at byte 0, address bits 16-23 at byte 3, its low byte at byte 4 and bits
    // 8-15 at byte 5, length little-endian at bytes 8 and 9. A record under 16 bytes stays all
    // zero.
    if (size >= 16) {
        r[0] = code;
        r[3] = static_cast<std::uint8_t>(dwAddr >> 16);
        r[4] = static_cast<std::uint8_t>(dwAddr);
        r[5] = static_cast<std::uint8_t>(dwAddr >> 8);
        r[8] = static_cast<std::uint8_t>(length);
        r[9] = static_cast<std::uint8_t>(length >> 8);
    }
    // The fill stops at the record's end, so size 20 with length 8 fills only bytes 16 to 19.
    for (std::uint32_t i = 16; i < size && i < 16u + length; ++i)
        r[i] = fill;
    return r;
}

ProgressLog::ProgressLog(sim::SimAdapter* adapter) : m_adapter(adapter)
{
    // The destructor unregisters, so no report reaches a destroyed log through this pointer.
    SetProgressSink(&ProgressLog::Callback, this);
}

ProgressLog::~ProgressLog()
{
    SetProgressSink(nullptr, nullptr);
}

void ProgressLog::Callback(void* context, std::int32_t percent)
{
    auto* self = static_cast<ProgressLog*>(context);
    self->percents.push_back(percent);
    // Records the simulator's call count at this report, or 0 without an adapter; onReport gets
    // the 1-based report number because percents has already grown.
    self->callsAt.push_back(self->m_adapter ? self->m_adapter->CallCount() : 0);
    if (self->onReport)
        self->onReport(self->percents.size());
}

namespace {

// The spy the C entry points below report to; set and cleared by DriverSpy.
DriverSpy* g_spy = nullptr;

extern "C" {
std::int32_t SpyOpen(void* block)
{
    auto& s = DriverSpy::Current();
    ++s.counts.open;
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    // The block is copied before the call, so openBlock holds what the host passed even if the
    // library writes into it.
    s.openBlock.assign(bytes, bytes + kDriverOpenBlockSize);
    return s.failOpen ? -1 : s.Inner()->VelOpen(block);
}
std::int32_t SpyCount(std::uint32_t* count)
{
    auto& s = DriverSpy::Current();
    ++s.counts.count;
    if (s.failCount)
        return -1;
    const std::int32_t result = s.Inner()->VelGetNumAvailAdapters(count);
    // The real count call still runs; only its answer is replaced by 0, and its result is kept.
    if (s.reportNoAdapters)
        *count = 0;
    return result;
}
std::int32_t SpyHandle(std::int32_t index, std::int32_t* handle)
{
    auto& s = DriverSpy::Current();
    ++s.counts.handle;
    return s.withholdHandle ? -1 : s.Inner()->VelAdapterGetHandle(index, handle);
}
std::int32_t SpyRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    auto& s = DriverSpy::Current();
    ++s.counts.request;
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    // The record is copied before forwarding, since the library may write into it; beforeRequest
    // then runs with the 1-based request number, before the simulator sees the call.
    s.sentRecords.emplace_back(bytes, bytes + size);
    s.requestHandles.push_back(handle);
    if (s.beforeRequest)
        s.beforeRequest(s.counts.request);
    return s.Inner()->VelAdapterGetUsbRequest(handle, record, size);
}
std::int32_t SpyRegister(std::int32_t handle, void* record, std::uint32_t size)
{
    auto& s = DriverSpy::Current();
    ++s.counts.reg;
    return s.Inner()->SysDriverHwRegisterSet(handle, record, size);
}
std::int32_t SpyClose()
{
    auto& s = DriverSpy::Current();
    ++s.counts.close;
    return s.Inner()->VelClose();
}
}

// Positional initialization: the entries must stay in DriverApi's field order.
constexpr DriverApi kSpyApi{SpyOpen, SpyCount, SpyHandle, SpyRequest, SpyRegister, SpyClose};

} // namespace

DriverSpy::DriverSpy(const DriverApi* inner) : m_inner(inner)
{
    // The global is set before the table is installed, so any call through the table finds this
    // spy.
    g_spy = this;
    SetDriverApi(&kSpyApi);
}

DriverSpy::~DriverSpy()
{
    // The wrapped table is put back before the global is cleared.
    SetDriverApi(m_inner);
    g_spy = nullptr;
}

DriverSpy& DriverSpy::Current()
{
    return *g_spy;
}

StandaloneDriver::StandaloneDriver(sim::SimConfig config) : driver(std::move(config), simClock)
{
    Bytes block(kDriverOpenBlockSize, 0);
    // Opens with a zeroed block; a non-zero result fails the test but the object is still built.
    EXPECT_EQ(driver.Open(block.data()), 0);
}

std::int32_t StandaloneDriver::Take(std::int32_t index, std::int32_t& handle)
{
    // Reset first so a refused call leaves -1 rather than the caller's old value.
    handle = -1;
    return driver.AdapterGetHandle(index, &handle);
}
