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
        m_outcome.loaderVersion = TagText(m_loaderImage.tags.version);
    if (!LoaderAccepted(loaderFound, m_loaderImage)) {
        const Message message = loaderFound ? kTextLoaderTooOld : kTextLoaderReadFailed;
        if (!AskQuestion(QuestionId::Loader, message)) {
            Report(message, false);
            return false;
        }
    }
    Report(kTextReadingCurrentImage, true);
    if (FindCurrentImage(&m_currentImage, m_newImage.slotOffset, &m_running, &m_passedOver))
        return true;
    Report(kTextNoTargetSlot, false);
    return false;
}

bool CFlashUpdate::CompareWithCurrent()
{
    if (SameImage(m_newImage, m_currentImage)) {
        m_identical = true;
        Report(kTextIdentical, false);
        return false;
    }
    if (VersionNumber(m_newImage.tags.version) > VersionNumber(m_currentImage.tags.version))
        return true;
    const std::string newVersion = TagText(m_newImage.tags.version);
    const std::string currentVersion = TagText(m_currentImage.tags.version);
    if (AskQuestion(QuestionId::Older, MessageWith(kFormatOlderQuestion, newVersion, currentVersion)))
        return true;
    Report(kTextAbortOlder, false);
    return false;
}
