// The one check that writes: a pattern into the slot that holds no image, and the slot erased
// again. The whole flash is saved to a file first and read back after each write: a change
// outside the slot stops the check and is written back from the saved copy. The pattern's first
// byte is programmed last and erased first, and it never begins an image, so a cut at any call
// leaves the loader and the images as they were.
#include "kit/driver_check_steps.h"

#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "history/state_folder.h"
#include "image/flash_image.h"
#include "image/image_layout.h"
#include "kit/flash_guard.h"
#include "kit/remote_driver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>

namespace {

// The pattern covers this much at the slot's beginning and at its end: both of the slot's edge
// sectors are erased, programmed, read back and erased again.
constexpr std::uint32_t kPatternBytes = 256;
constexpr std::uint32_t kSlotBytes = kPageSize;
// The pattern is programmed in pieces of this size, the flash read back after each.
constexpr std::uint32_t kProgramPiece = 64;
// Bit 7 clear: no pattern byte reads as erased or as an image's first byte.
constexpr std::uint8_t kPatternMask = 0x7F;
constexpr std::uint32_t kPatternStep = 37;
constexpr std::uint32_t kPatternStart = 11;
static_assert((kImageMagic0 & ~kPatternMask) != 0, "the pattern must never begin an image");
static_assert(kSlotBytes > kImageAreaSize, "the probe byte lies past any image");
// How long a sector that did not read erased within the programs' wait is watched, to tell how
// long the chip took.
constexpr auto kEraseWatch = std::chrono::seconds(2);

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

// Empty when the region reads as expected (erased when expected is null); else the first offset
// that differs, with what was read and what was expected there.
std::string ReadMismatch(const Region& region, const std::vector<std::uint8_t>* expected, const char* when)
{
    std::vector<std::uint8_t> bytes(kPatternBytes, 0);
    const std::string where = std::to_string(kPatternBytes) + " bytes at " + OffsetText(region.offset);
    if (!FlashRead(region.offset, bytes.data(), kPatternBytes))
        return "reading " + where + " " + when + " was refused";
    std::size_t differ = 0;
    std::size_t first = kPatternBytes;
    for (std::size_t i = 0; i < kPatternBytes; ++i) {
        const std::uint8_t want = expected ? (*expected)[i] : static_cast<std::uint8_t>(kErasedByte);
        if (bytes[i] != want) {
            first = std::min(first, i);
            ++differ;
        }
    }
    if (differ == 0)
        return {};
    const std::uint8_t want = expected ? (*expected)[first] : static_cast<std::uint8_t>(kErasedByte);
    return where + " " + when + ": " + std::to_string(differ) + " differ, the first at "
           + OffsetText(region.offset + static_cast<std::uint32_t>(first)) + ", which read " + ByteText(bytes[first])
           + " where " + ByteText(want) + (expected ? " was programmed" : " (erased) was expected");
}

// One sector's erase, as the programs make it; when its first byte is not erased within the
// programs' wait, how long the chip took is measured beside it.
std::string EraseSector(std::uint32_t sector)
{
    const auto begin = std::chrono::steady_clock::now();
    if (FlashEraseSector(sector))
        return {};
    const std::string waited = "the programs wait " + std::to_string(kEraseWaitMs) + " ms for an erase, then look "
                               + std::to_string(kEraseRecheckCount) + " more times "
                               + std::to_string(kEraseRecheckWaitMs) + " ms apart";
    while (std::chrono::steady_clock::now() - begin < kEraseWatch && DriverHostFault().empty())
        if (FlashReadByte(sector) == kErasedByte) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            return "the sector at " + OffsetText(sector) + " read erased only after " + std::to_string(ms.count())
                   + " ms; " + waited;
        }
    return "the sector at " + OffsetText(sector) + " did not read erased within "
           + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kEraseWatch).count()) + " ms; "
           + waited;
}

struct Step {
    std::string what;
    std::function<std::string()> run; // empty when it did what it should
};

// The writes in order, each a step after which the flash outside the slot is compared.
std::vector<Step> WriteSteps(const std::array<Region, 2>& regions, const std::vector<std::uint8_t>& pattern,
                             bool lastByteErased)
{
    std::vector<Step> steps;
    // First a single byte at the slot's very end, where no image reaches in any slot: a library
    // that sends writes elsewhere is caught there before anything is erased.
    if (lastByteErased)
        steps.push_back({"programming the probe byte at " + OffsetText(regions[1].offset + kPatternBytes - 1),
                         [&regions, &pattern] {
                             return FlashWrite(regions[1].offset + kPatternBytes - 1, &pattern[kPatternBytes - 1], 1)
                                        ? std::string()
                                        : "a program request was refused";
                         }});
    for (const Region& region : regions)
        steps.push_back({"the erase of the sector at " + OffsetText(region.sector),
                         [region] { return EraseSector(region.sector); }});
    // The region at the slot's end first, then the slot's first region from its second byte, and
    // its first byte last.
    auto program = [&steps, &pattern](std::uint32_t offset, std::uint32_t from, std::uint32_t count) {
        steps.push_back({"programming " + std::to_string(count) + (count == 1 ? " byte at " : " bytes at ")
                             + OffsetText(offset + from),
                         [&pattern, offset, from, count] {
                             return FlashWrite(offset + from, pattern.data() + from, count)
                                        ? std::string()
                                        : "a program request was refused";
                         }});
    };
    for (std::uint32_t from = 0; from < kPatternBytes; from += kProgramPiece)
        program(regions[1].offset, from, kProgramPiece);
    for (std::uint32_t from = 1; from < kPatternBytes; from = from - from % kProgramPiece + kProgramPiece)
        program(regions[0].offset, from, kProgramPiece - from % kProgramPiece);
    program(regions[0].offset, 0, 1);
    steps.push_back({"the read-back", [regions, &pattern] {
                         for (const Region& region : regions)
                             if (std::string mismatch = ReadMismatch(region, &pattern, "after programming");
                                 !mismatch.empty())
                                 return mismatch;
                         return std::string();
                     }});
    // The slot's first sector first, so that the slot's beginning is erased before anything else.
    for (const Region& region : regions)
        steps.push_back({"the erase at the end of the sector at " + OffsetText(region.sector),
                         [region] { return EraseSector(region.sector); }});
    steps.push_back({"the read of the erased slot", [regions] {
                         for (const Region& region : regions)
                             if (std::string mismatch = ReadMismatch(region, nullptr, "at the end"); !mismatch.empty())
                                 return mismatch;
                         return std::string();
                     }});
    return steps;
}

// The slot the kit may write, or the reason why none may be written; *skip when the flash holds
// no slot that is free for certain.
std::string FreeSlot(const std::vector<std::uint8_t>& flash, std::uint32_t& slot, bool* skip)
{
    auto current = std::make_unique<FlashImage>();
    if (!FindCurrentImageInDump(flash.data(), current.get(), slot) || slot == 0)
        return "refused: the flash holds no current image, so no slot is known to be free";
    if (slot == kLoaderOffset || slot == kSlotLow || slot == current->slotOffset)
        return "refused: the only slot left is " + OffsetText(slot) + ", which must not be written";
    // A loader that checks only the header and the tag block would start an image there.
    auto there = std::make_unique<FlashImage>();
    if (ReadDumpImage(flash.data(), slot, *there)) {
        *skip = true;
        return "no free slot: " + OffsetText(slot) + " holds an image with a valid header and tag block"
               + (TrailerMatches(*there) ? std::string() : " (its trailer does not match)")
               + ", which a loader could start; nothing was written";
    }
    return {};
}

class SlotWrite {
public:
    SlotWrite(CheckContext& context, std::uint32_t slot)
        : m_context(context),
          m_guard(context.flash, slot), m_regions{Region{slot, slot}, Region{slot + kSlotBytes - kPatternBytes,
                                                                             slot + kSlotBytes - kSectorSize}},
          m_pattern(Pattern())
    {
    }

    // The steps, each followed by the comparison; empty when all went as they should.
    std::string Write(std::size_t& done)
    {
        const std::uint32_t last = m_regions[1].offset + kPatternBytes - 1;
        const std::vector<Step> steps = WriteSteps(m_regions, m_pattern, m_context.flash[last] == kErasedByte);
        for (const Step& step : steps) {
            if (m_context.settings.running && m_context.settings.running->load() == 0)
                return "Ctrl-C stopped the write before " + step.what;
            const std::string fault = step.run();
            if (const std::string gone = DriverHostFault(); !gone.empty())
                return "during " + step.what + " the library gave no answer: " + gone;
            bool read = false;
            if (const std::string change = m_guard.OutsideChange(&read); !change.empty())
                return "after " + step.what + ", " + change;
            if (!fault.empty())
                return fault;
            ++done;
        }
        return {};
    }

    // After a fault: a fresh host when the library is gone, the flash outside the slot written
    // back where it changed, and the slot erased again. What was done, as sentences.
    std::string Recover()
    {
        std::string told;
        if (!DriverHostFault().empty()) {
            std::string why;
            if (!ReopenAdapter(m_context, &why)) {
                m_context.hostWhy = "needs the library, and after the fault in free-slot " + why;
                return "; the flash could not be looked at again, as " + why;
            }
            told += "; a fresh host opened the adapter again";
        }
        bool read = false;
        const std::string change = m_guard.OutsideChange(&read);
        if (!read)
            return told + "; the flash could not be read back, so it could not be restored";
        if (!change.empty()) {
            bool restored = false;
            const std::string done = m_guard.Restore(&restored);
            told += "; " + done
                    + (restored ? ": the loader and the images are as they were" : ": the flash is NOT as it was");
        }
        return told + "; " + EraseAgain();
    }

    // Erases the slot's sectors again, its first sector first, so that no pattern is left. A chip
    // slower than the programs' wait is waited for here: what counts is that the slot ends erased.
    std::string EraseAgain()
    {
        for (const Region& region : m_regions)
            (void)EraseSector(region.sector);
        for (const Region& region : m_regions)
            if (const std::string mismatch = ReadMismatch(region, nullptr, "at the end"); !mismatch.empty())
                return "the slot could not be erased again: " + mismatch;
        return "the slot was erased again";
    }

    FlashGuard& Guard() { return m_guard; }

private:
    CheckContext& m_context;
    FlashGuard m_guard;
    std::array<Region, 2> m_regions;
    std::vector<std::uint8_t> m_pattern;
};

} // namespace

CheckResult CheckFreeSlot(CheckContext& context)
{
    if (context.flash.empty() || !context.chipSupported)
        return Skipped(kCheckFreeSlot, "needs two whole-flash reads that agree and a supported chip");
    std::uint32_t slot = 0;
    bool skip = false;
    if (std::string refused = FreeSlot(context.flash, slot, &skip); !refused.empty())
        return skip ? Skipped(kCheckFreeSlot, refused) : Failed(kCheckFreeSlot, refused);
    SlotWrite write(context, slot);
    std::string error;
    std::string folder = context.settings.backupFolder;
    if (folder.empty() && !MakeStateFolder(&folder, &error))
        return Failed(kCheckFreeSlot, "refused: there is no folder to save the flash to before the first write ("
                                          + error + "); nothing was written");
    if (!write.Guard().SaveBackup(folder, context.settings.adapter, &error))
        return Failed(kCheckFreeSlot, "refused: the flash could not be saved before the first write (" + error
                                          + "); nothing was written");
    const std::string backup = "; the whole flash was saved before the first write to " + write.Guard().BackupPath();
    std::size_t done = 0;
    if (std::string fault = write.Write(done); !fault.empty())
        return Failed(kCheckFreeSlot, fault + write.Recover() + backup);
    return Passed(kCheckFreeSlot, "the free slot " + OffsetText(slot) + ": its first and last sectors erased, "
                                      + std::to_string(kPatternBytes)
                                      + " bytes at each end programmed with a pattern, first byte last, read back "
                                        "equal, and erased again; the flash outside the slot read back unchanged "
                                        "after each of the "
                                      + std::to_string(done) + " steps" + backup);
}
