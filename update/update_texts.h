#pragma once
// The update's status lines, error lines, questions and final messages, word for word.

inline constexpr const char* kTextVerifyingNewImage = "Verifying new image";
inline constexpr const char* kTextCheckingDeviceId = "Checing flash device id";
inline constexpr const char* kTextDeviceNotSupported = "Error: Flash device not support\n";
inline constexpr const char* kTextCheckingFlashMemory = "Checking flash memory";
inline constexpr const char* kTextComparing = "Comparing flash memory against new image";
inline constexpr const char* kTextUpdateComplete = "Flash update complete";

inline constexpr const char* kTextLoaderReadFailed = "Failed to read loader from FLASH";
inline constexpr const char* kTextReadingLoader = "Reading loader from flash";
inline constexpr const char* kTextLoaderTooOld = "Loader is too old that it does not support new image";
inline constexpr const char* kTextContinueQuestion = ".\nDo you want to continue?";
inline constexpr const char* kTextNoTargetSlot = "Failed to find new image address for update";
inline constexpr const char* kTextReadingCurrentImage = "Reading current image from flash";

inline constexpr const char* kTextIdentical = "New image is identical to the current one in flash";
inline constexpr const char* kFormatOlderQuestion =
    "New image (v %s) is older than current one (v %s) in flash\nDo you want to update anyway?";
inline constexpr const char* kTextAbortOlder = "Abort: don't update older image";

inline constexpr const char* kTextPreparingWrite = "Preparing to write new image to flash";
inline constexpr const char* kTextEraseOldFailed = "Failed to erase old flash image";
inline constexpr const char* kTextWritingNewImage = "Writing new image into flash";
inline constexpr const char* kTextWriteFailed = "Failed to write new flash image";
inline constexpr const char* kTextVerifyingFromFlash = "Verifying new image from flash";
inline constexpr const char* kTextReadBackFailed = "Failed to read back image from flash";
inline constexpr const char* kTextImageMismatch = "Error in update image in flash";
inline constexpr const char* kTextErasingNewImage = "Erasing new image";
inline constexpr const char* kTextErasingOldImage = "Erasing old image";
inline constexpr const char* kTextNewImageNotFirst = "Error: another image in flash still comes before the new one";

inline constexpr const char* kFormatDecodeFailed = "Failed to decode encrpyted flash image %s";
inline constexpr const char* kFormatFileFailed = "Failed to %s file %s\n";
inline constexpr const char* kVerbOpen = "open";
inline constexpr const char* kVerbRead = "read";

inline constexpr const char* kTextDriverFailed = "Failed to open driver. Application exit.";
inline constexpr const char* kTextUpdateSucceeded = "Flash update completed successfully.\n\nPlease power off and on "
                                                    "the USB device\nin order for update to take effect";
inline constexpr const char* kTextUpdateFailed =
    "Flash update failed or aborted.\n\nThis may render the USB device inoperative.\nPlease power on and off the USB "
    "device\nto resume normal operation.";
