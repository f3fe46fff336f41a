// The checks before an update writes: the loader, the current image and its slot, the versions.
#include "update/flash_update.h"

#include "device/flash_layout.h"
#include "update/update_rules.h"
#include "update/update_texts.h"

bool CFlashUpdate::CheckFlashMemory()
{
    Report(kTextReadingLoader, true);
    const bool loaderFound = ReadFlashImage(kLoaderOffset, m_loaderImage, &m_running);
    if (loaderFound)
        m_run.found.loaderVersion = TagText(m_loaderImage.tags.version);
    if (!LoaderAccepted(loaderFound, m_loaderImage)) {
        const Message message = loaderFound ? kTextLoaderTooOld : kTextLoaderReadFailed;
        if (!AskQuestion(QuestionId::Loader, message)) {
            Report(message, false);
            return false;
        }
    }
    Report(kTextReadingCurrentImage, true);
    if (FindCurrentImage(&m_currentImage, m_newImage.slotOffset, &m_running, &m_run.passedOver))
        return true;
    Report(kTextNoTargetSlot, false);
    return false;
}

bool CFlashUpdate::CompareWithCurrent()
{
    // A loader that checks header and tag block only starts a damaged image ahead of the current
    // one: the adapter holds the new image only where no such image stands ahead of it, and
    // otherwise the update goes on to write the new image and erase that one.
    const PassedSlot& passed = m_run.passedOver;
    if (passed.headerOnlySlot == 0 && SameImage(m_newImage, m_currentImage)) {
        m_run.end = RunEnd::Identical;
        Report(kTextIdentical, false);
        return false;
    }
    // The update erases that image, so the new one must not be older than it either. One question
    // names the higher of the two versions (the current one's where they are equal).
    const ImageTags* current = &m_currentImage.tags;
    if (passed.headerOnlySlot != 0 && VersionNumber(passed.headerOnlyTags.version) > VersionNumber(current->version))
        current = &passed.headerOnlyTags;
    if (VersionNumber(m_newImage.tags.version) > VersionNumber(current->version))
        return true;
    const std::string newVersion = TagText(m_newImage.tags.version);
    const std::string currentVersion = TagText(current->version);
    if (AskQuestion(QuestionId::Older, MessageWith(kFormatOlderQuestion, newVersion, currentVersion)))
        return true;
    Report(kTextAbortOlder, false);
    return false;
}
