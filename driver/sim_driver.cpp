/*
 * Implements the library entry points over adapters that are opened lazily and kept by index. Open
 * must succeed before adapters can be counted or handed out. A handle is turned back into an index
 * by subtracting kSimAdapterHandle. Close counts the power cuts for each index, so that reopening
 * that index arms the second cut or none.
 */
#include "driver/sim_driver.h"

#include "driver/sim_constants.h"

namespace sim {

std::int32_t SimDriver::Open(void* block)
{
    if (!block)
        return kResultFailed;
    m_open = true;
    return kResultOk;
}

std::int32_t SimDriver::GetNumAvailAdapters(std::uint32_t* count)
{
    if (!m_open || !count)
        return kResultFailed;
    *count = m_config.adapters;
    return kResultOk;
}

std::int32_t SimDriver::AdapterGetHandle(std::int32_t index, std::int32_t* handle)
{
    m_error.clear(); // an earlier failure's message is not this one's
    if (!m_open || !handle || index < 0)
        return kResultFailed;
    const auto i = static_cast<std::uint32_t>(index);
    if (i >= m_config.adapters || i >= kMaxAdapters)
        return kResultFailed;
    auto& adapter = m_adapters[i];
    if (!adapter) {
        FlashFileStatus status = FlashFileStatus::Failed;
        // The run after a cut has its own cut; the one after that keeps its power.
        SimConfig config = m_config;
        const auto cuts = m_powerCuts.find(i);
        if (cuts != m_powerCuts.end())
            config.powerCutCall = cuts->second == 1 ? m_config.powerCutAgainCall : 0;
        adapter = SimAdapter::Open(config, m_config.FlashPathOf(i), m_clock, status, m_error);
        if (!adapter) {
            // The lookup above inserted an empty entry, which is removed so that later lookups
            // miss and the next call tries again.
            m_adapters.erase(i);
            return status == FlashFileStatus::Busy ? kResultBusy : kResultFailed;
        }
    }
    *handle = kSimAdapterHandle + index;
    return kResultOk;
}

SimAdapter* SimDriver::ByHandle(std::int32_t handle)
{
    // Handles below the base are rejected here; handles above the range simply miss in the map.
    if (handle < kSimAdapterHandle)
        return nullptr;
    return Adapter(static_cast<std::uint32_t>(handle - kSimAdapterHandle));
}

SimAdapter* SimDriver::Adapter(std::uint32_t index)
{
    const auto found = m_adapters.find(index);
    return found == m_adapters.end() ? nullptr : found->second.get();
}

std::int32_t SimDriver::AdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    SimAdapter* adapter = ByHandle(handle);
    return adapter ? adapter->UsbRequest(record, size) : kResultBadHandle;
}

std::int32_t SimDriver::HwRegisterSet(std::int32_t handle, void* record, std::uint32_t size)
{
    SimAdapter* adapter = ByHandle(handle);
    return adapter ? adapter->RegisterSet(record, size) : kResultBadHandle;
}

std::int32_t SimDriver::Close()
{
    // Cuts are counted before the adapters are destroyed, while PowerFailed can still be read.
    for (const auto& [index, adapter] : m_adapters)
        if (adapter->PowerFailed())
            ++m_powerCuts[index];
    m_adapters.clear(); // unmaps the flash files and drops their locks
    m_open = false;
    return kResultOk;
}

} // namespace sim
