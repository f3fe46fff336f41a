#pragma once
// What inspect and pack make of an input file before they act on it: why an update would refuse
// its bytes as an image, and whether it is a copy of a whole flash rather than an image.
#include "image/flash_image.h"

#include <cstdint>
#include <string>

// Why BuildImageRecord refused the bytes; empty for ImageRefusal::None. In English for machine
// output (translated false), in the user's language for a person.
std::string RefusalReason(ImageRefusal refusal, std::uint32_t length, bool translated);

// A file of exactly the flash's size (128 KB), as backup writes it, that does not begin with the
// encrypted container's header.
[[nodiscard]] bool IsFlashDump(const std::uint8_t* bytes, std::uint64_t size);

// The first bytes of a file begin with the encrypted container's header.
[[nodiscard]] bool IsContainer(const std::uint8_t* bytes, std::uint64_t size);
