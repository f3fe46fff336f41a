/*
 * Builds the simulated adapters' settings from environment variables, over the values the caller's
 * SimConfig already holds. Each variable is parsed strictly; the first bad one stops parsing with
 * a message. Range checks follow, and then the derived fields are written back. It also resolves
 * where each adapter's flash file lives, falling back from explicit settings to the XDG state
 * folder.
 */
#include "driver/sim_config.h"

#include <charconv>
#include <cstdlib>

namespace sim {

namespace {

constexpr std::uint32_t kMaxEraseMs = 60000;

// An unset variable and an empty one both give "", which every parser treats as "keep the current
// value".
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
    // The whole text must be one number that fits T: "12x", "+5" and a value too large for T all
    // fail.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end) {
        error = std::string(name) + "=" + text + " is not a valid number";
        return false;
    }
    // `out` is written only on success, so a failure leaves the field as it was.
    out = value;
    return true;
}

// The whole text is one number in the base.
template <typename T>
bool WholeNumber(const std::string& text, T& out, int base)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// "N" or "N:MASK" (MASK in hex): a count from 1 and an optional byte mask.
[[nodiscard]] bool ParseCountAndMask(const char* name, std::uint64_t& count, std::uint8_t& mask, std::string& error)
{
    const std::string text = Variable(name);
    if (text.empty())
        return true;
    const std::size_t colon = text.find(':');
    const std::string countText = text.substr(0, colon);
    const std::string maskText = colon == std::string::npos ? "" : text.substr(colon + 1);
    std::uint64_t n = 0;
    // Starting from the current mask means a bare "N" keeps it. The mask is parsed as unsigned so
    // that "3:1FF" can be caught by the check below instead of overflowing; "5:0F" gives count 5
    // and mask 0x0F.
    unsigned m = mask;
    if (!WholeNumber(countText, n, 10) || (colon != std::string::npos && (!WholeNumber(maskText, m, 16) || m > 0xFF))) {
        error = std::string(name) + "=" + text + " is not N or N:MASK (MASK two hex digits)";
        return false;
    }
    count = n;
    mask = static_cast<std::uint8_t>(m);
    return true;
}

// "OFFSET:BIT:VALUE": a flash offset in hex, a bit 0-7 and 0 or 1.
[[nodiscard]] bool ParseStuckBit(SimConfig& config, std::string& error)
{
    const char* name = "VELFLASH_SIM_STUCK_BIT";
    const std::string text = Variable(name);
    if (text.empty())
        return true;
    unsigned offset = 0, bit = 0, value = 0;
    const std::size_t first = text.find(':');
    // The second colon is searched only past the first. "1A0:3:1" gives offset 0x1A0, bit 3 and
    // value 1. In "1:2:3:4" the last part "3:4" fails WholeNumber.
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || !WholeNumber(text.substr(0, first), offset, 16)
        || !WholeNumber(text.substr(first + 1, second - first - 1), bit, 10)
        || !WholeNumber(text.substr(second + 1), value, 10) || offset >= kFlashBytes || bit > 7 || value > 1) {
        error = std::string(name) + "=" + text + " is not OFFSET:BIT:VALUE (a flash offset in hex, a bit 0-7, 0 or 1)";
        return false;
    }
    // The stuck bit is enabled only once all three parts have passed.
    config.stuck = true;
    config.stuckOffset = offset;
    config.stuckBit = static_cast<std::uint8_t>(bit);
    config.stuckValue = value == 1;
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
    // The explicit path replaces only adapter 0's file; the others still use the folder, e.g.
    // adapter 2 gets <dir>/adapter2.flash.
    if (index == 0 && !flashPath.empty())
        return flashPath;
    return (flashDir.empty() ? DefaultFlashDir() : flashDir) + "/adapter" + std::to_string(index) + ".flash";
}

bool SimConfig::FromEnvironment(SimConfig& config, std::string& error)
{
    // Erase time is handled in whole milliseconds, so 18000 µs becomes 18. It is written back as
    // eraseMs * 1000, which drops any leftover microseconds.
    std::uint32_t eraseMs = config.eraseMicros / 1000;
    // The two ID bytes are combined into one value, e.g. 0xBF and 0xD5 give 0xBFD5, so
    // VELFLASH_SIM_ID overrides both at once.
    std::uint32_t id = (std::uint32_t{config.manufacturerId} << 8) | config.deviceId;
    // The parse stops at the first bad variable, and the fields already parsed stay changed.
    if (!ParseNumber("VELFLASH_SIM_ADAPTERS", config.adapters, 10, error)
        || !ParseNumber("VELFLASH_SIM_ID", id, 16, error) || !ParseNumber("VELFLASH_SIM_ERASE_MS", eraseMs, 10, error)
        || !ParseNumber("VELFLASH_SIM_LATENCY_US", config.latencyMicros, 10, error)
        || !ParseNumber("VELFLASH_SIM_REFUSE", config.refuseCall, 10, error)
        || !ParseNumber("VELFLASH_SIM_POWERCUT", config.powerCutCall, 10, error)
        || !ParseNumber("VELFLASH_SIM_POWERCUT_AGAIN", config.powerCutAgainCall, 10, error)
        || !ParseCountAndMask("VELFLASH_SIM_LYING_PROGRAM", config.lieProgram, config.lieMask, error)
        || !ParseCountAndMask("VELFLASH_SIM_READ_ERROR", config.readErrorCall, config.readErrorMask, error)
        || !ParseStuckBit(config, error) || !ParseNumber("VELFLASH_SIM_SEED", config.seed, 10, error))
        return false;
    // This is checked whether or not the variable is set, so a caller-supplied mask of 0 also
    // fails.
    if (config.readErrorMask == 0) {
        error = "VELFLASH_SIM_READ_ERROR's MASK must change at least one bit";
        return false;
    }
    // The ID is parsed as 32 bits so that too many hex digits can be caught here.
    if (id > 0xFFFF) {
        error = "VELFLASH_SIM_ID takes two hex bytes, e.g. BFD5";
        return false;
    }
    // The 60000 ms cap also keeps eraseMs * 1000 (at most 60,000,000) within 32 bits.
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
    // No variable sets the moment, so every run from the environment cuts power during the call.
    config.powerCutMoment = CutMoment::During;
    config.flashDir = Variable("VELFLASH_SIM_DIR");
    if (config.flashDir.empty())
        config.flashDir = DefaultFlashDir();
    // This replaces any flashPath the caller set; it is empty when the variable is unset.
    config.flashPath = Variable("VELFLASH_SIM_FLASH");
    return true;
}

} // namespace sim
