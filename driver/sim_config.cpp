#include "driver/sim_config.h"

#include <charconv>
#include <cstdlib>

namespace sim {

namespace {

constexpr std::uint32_t kMaxEraseMs = 60000;

std::string Variable(const char* name)
{
    const char* text = std::getenv(name);
    return text ? text : "";
}

template <typename T>
bool ParseNumber(const char* name, T& out, int base, std::string& error)
{
    const std::string text = Variable(name);
    if (text.empty())
        return true;
    const char* end = text.data() + text.size();
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end) {
        error = std::string(name) + "=" + text + " is not a valid number";
        return false;
    }
    out = value;
    return true;
}

} // namespace

std::string DefaultFlashDir()
{
    std::string base = Variable("XDG_STATE_HOME");
    if (base.empty()) {
        const std::string home = Variable("HOME");
        base = home.empty() ? "." : home + "/.local/state";
    }
    return base + "/velflash";
}

std::string SimConfig::FlashPathOf(std::uint32_t index) const
{
    if (index == 0 && !flashPath.empty())
        return flashPath;
    return (flashDir.empty() ? DefaultFlashDir() : flashDir) + "/adapter" + std::to_string(index) + ".flash";
}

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
    if (id > 0xFFFF) {
        error = "VELFLASH_SIM_ID takes two hex bytes, e.g. BFD5";
        return false;
    }
    if (eraseMs > kMaxEraseMs) {
        error = "VELFLASH_SIM_ERASE_MS must be at most " + std::to_string(kMaxEraseMs);
        return false;
    }
    if (config.adapters > kMaxAdapters) {
        error = "VELFLASH_SIM_ADAPTERS must be at most " + std::to_string(kMaxAdapters);
        return false;
    }
    config.manufacturerId = static_cast<std::uint8_t>(id >> 8);
    config.deviceId = static_cast<std::uint8_t>(id);
    config.eraseMicros = eraseMs * 1000;
    config.powerCutMoment = CutMoment::During;
    config.flashDir = Variable("VELFLASH_SIM_DIR");
    if (config.flashDir.empty())
        config.flashDir = DefaultFlashDir();
    config.flashPath = Variable("VELFLASH_SIM_FLASH");
    return true;
}

} // namespace sim
