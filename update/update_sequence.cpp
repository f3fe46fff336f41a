// The update itself: checks, then erase, write all but the first byte, read back, commit the
// first byte, and only then retire the previous image.
#include "update/flash_update.h"

#include "device/adapter.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "update/update_rules.h"
#include "update/update_texts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
// The image's first byte is its commit: everything behind it is written and read back first.
constexpr std::uint32_t kCommitByteCount = 1;
// Only the two upper slots ever take a new image (after a Cancel the scan may leave no target).
[[nodiscard]] bool IsTargetSlot(std::uint32_t slot)
{
    return slot == kSlotMiddle || slot == kSlotHigh;
}
// The current image is erased once the new one is committed: an image that asks for it, in one
// of the two upper slots (the one at 0x8000 is kept).
[[nodiscard]] bool ErasesAfterCommit(const FlashImage& current)
{
    return current.eraseAfterUpdate != 0 && IsTargetSlot(current.slotOffset);
}
// The slot a loader's scan reads before the given one, where an image could start instead of it.
std::uint32_t SlotAhead(std::uint32_t slot)
{
    return slot == kSlotMiddle ? kSlotHigh : 0;
}
// Progress reports of the write and of the read-back; the commit byte reports none.
constexpr std::uint16_t kTransferProgressSteps = 100;
constexpr std::uint16_t kNoProgress = 0;
// "0x", the hex digits of a slot's offset (five, at most eight) and the zero.
constexpr std::size_t kSlotTextSize = 11;
std::string SlotText(std::uint32_t slot)
{
    char text[kSlotTextSize];
    std::snprintf(text, sizeof text, "0x%05X", static_cast<unsigned>(slot));
    return text;
}
} // namespace

bool CFlashUpdate::RunUpdate()
{
    // Nothing of an earlier update may steer this one (a stale target slot above all).
    std::memset(&m_newImage, 0, sizeof m_newImage);
    std::memset(&m_currentImage, 0, sizeof m_currentImage);
    std::memset(&m_loaderImage, 0, sizeof m_loaderImage);
    m_overall.Begin(std::min<std::uint32_t>(m_imageLength, kImageAreaSize - kImageTrailerSize));

    Report(kTextVerifyingNewImage, true);
    if (const ImageRefusal refusal = BuildImageRecord(m_newImage, m_pImageData.get(), m_imageLength);
        refusal != ImageRefusal::None) {
        Report(ImageRefusalEvent(refusal, m_imageLength));
        return false;
    }
    UpdateOutcome& found = m_run.found;
    found.newVersion = TagText(m_newImage.tags.version);
    if (!AcceptNewImage())
        return false;
    Report(kTextCheckingDeviceId, true);
    FlashReadId(found.chipManufacturer, found.chipDevice);
    found.chipRead = true;
    if (!IsSupportedChip(found.chipManufacturer, found.chipDevice)) {
        Report(kTextDeviceNotSupported, false);
        return false;
    }
    Report(kTextCheckingFlashMemory, true);
    if (!CheckFlashMemory())
        return false;
    found.previousVersion = TagText(m_currentImage.tags.version);
    found.previousSlot = m_currentImage.slotOffset;
    found.targetSlot = m_newImage.slotOffset;
    PlanErases();
    m_overall.KnowPrevious(m_newImage.totalLength, m_run.retired.totalLength, m_run.retired.slot != 0);
    Report(kTextComparing, true);
    if (!CompareWithCurrent())
        return false;
    if (m_dryRun) {
        // Everything up to here is what the real update does; its next call changes the adapter.
        if (!IsTargetSlot(m_newImage.slotOffset)) {
            Report(kTextNoTargetSlot, false);
            return false;
        }
        m_run.end = RunEnd::WouldUpdate;
        return false;
    }
    if (!ConfirmWrite())
        return false;
    ClearAdapterRegisters();
    if (!ProgramNewImage())
        return false;
    SetPercent(kCompletePercent);
    Report(kTextUpdateComplete, true);
    EnableOk();
    m_run.end = RunEnd::NewImageCurrent;
    return true;
}

bool CFlashUpdate::ConfirmWrite()
{
    if (!m_confirmWrite)
        return true;
    const std::string slot = SlotText(m_newImage.slotOffset);
    const UpdateOutcome& found = m_run.found;
    const std::string adapter = std::to_string(AdapterIndex());
    return AskQuestion(QuestionId::Write,
                       found.previousVersion.empty()
                           ? MessageWith(kFormatWriteQuestionNoImage, adapter, found.newVersion, slot)
                           : MessageWith(kFormatWriteQuestion, adapter, found.previousVersion, found.newVersion, slot));
}

void CFlashUpdate::PlanErases()
{
    UpdateOutcome& found = m_run.found;
    const PassedSlot& passed = m_run.passedOver;
    const std::uint32_t target = m_newImage.slotOffset;
    // What goes after the commit: the previous image where it asks for it, or else an image ahead
    // whose trailer does not match, which lost to the one taken in the scan but which a loader
    // that checks header and tags only would still start.
    const std::uint32_t ahead = SlotAhead(target);
    if (ErasesAfterCommit(m_currentImage))
        m_run.retired = {.slot = m_currentImage.slotOffset, .totalLength = m_currentImage.totalLength};
    else if (ahead != 0 && passed.slot == ahead && passed.damagedImage)
        m_run.retired = {.slot = ahead, .totalLength = passed.totalLength, .damaged = true};
    found.eraseSlot = m_run.retired.slot;
    if (passed.headerOnlySlot != 0) {
        found.headerOnlyVersion = TagText(passed.headerOnlyTags.version);
        found.headerOnlySlot = passed.headerOnlySlot;
        // The write's erase takes the image in the target slot.
        if (passed.headerOnlySlot == target)
            found.eraseSlots.push_back(target);
    }
    if (m_run.retired.slot != 0)
        found.eraseSlots.push_back(m_run.retired.slot);
}

bool CFlashUpdate::AcceptNewImage()
{
    if (m_dumpSlot != 0) {
        Report(MessageWith(kFormatImageFromDump, m_run.found.newVersion, SlotText(m_dumpSlot)), true);
    }
    if (!m_digest)
        return true;
    m_run.found.imageSha256 = m_digest(m_newImage.area, m_newImage.totalLength + kImageTrailerSize);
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

    if (!IsTargetSlot(target)) {
        Report(kTextNoTargetSlot, false);
        return false;
    }

    const std::uint32_t rest = length + kImageTrailerSize - kCommitByteCount;
    const char* failure = kTextEraseOldFailed;
    bool ok = false;
    bool commitSent = false;
    do {
        Report(kTextPreparingWrite, true);
        std::uint32_t cleared = 0;
        const bool erased = FlashEraseRange(target, length + kImageTrailerSize, &m_running, &cleared);
        // An erase that Cancel came before returns at once without a call: nothing was written.
        // Any call it made either failed or cleared a sector.
        m_run.found.flashWritten = !erased || cleared > 0;
        if (!erased)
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
        commitSent = !Cancelled();
        if (!FlashWriteRange(target, m_newImage.area, kCommitByteCount, kNoProgress, &m_running)
            || FlashReadByte(target) != m_newImage.area[0])
            break;
        ok = true;
    } while (false);

    if (!ok) {
        Report(kTextErasingNewImage, false);
        std::uint32_t erased = 0;
        // What was erased, not whether all of it was, decides what the flash holds now.
        [[maybe_unused]] const bool allErased =
            FlashEraseRange(target, length + kImageTrailerSize, &m_running, &erased);
        Report(failure, false);
        if (failure == kTextEraseOldFailed)
            ReportEraseDetail(
                m_run.found.previousSlot != 0 && m_run.found.previousSlot != target
                    ? MessageWith(kFormatEraseTargetDetail, SlotText(target), SlotText(m_run.found.previousSlot))
                    : MessageWith(kFormatEraseTargetDetailNoImage, SlotText(target)));
        // A commit byte that went out may have landed although its read-back failed: unless the
        // erase took the header away again, the new image may be the one that starts.
        if (commitSent && erased == 0) {
            m_run.end = RunEnd::Unconfirmed;
            Report(kTextNewImageUnconfirmed, false);
        }
        return false;
    }
    m_run.found.committed = true;
    Emit({.kind = UpdateEventKind::Committed});
    return RetireOtherImages(target);
}

bool CFlashUpdate::RetireOtherImages(std::uint32_t target)
{
    // Loaders take the first image in scan order, some checking the trailer, some only header and
    // tags. After the commit only the slot that the scan reads before the target can still start
    // instead of the new image; at 0x18000 the new image comes first by any rule.
    const std::uint32_t ahead = SlotAhead(target);
    const RetiredImage& retired = m_run.retired;
    // After Cancel a damaged image ahead is left for the read below to judge.
    const std::uint32_t retire = retired.damaged && Cancelled() ? 0 : retired.slot;
    if (retire != 0) {
        Report(kTextErasingOldImage, true);
        std::uint32_t erased = 0;
        // The erase's result alone decides nothing: an erase that failed late, or that Cancel cut
        // short, may have taken the header with its first sector already.
        [[maybe_unused]] const bool allErased =
            FlashEraseRange(retire, retired.totalLength + kImageTrailerSize, &m_running, &erased);
        if (retire != ahead || erased > 0)
            return true;
        if (NewImageStandsFirst(ahead, kTextEraseOldFailed))
            return true;
        if (m_run.end == RunEnd::Unfinished)
            ReportEraseDetail(MessageWith(kFormatEraseRetiredDetail, SlotText(retire), SlotText(target)));
        return false;
    }
    // Bytes the scan read past ahead of the new slot are read again, in case a read was wrong.
    if (ahead == 0 || m_run.passedOver.slot != ahead)
        return true;
    return NewImageStandsFirst(ahead, kTextNewImageNotFirst);
}

void CFlashUpdate::ReportEraseDetail(Message detail)
{
    // The line it explains stays the last error line, as the history and the journal keep it.
    if (Cancelled())
        return;
    Emit({.kind = UpdateEventKind::Error, .message = std::move(detail), .detail = true});
}

bool CFlashUpdate::NewImageStandsFirst(std::uint32_t ahead, const char* stillFirst)
{
    auto found = std::make_unique<FlashImage>();
    switch (ReadSlotContent(ahead, *found)) {
    case SlotContent::NoImage:
        return true;
    case SlotContent::Image:
        m_run.afterVersion = TagText(found->tags.version);
        Report(stillFirst, false);
        return false;
    case SlotContent::DamagedImage:
        m_run.end = RunEnd::Unconfirmed;
        Report(kTextDamagedImageFirst, false);
        return false;
    case SlotContent::Unreadable:
        break;
    }
    m_run.end = RunEnd::Unconfirmed;
    Report(kTextNewImageUnconfirmed, false);
    return false;
}
