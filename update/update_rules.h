#pragma once
// The judgements an update makes, for the update itself and for the tools that report on an
// adapter or an image file without updating it.
#include "image/flash_image.h"
#include "image/image_file.h"
#include "update/update_event.h"

#include <string>

// The oldest loader that supports a new image; an older or missing one makes the update ask.
inline constexpr double kMinLoaderVersion = 1.9;

// loaderFound: ReadFlashImage found a valid image at the loader's offset.
[[nodiscard]] bool LoaderAccepted(bool loaderFound, const FlashImage& loader);

// The error line of a failed load, as an Error event of the load; no message for ImageFileError::None.
UpdateEvent LoadErrorEvent(ImageFileError error, const std::string& path);
// The detail line after a failed open: the system's reason for errno openErrno (English, as the
// system words it); an event with an empty message when there is no errno to tell.
UpdateEvent OpenReasonEvent(int openErrno);

// A load error's verb is a word of the update's own, translated with its template; a message that
// came through text that does not say so (the event stream) has it marked again here.
void MarkOwnWords(Message& message);

// Why BuildImageRecord refused the loaded bytes, as a detail Error event; length: the bytes' count.
UpdateEvent ImageRefusalEvent(ImageRefusal refusal, std::uint32_t length);
