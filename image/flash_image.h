#pragma once
// Loader and firmware images: the tag block, the image record, and finding the current image.
#include "device/flash_range.h"
#include "image/image_layout.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

struct ImageTags {
    std::uint8_t found;              // both tags found and parsed
    std::uint8_t isLoader;           // the version text began with the loader word
    char built[kBuiltFieldSize];     // zero-filled; 20 characters leave no terminating zero
    char version[kVersionFieldSize]; // digits and full stops, zero-terminated
};
static_assert(sizeof(ImageTags) == 32);

// A tag field as text: up to its first zero, or the whole field when it has none.
template <std::size_t N>
std::string TagText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

struct FlashImage {
    std::uint8_t area[kImageAreaSize]; // header, body and trailer as in flash
    std::uint16_t totalLength;         // header plus body, without the trailer
    std::uint16_t checksum;            // ImageChecksum over the first totalLength bytes of area
    std::uint32_t slotOffset;          // where the image was found, or where a new image goes
    std::uint8_t eraseAfterUpdate;     // found at 0x10000 or 0x18000
    ImageTags tags;
};

// Position of the last occurrence of tag in [start, start + length), or just behind it when
// skipTag; nullptr when it does not occur.
const std::uint8_t* FindLastTag(const std::uint8_t* start, std::uint32_t length, const char* tag, bool skipTag);

// Fills tags from a body; true when both tags were found. Never looks past the body.
[[nodiscard]] bool ParseImageTags(const std::uint8_t* body, std::uint32_t length, ImageTags& tags);

// Magic 0xD7 0xE7, on at least 2 bytes.
[[nodiscard]] bool HasImageMagic(const std::uint8_t* header);
// Magic 0xD7 0xE7 and a bodyLength of at most 16384, on at least 6 bytes.
[[nodiscard]] bool IsImageHeaderValid(const std::uint8_t* header);

// An image file's header as it stands, beside what the file's length makes of it.
struct ImageHeaderFields {
    bool present = false;      // the image is at least as long as a header
    bool magicValid = false;   // HasImageMagic
    bool valid = false;        // IsImageHeaderValid
    int statedBodyLength = -1; // the header's own bodyLength; -1 without a header
    long bodyLength = -1;      // the image's length less its header; -1 without a header
    // The checksum BuildImageRecord would give the trailer, with the header's bodyLength
    // replaced; known only when the header is there and all of the image's bytes are at hand.
    bool checksumKnown = false;
    std::uint16_t checksum = 0;
};
// length: the image's length; available: how many of its first bytes bytes holds.
ImageHeaderFields ReadImageHeaderFields(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t available);

std::uint16_t ImageChecksum(const std::uint8_t* bytes, std::uint32_t count);

// The checksum stored behind the image in area (high byte first).
std::uint16_t StoredTrailer(const FlashImage& image);
[[nodiscard]] bool TrailerMatches(const FlashImage& image);

// Reads the image at a flash offset. True when a valid tagged image was read, and also when
// the run flag dropped to 0 after a step (the record then holds only what was read). Worker thread.
[[nodiscard]] bool ReadFlashImage(std::uint32_t offset, FlashImage& image, const RunningFlag* running);

// The same reads on a copy of the whole flash in memory (kFlashSize bytes, as backup writes it)
// instead of the adapter: the image at an offset, and the current image with the slot a new
// image would go to. Any thread.
[[nodiscard]] bool ReadDumpImage(const std::uint8_t* flash, std::uint32_t offset, FlashImage& image);
[[nodiscard]] bool FindCurrentImageInDump(const std::uint8_t* flash, FlashImage* image, std::uint32_t& newSlot);

// Why the bytes of an image file are refused, in the order they are checked.
enum class ImageRefusal {
    None,       // a valid tagged image
    Length,     // not 7..16382 bytes: no body, or no room for the trailer in the record
    Magic,      // does not begin with 0xD7 0xE7
    BodyLength, // the header's own bodyLength exceeds 16384, although it would be replaced
    NoTags,     // no tag block; the record is filled all the same
};

// Builds the record of a plain image from its bytes: bodyLength replaced by length - 6, the
// checksum computed and stored as the trailer. A length outside the limits is refused before
// any byte is read; a refused magic or header leaves the record untouched.
[[nodiscard]] ImageRefusal BuildImageRecord(FlashImage& image, const std::uint8_t* bytes, std::uint32_t length);

// BuildImageRecord's verdict as a flag: true when the bytes form a valid tagged image.
[[nodiscard]] bool ImageFromFile(FlashImage& image, const std::uint8_t* bytes, std::uint32_t length);

// The first slot a scan read past, before the one it took, whose header was not erased.
struct PassedSlot {
    std::uint32_t slot = 0;        // 0: none
    bool damagedImage = false;     // a valid header and tag block whose trailer did not match
    std::uint32_t totalLength = 0; // of that damaged image: header and body
    // The first image read past whose trailer did not match, which a loader that checks header
    // and tag block only starts instead of the one taken: its slot (0: none) and tags.
    std::uint32_t headerOnlySlot = 0;
    ImageTags headerOnlyTags{};
};

// Finds the current image among the slots 0x18000, 0x10000, 0x8000 and the slot a new image
// goes to. image may be null. passedOver, when given, receives the first slot the scan read past
// whose header was not erased (an image that did not add up, or bytes that are no image).
// Worker thread.
[[nodiscard]] bool FindCurrentImage(FlashImage* image, std::uint32_t& newSlot, const RunningFlag* running,
                                    PassedSlot* passedOver = nullptr);

// What one slot holds, for a loader that checks header and tag block only and for one that
// checks the trailer too.
enum class SlotContent {
    Unreadable,   // a read failed, or two reads of a slot without an image disagreed
    NoImage,      // no valid header and tag block: no loader starts it
    Image,        // a valid header and tag block with a matching trailer
    DamagedImage, // a valid header and tag block whose trailer does not match
};
// Reads one slot through the adapter to its end, whatever a running flag says. A verdict of
// NoImage is read twice, so that one wrong byte in a read cannot make it. Worker thread.
SlotContent ReadSlotContent(std::uint32_t offset, FlashImage& image);

[[nodiscard]] bool SameImage(const FlashImage& a, const FlashImage& b);

// Reads a version text as a number in the C locale: leading digits with at most one point;
// 0 when the text does not begin with a number.
double VersionNumber(const char* text);
