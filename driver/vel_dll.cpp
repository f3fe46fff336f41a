// libVelDll.so: the driver library's C interface, answered by the simulated adapters.
// Configured by the VELFLASH_SIM_* environment variables when VelOpen is called.
#include "driver/vel_dll.h"

#include "driver/sim_clock.h"
#include "driver/sim_constants.h"
#include "driver/sim_driver.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

std::mutex g_mutex;
std::unique_ptr<sim::SimDriver> g_driver;

void Complain(const std::string& message)
{
    if (!message.empty())
        std::fprintf(stderr, "libVelDll: %s\n", message.c_str());
}

} // namespace

// C linkage on each definition too, so that one that strays from its declaration in the header is
// an error rather than a C++ overload that is never exported.
#define VEL_EXPORT extern "C" __attribute__((visibility("default")))

VEL_EXPORT int32_t VelOpen(void* block)
{
    std::lock_guard lock(g_mutex);
    sim::SimConfig config;
    std::string error;
    if (!sim::SimConfig::FromEnvironment(config, error)) {
        Complain(error);
        return sim::kResultFailed;
    }
    g_driver = std::make_unique<sim::SimDriver>(config, sim::SteadySimClock());
    return g_driver->Open(block);
}

VEL_EXPORT int32_t VelGetNumAvailAdapters(uint32_t* count)
{
    std::lock_guard lock(g_mutex);
    return g_driver ? g_driver->GetNumAvailAdapters(count) : sim::kResultFailed;
}

VEL_EXPORT int32_t VelAdapterGetHandle(int32_t index, int32_t* handle)
{
    std::lock_guard lock(g_mutex);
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
    return g_driver ? g_driver->AdapterGetUsbRequest(handle, record, size) : sim::kResultFailed;
}

VEL_EXPORT int32_t SysDriverHwRegisterSet(int32_t handle, void* record, uint32_t size)
{
    std::lock_guard lock(g_mutex);
    return g_driver ? g_driver->HwRegisterSet(handle, record, size) : sim::kResultFailed;
}

VEL_EXPORT int32_t VelClose(void)
{
    std::lock_guard lock(g_mutex);
    if (g_driver)
        g_driver->Close();
    g_driver.reset();
    return sim::kResultOk;
}
