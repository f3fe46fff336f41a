#pragma once
// How the simulated adapter behaves: read from the environment by the driver library, set
// directly by in-process tests.
#include <cstdint>
#include <string>

namespace sim {

// When power fails relative to the call it is cut at.
enum class CutMoment { Before, During, After };

struct SimConfig {
    std::uint32_t adapters = 1;
    std::uint8_t manufacturerId = 0xBF;
    std::uint8_t deviceId = 0xD5;
    std::uint32_t eraseMicros = 18000;
    std::uint32_t latencyMicros = 0;
    std::uint64_t refuseCall = 0;   // 1-based index of the call to refuse; 0 = none
    std::uint64_t powerCutCall = 0; // 1-based index of the call power fails at; 0 = never
    CutMoment powerCutMoment = CutMoment::During;
    std::uint64_t seed = 0x5EED5EEDull;
    std::string flashPath; // empty: the default path
    bool trace = false;    // keep a record of every call

    // VELFLASH_SIM_FLASH, _ADAPTERS, _ID, _ERASE_MS, _LATENCY_US, _REFUSE, _POWERCUT, _SEED.
    // False with a message when a variable holds something that is not a valid value.
    static bool FromEnvironment(SimConfig& config, std::string& error);
};

} // namespace sim
