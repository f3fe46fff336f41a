#pragma once
// The driver library's state over one simulated adapter: what the six entry points do.
#include "driver/sim_adapter.h"
#include "driver/sim_clock.h"
#include "driver/sim_config.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

inline constexpr std::int32_t kSimAdapterHandle = 0x5A01;

class SimDriver {
public:
    SimDriver(SimConfig config, SimClock& clock) : m_config(std::move(config)), m_clock(clock) {}

    std::int32_t Open(void* block);
    std::int32_t GetNumAvailAdapters(std::uint32_t* count);
    std::int32_t AdapterGetHandle(std::int32_t index, std::int32_t* handle);
    std::int32_t AdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size);
    std::int32_t HwRegisterSet(std::int32_t handle, void* record, std::uint32_t size);
    std::int32_t Close();

    // The opened adapter, or null. For tests.
    SimAdapter* Adapter() { return m_adapter.get(); }
    const std::string& LastError() const { return m_error; }
    SimConfig& Config() { return m_config; }

private:
    SimConfig m_config;
    SimClock& m_clock;
    bool m_open = false;
    std::unique_ptr<SimAdapter> m_adapter;
    std::string m_error;
};

} // namespace sim
