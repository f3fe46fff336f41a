#pragma once
// The driver library's state over the simulated adapters: what the six entry points do.
#include "driver/sim_adapter.h"
#include "driver/sim_clock.h"
#include "driver/sim_config.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace sim {

// Adapter 0's handle; adapter i has kSimAdapterHandle + i.
inline constexpr std::int32_t kSimAdapterHandle = 0x5A01;

class SimDriver {
public:
    SimDriver(SimConfig config, SimClock& clock) : m_config(std::move(config)), m_clock(clock) {}

    std::int32_t Open(void* block);
    std::int32_t GetNumAvailAdapters(std::uint32_t* count);
    // Opens adapter `index` for this process (locking its flash file) unless it is open already.
    std::int32_t AdapterGetHandle(std::int32_t index, std::int32_t* handle);
    std::int32_t AdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size);
    std::int32_t HwRegisterSet(std::int32_t handle, void* record, std::uint32_t size);
    // Closes every open adapter.
    std::int32_t Close();

    // Adapter `index` when it is open, else null. For tests.
    SimAdapter* Adapter(std::uint32_t index = 0);
    const std::string& LastError() const { return m_error; }
    SimConfig& Config() { return m_config; }
    // How often each adapter's power was cut in its runs so far, by index; a new driver takes
    // it over from the one it replaces, so that the run after a cut can be cut again.
    const std::map<std::uint32_t, std::uint32_t>& PowerCuts() const { return m_powerCuts; }
    void TakePowerCuts(std::map<std::uint32_t, std::uint32_t> cuts) { m_powerCuts = std::move(cuts); }

private:
    SimAdapter* ByHandle(std::int32_t handle);

    SimConfig m_config;
    SimClock& m_clock;
    bool m_open = false;
    std::map<std::uint32_t, std::unique_ptr<SimAdapter>> m_adapters; // by index
    std::map<std::uint32_t, std::uint32_t> m_powerCuts;              // by index
    std::string m_error;
};

} // namespace sim
