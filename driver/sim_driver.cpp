#include "driver/sim_driver.h"

#include "driver/sim_constants.h"

namespace sim {

std::int32_t SimDriver::Open(void* block)
{
    if (!block)
        return kResultFailed;
    m_open = true;
    return 0;
}

std::int32_t SimDriver::GetNumAvailAdapters(std::uint32_t* count)
{
    if (!m_open || !count)
        return kResultFailed;
    *count = m_config.adapters;
    return 0;
}

std::int32_t SimDriver::AdapterGetHandle(std::int32_t index, std::int32_t* handle)
{
    if (!m_open || !handle || index < 0 || static_cast<std::uint32_t>(index) >= m_config.adapters || index != 0)
        return kResultFailed;
    if (!m_adapter) {
        FlashFileStatus status = FlashFileStatus::Failed;
        m_adapter = SimAdapter::Open(m_config, m_clock, status, m_error);
        if (!m_adapter)
            return status == FlashFileStatus::Busy ? kResultBusy : kResultFailed;
    }
    *handle = kSimAdapterHandle;
    return 0;
}

std::int32_t SimDriver::AdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    if (!m_adapter || handle != kSimAdapterHandle)
        return kResultBadHandle;
    return m_adapter->UsbRequest(record, size);
}

std::int32_t SimDriver::HwRegisterSet(std::int32_t handle, void* record, std::uint32_t size)
{
    if (!m_adapter || handle != kSimAdapterHandle)
        return kResultBadHandle;
    return m_adapter->RegisterSet(record, size);
}

std::int32_t SimDriver::Close()
{
    m_adapter.reset(); // unmaps the flash and drops the lock
    m_open = false;
    return 0;
}

} // namespace sim
