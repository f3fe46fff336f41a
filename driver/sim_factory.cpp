#include "driver/sim_factory.h"

#include "driver/sim_constants.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sim {

namespace {

// An image as the adapter's boot code finds it in flash: a 6-byte head (magic, two zero bytes,
// the body's length little-endian), the body, and the 16-bit sum of head and body, high byte
// first. The body is code-like fill followed by the two text tags.
constexpr std::uint8_t kMagic0 = 0xD7;
constexpr std::uint8_t kMagic1 = 0xE7;
constexpr std::uint32_t kHeadBytes = 6;
constexpr const char* kBuiltTag = "Application Built ";
constexpr const char* kVersionTag = "Application Version ";
constexpr const char* kLoaderMark = "D7loader";
constexpr const char* kTagSeparator = "\n\r";

constexpr std::uint32_t kLoaderAt = 0x0000;
constexpr std::uint32_t kFirmwareAt = 0x8000;

struct FactoryImage {
    const char* version;
    const char* built;
    bool loader;
    std::uint32_t bodyBytes;
    std::uint32_t fillSeed;
};

constexpr FactoryImage kFactoryLoader{"2.0", "2025-06-02 09:30", true, 6000, 7};
constexpr FactoryImage kFactoryFirmware{"1.0", "2025-06-02 09:41", false, 12000, 11};

std::vector<std::uint8_t> ImageBytes(const FactoryImage& spec)
{
    std::string tags = std::string(kBuiltTag) + spec.built + kTagSeparator + kVersionTag
                       + (spec.loader ? kLoaderMark : "") + spec.version;
    tags.push_back('\0');
    const std::uint32_t body = std::max<std::uint32_t>(spec.bodyBytes, static_cast<std::uint32_t>(tags.size()));

    std::vector<std::uint8_t> bytes(kHeadBytes + body);
    bytes[0] = kMagic0;
    bytes[1] = kMagic1;
    bytes[4] = static_cast<std::uint8_t>(body);
    bytes[5] = static_cast<std::uint8_t>(body >> 8);
    std::uint32_t state = spec.fillSeed * 2654435761u + 1;
    const std::size_t fill = body - tags.size();
    for (std::size_t i = 0; i < fill; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[kHeadBytes + i] = static_cast<std::uint8_t>(state >> 24);
    }
    std::copy(tags.begin(), tags.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kHeadBytes + fill));

    std::uint16_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum = static_cast<std::uint16_t>(sum + b);
    bytes.push_back(static_cast<std::uint8_t>(sum >> 8));
    bytes.push_back(static_cast<std::uint8_t>(sum));
    return bytes;
}

} // namespace

void WriteFactoryContent(std::uint8_t* cells)
{
    std::memset(cells, kErasedByte, kFlashBytes);
    const auto loader = ImageBytes(kFactoryLoader);
    const auto firmware = ImageBytes(kFactoryFirmware);
    std::copy(loader.begin(), loader.end(), cells + kLoaderAt);
    std::copy(firmware.begin(), firmware.end(), cells + kFirmwareAt);
}

} // namespace sim
