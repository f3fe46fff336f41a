#include "driver/sim_config.h"

#include "driver/sim_flash_file.h"

#include <charconv>
#include <cstdlib>

namespace sim {

namespace {

template <typename T>
bool ParseNumber(const char* name, T& out, int base, std::string& error)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return true;
    const char* end = text + std::char_traits<char>::length(text);
    T value{};
    const auto [ptr, ec] = std::from_chars(text, end, value, base);
    if (ec != std::errc() || ptr != end) {
        error = std::string(name) + "=" + text + " is not a valid number";
        return false;
    }
    out = value;
    return true;
}

} // namespace

bool SimConfig::FromEnvironment(SimConfig& config, std::string& error)
{
    std::uint32_t eraseMs = config.eraseMicros / 1000;
    std::uint32_t id = (std::uint32_t{config.manufacturerId} << 8) | config.deviceId;
    if (!ParseNumber("VELFLASH_SIM_ADAPTERS", config.adapters, 10, error)
        || !ParseNumber("VELFLASH_SIM_ID", id, 16, error) || !ParseNumber("VELFLASH_SIM_ERASE_MS", eraseMs, 10, error)
        || !ParseNumber("VELFLASH_SIM_LATENCY_US", config.latencyMicros, 10, error)
        || !ParseNumber("VELFLASH_SIM_REFUSE", config.refuseCall, 10, error)
        || !ParseNumber("VELFLASH_SIM_POWERCUT", config.powerCutCall, 10, error)
        || !ParseNumber("VELFLASH_SIM_SEED", config.seed, 10, error))
        return false;
    if (id > 0xFFFF || eraseMs > 60000) {
        error = id > 0xFFFF ? "VELFLASH_SIM_ID takes two hex bytes, e.g. BFD5"
                            : "VELFLASH_SIM_ERASE_MS must be at most 60000";
        return false;
    }
    config.manufacturerId = static_cast<std::uint8_t>(id >> 8);
    config.deviceId = static_cast<std::uint8_t>(id);
    config.eraseMicros = eraseMs * 1000;
    config.powerCutMoment = CutMoment::During;
    const char* path = std::getenv("VELFLASH_SIM_FLASH");
    config.flashPath = path && *path ? path : DefaultFlashPath();
    return true;
}

} // namespace sim
