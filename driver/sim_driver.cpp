#include "driver/sim_driver.h"

#include "device/flash_layout.h"

#include <atomic>

namespace sim {

namespace {
constexpr std::int32_t kFailed = -1;
constexpr std::int32_t kBadHandle = 3;
} // namespace

std::int32_t SimDriver::Open(void* block)
{
    if (!block)
        return kFailed;
    m_open = true;
    return 0;
}

std::int32_t SimDriver::GetNumAvailAdapters(std::uint32_t* count)
{
    if (!m_open || !count)
        return kFailed;
    *count = m_config.adapters;
    return 0;
}

std::int32_t SimDriver::AdapterGetHandle(std::int32_t index, std::int32_t* handle)
{
    if (!m_open || !handle || index < 0 || static_cast<std::uint32_t>(index) >= m_config.adapters || index != 0)
        return kFailed;
    if (!m_adapter) {
        FlashFileStatus status = FlashFileStatus::Failed;
        m_adapter = SimAdapter::Open(m_config, m_clock, status, m_error);
        if (!m_adapter)
            return status == FlashFileStatus::Busy ? kDriverResultBusy : kFailed;
    }
    *handle = kSimAdapterHandle;
    return 0;
}

std::int32_t SimDriver::AdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    if (!m_adapter || handle != kSimAdapterHandle)
        return kBadHandle;
    return m_adapter->UsbRequest(record, size);
}

std::int32_t SimDriver::HwRegisterSet(std::int32_t handle, void* record, std::uint32_t size)
{
    if (!m_adapter || handle != kSimAdapterHandle)
        return kBadHandle;
    return m_adapter->RegisterSet(record, size);
}

std::int32_t SimDriver::Close()
{
    m_adapter.reset(); // unmaps the flash and drops the lock
    m_open = false;
    return 0;
}

namespace {

std::atomic<SimDriver*> g_inProcess{nullptr};

SimDriver& Current()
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

constexpr DriverApi kInProcessApi{InProcessOpen,    InProcessCount,    InProcessHandle,
                                  InProcessRequest, InProcessRegister, InProcessClose};

} // namespace

const DriverApi& InProcessDriverApi(SimDriver* driver)
{
    g_inProcess.store(driver, std::memory_order_release);
    return kInProcessApi;
}

} // namespace sim
