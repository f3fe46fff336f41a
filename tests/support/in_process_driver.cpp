/*
 * Routes a DriverApi table to one SimDriver held in a process-wide atomic pointer, so tests drive
 * the simulator without loading a library. InProcessDriverApi must store a driver before any entry
 * is called, because each entry dereferences it unchecked.
 */
#include "tests/support/in_process_driver.h"

#include <atomic>

namespace {

// The release store pairs with the acquire load in Current, so a thread calling an entry sees the
// driver that was set.
std::atomic<sim::SimDriver*> g_inProcess{nullptr};

sim::SimDriver& Current()
{
    return *g_inProcess.load(std::memory_order_acquire);
}

extern "C" {
std::int32_t InProcessOpen(void* block)
{
    return Current().Open(block);
}
std::int32_t InProcessCount(std::uint32_t* count)
{
    return Current().GetNumAvailAdapters(count);
}
std::int32_t InProcessHandle(std::int32_t index, std::int32_t* handle)
{
    return Current().AdapterGetHandle(index, handle);
}
std::int32_t InProcessRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    return Current().AdapterGetUsbRequest(handle, record, size);
}
std::int32_t InProcessRegister(std::int32_t handle, void* record, std::uint32_t size)
{
    return Current().HwRegisterSet(handle, record, size);
}
std::int32_t InProcessClose()
{
    return Current().Close();
}
}

// Entries are listed in the order of DriverApi's fields.
constexpr DriverApi kInProcessApi{InProcessOpen,    InProcessCount,    InProcessHandle,
                                  InProcessRequest, InProcessRegister, InProcessClose};

} // namespace

const DriverApi& InProcessDriverApi(sim::SimDriver* driver)
{
    g_inProcess.store(driver, std::memory_order_release);
    return kInProcessApi;
}
