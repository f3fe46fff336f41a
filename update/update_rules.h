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
bool LoaderAccepted(bool loaderFound, const FlashImage& loader);

// The error line of a failed load, worded as the update reports it; empty for ImageFileError::None.
std::string LoadErrorText(ImageFileError error, const std::string& path);

// The same line as an Error event of the load, with its template and arguments.
UpdateEvent LoadErrorEvent(ImageFileError error, const std::string& path);

// Why BuildImageRecord refused the loaded bytes, as a detail Error event; length: the bytes' count.
UpdateEvent ImageRefusalEvent(ImageRefusal refusal, std::uint32_t length);
