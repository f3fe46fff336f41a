#pragma once
// The update's status lines, error lines, questions and final messages, word for word. They are
// the message ids of the translations (marked with N_): the update emits them as messages
// (i18n/message.h), and the front ends translate them when they show them (TranslateMessage).
#include "i18n/mark.h"

inline constexpr const char* kTextVerifyingNewImage = N_("Verifying new image");
inline constexpr const char* kTextCheckingDeviceId = N_("Checing flash device id");
inline constexpr const char* kTextDeviceNotSupported = N_("Error: Flash device not support\n");
inline constexpr const char* kTextCheckingFlashMemory = N_("Checking flash memory");
inline constexpr const char* kTextComparing = N_("Comparing flash memory against new image");
inline constexpr const char* kTextUpdateComplete = N_("Flash update complete");

inline constexpr const char* kTextReadingLoader = N_("Reading loader from flash");
// The loader question, asked and, when answered No, reported as the error line.
inline constexpr const char* kTextLoaderReadFailed = N_("Failed to read loader from FLASH.\nDo you want to continue?");
inline constexpr const char* kTextLoaderTooOld =
    N_("Loader is too old that it does not support new image.\nDo you want to continue?");
inline constexpr const char* kTextNoTargetSlot = N_("Failed to find new image address for update");
inline constexpr const char* kTextReadingCurrentImage = N_("Reading current image from flash");

inline constexpr const char* kTextIdentical = N_("New image is identical to the current one in flash");
// TRANSLATORS: the new image's version, then the current one's.
inline constexpr const char* kFormatOlderQuestion =
    N_("New image (v %s) is older than current one (v %s) in flash\nDo you want to update anyway?");
inline constexpr const char* kTextAbortOlder = N_("Abort: don't update older image");
// TRANSLATORS: the adapter's index, the version it runs, the new image's version, the slot.
inline constexpr const char* kFormatWriteQuestion =
    N_("Adapter %s runs %s and will get %s in slot %s.\nWrite the new image now?");
// TRANSLATORS: the adapter's index, the new image's version, the slot.
inline constexpr const char* kFormatWriteQuestionNoImage =
    N_("Adapter %s runs no image and will get %s in slot %s.\nWrite the new image now?");

inline constexpr const char* kTextPreparingWrite = N_("Preparing to write new image to flash");
inline constexpr const char* kTextEraseOldFailed = N_("Failed to erase old flash image");
// After "Failed to erase old flash image": which slot the failed erase was clearing.
// TRANSLATORS: the slot the new image was to take, then the slot of the image the adapter runs.
inline constexpr const char* kFormatEraseTargetDetail =
    N_("The erase was clearing slot %s for the new image; the current image in slot %s was not touched.");
// TRANSLATORS: the slot the new image was to take.
inline constexpr const char* kFormatEraseTargetDetailNoImage =
    N_("The erase was clearing slot %s for the new image; no other slot was touched.");
// TRANSLATORS: the slot of the image the update replaces, then the new image's slot.
inline constexpr const char* kFormatEraseRetiredDetail =
    N_("The erase was clearing the replaced image in slot %s; the new image in slot %s is committed.");
inline constexpr const char* kTextWritingNewImage = N_("Writing new image into flash");
inline constexpr const char* kTextWriteFailed = N_("Failed to write new flash image");
inline constexpr const char* kTextVerifyingFromFlash = N_("Verifying new image from flash");
inline constexpr const char* kTextReadBackFailed = N_("Failed to read back image from flash");
inline constexpr const char* kTextImageMismatch = N_("Error in update image in flash");
inline constexpr const char* kTextErasingNewImage = N_("Erasing new image");
inline constexpr const char* kTextErasingOldImage = N_("Erasing old image");
inline constexpr const char* kTextNewImageNotFirst = N_("Error: another image in flash still comes before the new one");
inline constexpr const char* kTextNewImageUnconfirmed =
    N_("Error: the flash could not be read to confirm the new image");
inline constexpr const char* kTextDamagedImageFirst =
    N_("Error: an image whose checksum does not match still comes before the new one");

// Why the loaded bytes are no image the update can write.
// TRANSLATORS: the file's length, then the longest image.
inline constexpr const char* kFormatNotImageLength = N_("Not a valid image: its length %s is outside 7..%s");
inline constexpr const char* kTextNotImageMagic = N_("Not a valid image: it does not begin with the bytes 0xD7 0xE7");
inline constexpr const char* kFormatNotImageBodyLength = N_("Not a valid image: the header's body length exceeds %s");
inline constexpr const char* kTextNotImageNoTags =
    N_("Not a valid image: the tag block (\"Application Built\" ... \"Application Version\") was not found");

// After the line that an image file could not be opened: the system's reason, in its words.
inline constexpr const char* kFormatOpenReason = N_("Reason: %s");
// TRANSLATORS: the flash dump's file name.
inline constexpr const char* kFormatDumpNoImage = N_("The flash dump %s holds no current image");
// TRANSLATORS: the flash dump's file name.
inline constexpr const char* kFormatDumpDamaged =
    N_("The current image in the flash dump %s is damaged: its checksum does not match");
// TRANSLATORS: the image's version, then the slot of the flash dump it is taken from.
inline constexpr const char* kFormatImageFromDump = N_("Taking image v %s from slot %s of the flash dump");

inline constexpr const char* kFormatDecodeFailed = N_("Failed to decode encrpyted flash image %s");
// TRANSLATORS: the verb (open or read), then the file name.
inline constexpr const char* kFormatFileFailed = N_("Failed to %s file %s\n");
// TRANSLATORS: the verb of "Failed to %s file %s"; a language that says "could not be opened"
// gives the form that fits its translation of that line.
inline constexpr const char* kVerbOpen = N_("open");
inline constexpr const char* kVerbRead = N_("read");

inline constexpr const char* kTextDriverFailed = N_("Failed to open driver. Application exit.");
inline constexpr const char* kTextUpdateSucceeded =
    N_("Flash update completed successfully.\n\nPlease power off and on "
       "the USB device\nin order for update to take effect");
// The final message of an update that ended before its commit: every change it made lay in the
// target slot, whose image no loader starts without its first byte, and the image the adapter ran
// was not touched. Both programs end with it in place of the damage warning.
// TRANSLATORS: the adapter's index, then the version it runs.
inline constexpr const char* kFormatStoppedBeforeCommit =
    N_("Update stopped before the new image was committed: adapter %s still runs %s.");
// TRANSLATORS: the adapter's index.
inline constexpr const char* kFormatStoppedBeforeCommitUnknown =
    N_("Update stopped before the new image was committed: adapter %s still runs the image it ran before.");
inline constexpr const char* kTextUpdateFailed =
    N_("Flash update failed or aborted.\n\nThis may render the USB device inoperative.\nPlease power on and off the "
       "USB device\nto resume normal operation.");
