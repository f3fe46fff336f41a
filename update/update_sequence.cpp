// The update itself: checks, then erase, write all but the first byte, read back, commit the
// first byte, and only then retire the previous image.
#include "update/flash_update.h"

#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "update/update_texts.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
// The image's first byte is its commit: everything behind it is written and read back first.
constexpr std::uint32_t kCommitByteCount = 1;
// Only the two upper slots ever take a new image (after a Cancel the scan may leave no target).
bool IsTargetSlot(std::uint32_t slot)
{
    return slot == kSlotMiddle || slot == kSlotHigh;
}
// The current image is erased once the new one is committed: an image that asks for it, in one
// of the two upper slots (the one at 0x8000 is kept).
bool ErasesAfterCommit(const FlashImage& current)
{
    return current.eraseAfterUpdate != 0 && IsTargetSlot(current.slotOffset);
}
// Progress reports of the write and of the read-back; the commit byte reports none.
constexpr std::uint16_t kTransferProgressSteps = 100;
constexpr std::uint16_t kNoProgress = 0;
} // namespace

bool CFlashUpdate::RunUpdate()
{
    // Nothing of an earlier update may steer this one (a stale target slot above all).
    std::memset(&m_newImage, 0, sizeof m_newImage);
    std::memset(&m_currentImage, 0, sizeof m_currentImage);
    std::memset(&m_loaderImage, 0, sizeof m_loaderImage);
    m_overall.Begin(std::min<std::uint32_t>(m_imageLength, kImageAreaSize - kImageTrailerSize));

    Report(kTextVerifyingNewImage, true);
    if (!ImageFromFile(m_newImage, m_pImageData.get(), m_imageLength))
        return false;
    m_newVersion = TagText(m_newImage.tags.version);
    Report(kTextCheckingDeviceId, true);
    if (!FlashCheckId()) {
        Report(kTextDeviceNotSupported, false);
        return false;
    }
    Report(kTextCheckingFlashMemory, true);
    if (!CheckFlashMemory())
        return false;
    m_previousVersion = TagText(m_currentImage.tags.version);
    m_targetSlot = m_newImage.slotOffset;
    if (ErasesAfterCommit(m_currentImage))
        m_eraseSlot = m_currentImage.slotOffset;
    m_overall.KnowPrevious(m_newImage.totalLength, m_currentImage.totalLength, m_eraseSlot != 0);
    Report(kTextComparing, true);
    if (!CompareWithCurrent())
        return false;
    if (m_dryRun) {
        // Everything up to here is what the real update does; its next call changes the adapter.
        if (!IsTargetSlot(m_newImage.slotOffset)) {
            Report(kTextNoTargetSlot, false);
            return false;
        }
        m_wouldUpdate = true;
        return false;
    }
    ClearAdapterRegisters();
    if (!ProgramNewImage())
        return false;
    SetPercent(kCompletePercent);
    Report(kTextUpdateComplete, true);
    EnableOk();
    return true;
}

void CFlashUpdate::ClearAdapterRegisters()
{
    WriteHwRegister(kRegAdapter208, 0);
    WriteHwRegister(kRegAdapter204, 0);
    WriteHwRegister(kRegAdapter204, 0);
}

bool CFlashUpdate::ProgramNewImage()
{
    const std::uint32_t target = m_newImage.slotOffset;
    const std::uint32_t length = m_newImage.totalLength;
    const std::uint32_t previous = m_currentImage.slotOffset;
    const bool erasePrevious = ErasesAfterCommit(m_currentImage);
    const std::uint32_t previousLength = m_currentImage.totalLength;

    if (!IsTargetSlot(target)) {
        Report(kTextNoTargetSlot, false);
        return false;
    }

    const std::uint32_t rest = length + kImageTrailerSize - kCommitByteCount;
    const char* failure = kTextEraseOldFailed;
    bool ok = false;
    do {
        Report(kTextPreparingWrite, true);
        m_flashWritten = true;
        if (!FlashEraseRange(target, length + kImageTrailerSize, &m_running))
            break;
        Report(kTextWritingNewImage, true);
        failure = kTextWriteFailed;
        if (!FlashWriteRange(target + kCommitByteCount, m_newImage.area + kCommitByteCount, rest,
                             kTransferProgressSteps, &m_running))
            break;
        Report(kTextVerifyingFromFlash, true);
        failure = kTextReadBackFailed;
        std::memset(&m_currentImage, 0, sizeof m_currentImage);
        if (!FlashReadRange(target + kCommitByteCount, m_currentImage.area + kCommitByteCount, rest,
                            kTransferProgressSteps, &m_running))
            break;
        failure = kTextImageMismatch;
        if (std::memcmp(m_currentImage.area + kCommitByteCount, m_newImage.area + kCommitByteCount, rest) != 0)
            break;
        if (!FlashWriteRange(target, m_newImage.area, kCommitByteCount, kNoProgress, &m_running)
            || FlashReadByte(target) != m_newImage.area[0])
            break;
        ok = true;
    } while (false);

    if (!ok) {
        Report(kTextErasingNewImage, false);
        FlashEraseRange(target, length + kImageTrailerSize, &m_running);
        Report(failure, false);
        return false;
    }
    m_committed = true;
    Emit({.kind = UpdateEventKind::Committed});

    // The scan read past a slot whose image did not add up, perhaps through one wrong byte in a
    // read. If that slot comes before the new image's, the adapter may still start from it: only
    // then is the scan asked again, and it decides. A healthy flash has no such slot.
    if (m_passedOver != 0 && m_passedOver != target && !NewImageWinsScan()) {
        Report(kTextNewImageNotFirst, false);
        return false;
    }

    if (erasePrevious) {
        Report(kTextErasingOldImage, true);
        const bool erased = FlashEraseRange(previous, previousLength + kImageTrailerSize, &m_running);
        // After Cancel the erase stops early, or never begins, and still says true. While the old
        // image wins the slot scan the adapter would keep running the old firmware, which is no
        // success: the scan decides.
        if ((!erased || Cancelled()) && !NewImageWinsScan()) {
            Report(kTextEraseOldFailed, false);
            return false;
        }
    }
    return true;
}

bool CFlashUpdate::NewImageWinsScan() const
{
    // The scan runs to its end whatever the running flag says.
    RunningFlag scanning{1};
    auto found = std::make_unique<FlashImage>();
    std::uint32_t unused = 0;
    return FindCurrentImage(found.get(), unused, &scanning) && found->slotOffset == m_newImage.slotOffset;
}
