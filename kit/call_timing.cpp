/*
 * Replaces the installed driver table with a copy whose six call entries time the call they hand
 * on to the table below and record the time in microseconds, one list per kind of call.
 * StartCallTiming copies the table below, swaps in the timed entries and installs the copy;
 * StopCallTiming puts the table below back only while the copy is still installed. Notes may come
 * from any thread that calls the driver, so every list is guarded by one mutex. CallLatency copies
 * a list, sorts it and reads the median and the 99th percentile by nearest rank. Nothing here
 * clears the lists, so the figures cover every call since timing started.
 */
#include "kit/call_timing.h"

#include "device/driver_api.h"
#include "device/flash_layout.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>

namespace {

constexpr double kMicrosPerMs = 1000.0;
constexpr double kTopPercentile = 0.99;

// The table that was installed when timing started; every timed entry calls through it, so it must
// stay valid while the layer is installed.
const DriverApi* g_below = nullptr;
// The copy of the table below with six entries swapped for timed ones; its address is how
// StopCallTiming tells whether the layer is still installed.
DriverApi g_layer{};
std::mutex g_mutex;
// One list of samples in microseconds per CallKind, indexed by the enum's value; kCount gives the
// number of lists.
std::array<std::vector<double>, static_cast<std::size_t>(CallKind::kCount)> g_samples;

using Clock = std::chrono::steady_clock;

void Note(CallKind kind, Clock::time_point begin)
{
    // The elapsed time is taken before the lock, so waiting for another thread's note is not
    // counted in this call.
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    std::lock_guard lock(g_mutex);
    g_samples[static_cast<std::size_t>(kind)].push_back(micros);
}

// Runs one call of the table below and notes how long it took.
template <typename Call>
auto Timed(CallKind kind, Call call)
{
    const Clock::time_point begin = Clock::now();
    // The result is held while the time is noted and then returned unchanged, so the caller above
    // sees exactly what the table below gave.
    const auto result = call();
    Note(kind, begin);
    return result;
}

// Sorts a raw request by its record: byte 0 is the request code and bytes 8 and 9 a little-endian
// length, so 0x20 and 0x00 give 32. A null record, or one shorter than kRequestHeaderSize, counts
// as another request before any byte is read. A write-flash request is a program whatever its
// length; a read is small when its length is at most kRequestMinDataArea and large otherwise.
CallKind RequestKind(const void* record, std::uint32_t size)
{
    if (!record || size < kRequestHeaderSize)
        return CallKind::OtherRequest;
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    const std::uint32_t length = bytes[8] | (bytes[9] << 8);
    if (bytes[0] == kRequestWriteFlash)
        return CallKind::Program;
    if (bytes[0] != kRequestRead)
        return CallKind::OtherRequest;
    return length <= kRequestMinDataArea ? CallKind::SmallRead : CallKind::LargeRead;
}

std::int32_t TimedOpen(void* block)
{
    return Timed(CallKind::Open, [&] { return g_below->VelOpen(block); });
}

std::int32_t TimedCount(std::uint32_t* count)
{
    return Timed(CallKind::Count, [&] { return g_below->VelGetNumAvailAdapters(count); });
}

std::int32_t TimedHandle(std::int32_t index, std::int32_t* handle)
{
    return Timed(CallKind::Handle, [&] { return g_below->VelAdapterGetHandle(index, handle); });
}

std::int32_t TimedRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    // The kind is taken from the record before the call, so it reflects the request as sent,
    // whatever the call writes back into the record.
    const CallKind kind = RequestKind(record, size);
    return Timed(kind, [&] { return g_below->VelAdapterGetUsbRequest(handle, record, size); });
}

std::int32_t TimedRegister(std::int32_t handle, void* record, std::uint32_t size)
{
    return Timed(CallKind::Register, [&] { return g_below->SysDriverHwRegisterSet(handle, record, size); });
}

std::int32_t TimedClose()
{
    return Timed(CallKind::Close, [&] { return g_below->VelClose(); });
}

// The sample at the given share of the sorted samples, by the nearest rank.
double Percentile(const std::vector<double>& sorted, double share)
{
    // Nearest rank: ceil(share times count), clamped to 1..count, less one for the index. With 10
    // samples, 0.5 gives rank 5 and index 4, and 0.99 gives ceil(9.9) = 10 and index 9, the
    // largest; with one sample both give index 0. The list must not be empty.
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

} // namespace

const char* CallKindName(CallKind kind)
{
    switch (kind) {
    case CallKind::Open:
        return "VelOpen";
    case CallKind::Count:
        return "VelGetNumAvailAdapters";
    case CallKind::Handle:
        return "VelAdapterGetHandle";
    case CallKind::Close:
        return "VelClose";
    case CallKind::SmallRead:
        return "read of 1-8 bytes";
    case CallKind::LargeRead:
        return "read of 9-32 bytes";
    case CallKind::Program:
        return "program";
    case CallKind::OtherRequest:
        return "other request";
    case CallKind::Register:
        return "SysDriverHwRegisterSet";
    case CallKind::kCount:
        break;
    }
    // kCount, and any value outside the enum, gives an empty name.
    return "";
}

[[nodiscard]] bool StartCallTiming()
{
    const DriverApi* below = GetDriverApi();
    if (!below)
        return false;
    g_below = below;
    // The whole table is copied, so any entry not swapped below still calls the table below
    // directly.
    g_layer = *below;
    g_layer.VelOpen = TimedOpen;
    g_layer.VelGetNumAvailAdapters = TimedCount;
    g_layer.VelAdapterGetHandle = TimedHandle;
    g_layer.VelAdapterGetUsbRequest = TimedRequest;
    g_layer.SysDriverHwRegisterSet = TimedRegister;
    g_layer.VelClose = TimedClose;
    SetDriverApi(&g_layer);
    return true;
}

void StopCallTiming()
{
    // A table installed over the layer since it started is left in place.
    if (GetDriverApi() == &g_layer)
        SetDriverApi(g_below);
}

LatencyFigures CallLatency(CallKind kind)
{
    std::vector<double> samples;
    {
        std::lock_guard lock(g_mutex);
        // The samples are copied under the lock and sorted outside it, so threads noting calls
        // wait only for the copy.
        samples = g_samples[static_cast<std::size_t>(kind)];
    }
    LatencyFigures figures;
    figures.calls = samples.size();
    if (samples.empty())
        return figures;
    std::sort(samples.begin(), samples.end());
    // The samples are in microseconds; dividing by 1000 gives the milliseconds of the figures.
    figures.medianMs = Percentile(samples, 0.5) / kMicrosPerMs;
    figures.p99Ms = Percentile(samples, kTopPercentile) / kMicrosPerMs;
    return figures;
}
