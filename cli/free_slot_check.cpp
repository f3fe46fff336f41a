// The one check that writes: a pattern into the slot that holds no current image, and the slot
// erased again. The pattern's first byte is programmed last and erased first, and it never
// begins an image, so a cut at any call leaves the loader and the current image as they were.
#include "cli/driver_check_steps.h"

#include "cli/flash_report.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "device/raw_request.h"
#include "image/image_layout.h"

#include <algorithm>
#include <array>

namespace {

// The pattern covers this much at the slot's beginning and at its end: both of the slot's edge
// sectors are erased, programmed, read back and erased again.
constexpr std::uint32_t kPatternBytes = 256;
constexpr std::uint32_t kSlotBytes = kPageSize;
// Bit 7 clear: no pattern byte reads as erased or as an image's first byte.
constexpr std::uint8_t kPatternMask = 0x7F;
constexpr std::uint32_t kPatternStep = 37;
constexpr std::uint32_t kPatternStart = 11;
static_assert((kImageMagic0 & ~kPatternMask) != 0, "the pattern must never begin an image");

struct Region {
    std::uint32_t offset; // of the pattern in flash
    std::uint32_t sector; // the sector that holds it
};

std::vector<std::uint8_t> Pattern()
{
    std::vector<std::uint8_t> pattern(kPatternBytes);
    for (std::uint32_t i = 0; i < kPatternBytes; ++i)
        pattern[i] = static_cast<std::uint8_t>((i * kPatternStep + kPatternStart) & kPatternMask);
    return pattern;
}

// Empty when the region reads as expected (erased when expected is null).
std::string ReadMismatch(const Region& region, const std::vector<std::uint8_t>* expected, const char* when)
{
    std::vector<std::uint8_t> bytes(kPatternBytes, 0);
    const std::string where = std::to_string(kPatternBytes) + " bytes at " + OffsetText(region.offset);
    if (!FlashRead(region.offset, bytes.data(), kPatternBytes))
        return "reading " + where + " " + when + " was refused";
    const bool match = expected
                           ? bytes == *expected
                           : std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == kErasedByte; });
    if (match)
        return {};
    return where + " " + when + " read " + BytesText(bytes.data(), 16) + "... where "
           + (expected ? BytesText(expected->data(), 16) + "..." : std::string("erased bytes")) + " were expected";
}

std::string Erase(const std::array<Region, 2>& regions, const char* when)
{
    for (const Region& region : regions)
        if (!FlashEraseSector(region.sector))
            return "the erase of the sector at " + OffsetText(region.sector) + " " + when
                   + " did not leave its first byte erased";
    for (const Region& region : regions)
        if (std::string mismatch = ReadMismatch(region, nullptr, when); !mismatch.empty())
            return mismatch;
    return {};
}

// Programs the pattern: the region at the slot's end, then the slot's first region from its second
// byte, then its first byte.
std::string Program(const std::array<Region, 2>& regions, const std::vector<std::uint8_t>& pattern)
{
    if (!FlashWrite(regions[1].offset, pattern.data(), kPatternBytes)
        || !FlashWrite(regions[0].offset + 1, pattern.data() + 1, kPatternBytes - 1)
        || !FlashWrite(regions[0].offset, pattern.data(), 1))
        return "a program request was refused";
    for (const Region& region : regions)
        if (std::string mismatch = ReadMismatch(region, &pattern, "after programming"); !mismatch.empty())
            return mismatch;
    return {};
}

// The slot the kit may write, or the reason why none may be written.
std::string FreeSlot(const std::vector<std::uint8_t>& flash, std::uint32_t& slot)
{
    const FlashReport report = ReadFlashReport(flash.data());
    if (!report.currentFound || report.newSlot == 0)
        return "refused: the flash holds no current image, so no slot is known to be free";
    slot = report.newSlot;
    if (slot == kLoaderOffset || slot == kSlotLow || slot == report.current->slotOffset)
        return "refused: the only slot left is " + OffsetText(slot) + ", which must not be written";
    return {};
}

} // namespace

CheckResult CheckFreeSlot(CheckContext& context)
{
    if (context.flash.empty() || !context.chipSupported)
        return Skipped(kCheckFreeSlot, "needs two whole-flash reads that agree and a supported chip");
    std::uint32_t slot = 0;
    if (std::string refused = FreeSlot(context.flash, slot); !refused.empty())
        return Failed(kCheckFreeSlot, refused);
    // The slot's first sector first, so that the slot's beginning is erased before anything else.
    const std::array<Region, 2> regions{Region{slot, slot},
                                        Region{slot + kSlotBytes - kPatternBytes, slot + kSlotBytes - kSectorSize}};
    const std::vector<std::uint8_t> pattern = Pattern();
    if (std::string fault = Erase(regions, "before programming"); !fault.empty())
        return Failed(kCheckFreeSlot, fault);
    if (std::string fault = Program(regions, pattern); !fault.empty())
        return Failed(kCheckFreeSlot, fault);
    if (std::string fault = Erase(regions, "at the end"); !fault.empty())
        return Failed(kCheckFreeSlot, fault);
    return Passed(kCheckFreeSlot, "the free slot " + OffsetText(slot) + ": its first and last sectors erased, "
                                      + std::to_string(kPatternBytes)
                                      + " bytes at each end programmed with a "
                                        "pattern, first byte last, read back equal, and erased again");
}
