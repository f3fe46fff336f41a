// libVelDll.so: the driver library's C interface, answered by the simulated adapters, or, with
// VELFLASH_SIM_REPLAY=FILE, by a call record replayed. Configured by the VELFLASH_SIM_*
// environment variables when VelOpen is called.
#include "driver/vel_dll.h"

#include "driver/replay_driver.h"
#include "driver/sim_clock.h"
#include "driver/sim_constants.h"
#include "driver/sim_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace {

void Complain(const std::string& message)
{
    if (!message.empty())
        std::fprintf(stderr, "libVelDll: %s\n", message.c_str());
}

// A replay lasts as long as the process: a host may close and open the library again, and the
// record goes on. At the end it says whether the host left calls of the record unmade.
struct Replay {
    std::unique_ptr<sim::ReplayDriver> driver;
    ~Replay()
    {
        if (driver)
            driver->Finish();
    }
};

// While a replay holds the adapter, its record file is locked: another program replaying the same
// record is refused as busy, as the simulator refuses a second program its adapter.
class ReplayHold {
public:
    ~ReplayHold() { Release(); }
    // False when another process holds the record.
    [[nodiscard]] bool Take(const char* path)
    {
        if (m_fd >= 0)
            return true;
        m_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0 && flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        const bool busy = m_fd >= 0 && errno == EWOULDBLOCK;
        Release();
        return !busy;
    }
    void Release()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

std::mutex g_mutex;
ReplayHold g_replayHold;
std::unique_ptr<sim::SimDriver> g_driver;
// Which adapters lost their power in the runs so far: a run after a cut can be cut again.
std::map<std::uint32_t, std::uint32_t> g_powerCuts;
Replay g_replay;

// The replay named by VELFLASH_SIM_REPLAY, loaded at the first VelOpen; null when none is asked
// for. False when the record cannot be loaded.
[[nodiscard]] bool StartReplay()
{
    if (g_replay.driver)
        return true;
    const char* path = std::getenv("VELFLASH_SIM_REPLAY");
    if (!path || !*path)
        return true;
    sim::ReplayRecord record;
    std::string error;
    if (!sim::ReplayRecord::Load(path, record, error)) {
        Complain(error);
        return false;
    }
    g_replay.driver = std::make_unique<sim::ReplayDriver>(std::move(record), path, Complain);
    return true;
}

} // namespace

// C linkage on each definition too, so that one that strays from its declaration in the header is
// an error rather than a C++ overload that is never exported.
#define VEL_EXPORT extern "C" __attribute__((visibility("default")))

VEL_EXPORT int32_t VelOpen(void* block)
{
    std::lock_guard lock(g_mutex);
    if (!StartReplay())
        return sim::kResultFailed;
    if (g_replay.driver) {
        g_replayHold.Release();
        return g_replay.driver->Open(block);
    }
    sim::SimConfig config;
    std::string error;
    if (!sim::SimConfig::FromEnvironment(config, error)) {
        Complain(error);
        return sim::kResultFailed;
    }
    if (g_driver) {
        g_driver->Close();
        g_powerCuts = g_driver->PowerCuts();
    }
    g_driver = std::make_unique<sim::SimDriver>(config, sim::SteadySimClock());
    g_driver->TakePowerCuts(g_powerCuts);
    return g_driver->Open(block);
}

VEL_EXPORT int32_t VelGetNumAvailAdapters(uint32_t* count)
{
    std::lock_guard lock(g_mutex);
    if (g_replay.driver)
        return g_replay.driver->GetNumAvailAdapters(count);
    return g_driver ? g_driver->GetNumAvailAdapters(count) : sim::kResultFailed;
}

VEL_EXPORT int32_t VelAdapterGetHandle(int32_t index, int32_t* handle)
{
    std::lock_guard lock(g_mutex);
    if (g_replay.driver) {
        // The hold is taken before the record is asked: a refused second program leaves it alone.
        if (!g_replayHold.Take(std::getenv("VELFLASH_SIM_REPLAY"))) {
            // A second program is told what the recorded session's second program was told.
            std::int32_t result = sim::kResultBusy;
            std::int32_t recorded = -1;
            if (!g_replay.driver->SecondProgram(&result, &recorded))
                return sim::kResultBusy;
            if (recorded != -1)
                *handle = recorded;
            return result;
        }
        return g_replay.driver->AdapterGetHandle(index, handle);
    }
    if (!g_driver)
        return sim::kResultFailed;
    const std::int32_t result = g_driver->AdapterGetHandle(index, handle);
    // A busy adapter is told by its result; the program words that itself.
    if (result != sim::kResultOk && result != sim::kResultBusy)
        Complain(g_driver->LastError());
    return result;
}

VEL_EXPORT int32_t VelAdapterGetUsbRequest(int32_t handle, void* record, uint32_t size)
{
    std::lock_guard lock(g_mutex);
    if (g_replay.driver)
        return g_replay.driver->AdapterGetUsbRequest(handle, record, size);
    return g_driver ? g_driver->AdapterGetUsbRequest(handle, record, size) : sim::kResultFailed;
}

VEL_EXPORT int32_t SysDriverHwRegisterSet(int32_t handle, void* record, uint32_t size)
{
    std::lock_guard lock(g_mutex);
    if (g_replay.driver)
        return g_replay.driver->HwRegisterSet(handle, record, size);
    return g_driver ? g_driver->HwRegisterSet(handle, record, size) : sim::kResultFailed;
}

VEL_EXPORT int32_t VelClose(void)
{
    std::lock_guard lock(g_mutex);
    if (g_replay.driver) {
        g_replayHold.Release();
        return g_replay.driver->Close();
    }
    if (g_driver) {
        g_driver->Close();
        g_powerCuts = g_driver->PowerCuts();
    }
    g_driver.reset();
    return sim::kResultOk;
}

VEL_EXPORT const char* VelflashSimulatorInfo(void)
{
    return sim::kSimulatorInfo;
}
