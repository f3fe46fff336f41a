/*
 * Wraps the installed driver table so that a test can count closes and requests and stop one
 * chosen request. The constructor saves the current table in the shared ProbeState and installs
 * kProbeApi, whose functions forward to the saved table; the destructor restores it. ProbeRequest
 * counts matching requests under the mutex. At the armed one it either refuses the request or
 * blocks the calling thread until the test thread, having seen Holding, calls Release.
 */
#include "tests/ui/driver_probe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// A request whose record starts with this byte counts as a flash write for Match::FlashWrite.
constexpr std::uint8_t kCodeWriteFlash = 16;

struct ProbeState {
    const DriverApi* inner = nullptr;
    std::atomic<int> closes{0};
    std::atomic<std::uint64_t> requests{0};
    std::mutex mutex;
    std::condition_variable released;
    DriverProbe::Match match = DriverProbe::Match::AnyRequest;
    DriverProbe::Action action = DriverProbe::Action::Hold;
    std::uint64_t armedAt = 0; // 0: disarmed
    std::uint64_t matched = 0;
    bool holding = false;
    bool open = false; // released: nothing is held any more
};

ProbeState g_state;

extern "C" {
std::int32_t ProbeOpen(void* block)
{
    return g_state.inner->VelOpen(block);
}
std::int32_t ProbeCount(std::uint32_t* count)
{
    return g_state.inner->VelGetNumAvailAdapters(count);
}
std::int32_t ProbeHandle(std::int32_t index, std::int32_t* handle)
{
    return g_state.inner->VelAdapterGetHandle(index, handle);
}
std::int32_t ProbeRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    g_state.requests.fetch_add(1);
    // Only the record's first byte is read, and a null record is never a write.
    const bool isWrite = record && static_cast<const std::uint8_t*>(record)[0] == kCodeWriteFlash;
    {
        std::unique_lock lock(g_state.mutex);
        // matched grows only while armed and only for matching requests: with Arm(FlashWrite, 3,
        // Hold), two writes pass and the third is held.
        if (g_state.armedAt != 0 && (g_state.match == DriverProbe::Match::AnyRequest || isWrite)
            && ++g_state.matched == g_state.armedAt) {
            // Disarmed at once, so the action hits a single request.
            g_state.armedAt = 0;
            if (g_state.action == DriverProbe::Action::Refuse)
                return -1;
            if (!g_state.open) {
                g_state.holding = true;
                // Bounded, so that a test that fails while holding still comes to an end.
                g_state.released.wait_for(lock, std::chrono::seconds(30), [] { return g_state.open; });
                g_state.holding = false;
            }
        }
    }
    // Forwarded after the lock is dropped, so a slow driver call does not block the test thread's
    // calls.
    return g_state.inner->VelAdapterGetUsbRequest(handle, record, size);
}
std::int32_t ProbeRegister(std::int32_t handle, void* record, std::uint32_t size)
{
    return g_state.inner->SysDriverHwRegisterSet(handle, record, size);
}
std::int32_t ProbeClose()
{
    g_state.closes.fetch_add(1);
    return g_state.inner->VelClose();
}
}

constexpr DriverApi kProbeApi{ProbeOpen, ProbeCount, ProbeHandle, ProbeRequest, ProbeRegister, ProbeClose};

} // namespace

DriverProbe::DriverProbe()
{
    g_state.inner = GetDriverApi();
    g_state.closes = 0;
    g_state.requests = 0;
    {
        std::lock_guard lock(g_state.mutex);
        g_state.armedAt = 0;
        g_state.matched = 0;
        g_state.holding = false;
        g_state.open = false;
    }
    // Installed only after inner is set, so no wrapper runs with a null inner table.
    SetDriverApi(&kProbeApi);
}

DriverProbe::~DriverProbe()
{
    // Releases first, so a held worker is not left waiting when the probe goes away.
    Release();
    SetDriverApi(g_state.inner);
}

void DriverProbe::Arm(Match match, std::uint64_t nth, Action action)
{
    std::lock_guard lock(g_state.mutex);
    g_state.match = match;
    g_state.action = action;
    g_state.armedAt = nth;
    g_state.matched = 0;
    // A request held now stays released.
    if (action == Action::Hold && !g_state.holding)
        g_state.open = false;
}

bool DriverProbe::Holding() const
{
    std::lock_guard lock(g_state.mutex);
    return g_state.holding;
}

void DriverProbe::Release()
{
    std::lock_guard lock(g_state.mutex);
    g_state.open = true;
    g_state.released.notify_all();
}

int DriverProbe::CloseCount() const
{
    return g_state.closes.load();
}

std::uint64_t DriverProbe::RequestCount() const
{
    return g_state.requests.load();
}
