/*
 * Reads, checks and builds image records. A record is a header with the body length little-endian
 * in bytes 4 and 5, then a body ending in a tag block (built text, a 0x0A 0x0D pair, then version
 * text), then a 16-bit byte sum stored high byte first. ReadSlot reads one slot, from the adapter
 * or from an in-memory dump through FlashSource, and stops early when the run flag drops; the
 * public readers and the slot scan all call it. FindCurrentImageIn walks kSlotOrder and takes the
 * first slot whose trailer matches, otherwise the first tagged image whose trailer does not.
 * BuildImageRecord builds from file bytes the layout a read slot has.
 */
#include "image/flash_image.h"

#include "device/flash_layout.h"
#include "device/raw_request.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace {

[[nodiscard]] bool IsWhitespace(std::uint8_t c)
{
    // Space, or tab through carriage return ('\t', '\n', '\v', '\f', '\r').
    return c == ' ' || (c >= '\t' && c <= '\r');
}
[[nodiscard]] bool IsVersionChar(std::uint8_t c)
{
    return (c >= '0' && c <= '9') || c == '.';
}
std::uint8_t Lower(std::uint8_t c)
{
    // ASCII only: adding 32 maps 'A' (65) to 'a' (97).
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

[[nodiscard]] bool Running(const RunningFlag* running)
{
    // A relaxed load: only the flag's value is read, and no other memory is ordered by it.
    return running->load(std::memory_order_relaxed) != 0;
}

[[nodiscard]] bool StartsWithIgnoringCase(const std::uint8_t* p, const std::uint8_t* end, const char* word,
                                          std::size_t length)
{
    // Fewer than length bytes left gives false before any byte is indexed, so no read passes end.
    if (static_cast<std::size_t>(end - p) < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (Lower(p[i]) != Lower(static_cast<std::uint8_t>(word[i])))
            return false;
    return true;
}

std::uint16_t BodyLength(const std::uint8_t* header)
{
    // Little-endian: bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(header[4] | (header[5] << 8));
}

enum class SlotRead { Image, NoImage, TransportFailed };

// Where the slots are read from: the adapter's flash, or a copy of it in memory (a backup file).
struct FlashSource {
    const std::uint8_t* dump = nullptr; // kFlashSize bytes; null: the adapter

    [[nodiscard]] bool Read(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) const
    {
        if (!dump)
            return FlashRead(offset, buffer, length);
        // Written so that offset + length cannot overflow. offset is bounded first; then length is
        // compared with what remains, so offset kFlashSize - 4 with length 8 is refused.
        if (offset > kFlashSize || length > kFlashSize - offset)
            return false;
        std::memcpy(buffer, dump + offset, length);
        return true;
    }
    [[nodiscard]] bool ReadRange(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length,
                                 const RunningFlag* running) const
    {
        // Only the adapter path takes running; a dump read always runs to its end.
        return dump ? Read(offset, buffer, length) : FlashReadRange(offset, buffer, length, 100, running);
    }
};

// ReadFlashImage's steps, telling a transport failure apart from a slot without an image.
// A read stopped by the run flag counts as Image (what ReadFlashImage returns then).
SlotRead ReadSlot(const FlashSource& source, std::uint32_t offset, FlashImage& image, const RunningFlag* running)
{
    // Zeroing first means fields that an early return leaves unset read as zero, and the area
    // behind the bytes actually read is zero for later comparisons.
    std::memset(&image, 0, sizeof image);
    if (!source.Read(offset, image.area, kImageHeaderSize))
        return SlotRead::TransportFailed;
    if (!Running(running))
        return SlotRead::Image;
    if (!IsImageHeaderValid(image.area))
        return SlotRead::NoImage;
    if (!Running(running))
        return SlotRead::Image;
    const std::uint32_t bodyLength = BodyLength(image.area);
    // Header, body and trailer must fit the record; a longer stated body is no image.
    if (kImageHeaderSize + bodyLength + kImageTrailerSize > kImageAreaSize)
        return SlotRead::NoImage;
    image.totalLength = static_cast<std::uint16_t>(kImageHeaderSize + bodyLength);
    if (!source.ReadRange(offset + kImageHeaderSize, image.area + kImageHeaderSize, bodyLength + kImageTrailerSize,
                          running))
        return SlotRead::TransportFailed;
    if (!Running(running))
        return SlotRead::Image;
    // The sum covers header and body but not the trailer; TrailerMatches later compares it with
    // the stored trailer.
    image.checksum = ImageChecksum(image.area, image.totalLength);
    return ParseImageTags(image.area + kImageHeaderSize, bodyLength, image.tags) ? SlotRead::Image : SlotRead::NoImage;
}

[[nodiscard]] bool HeaderErased(const std::uint8_t* header)
{
    // Every header byte equals kErasedByte; any other byte means something was written there.
    return std::all_of(header, header + kImageHeaderSize, [](std::uint8_t b) { return b == kErasedByte; });
}

// One scan step: the slot to read, the flag copied into the record, and the slot a new image would
// go to when this one is taken.
struct SlotChoice {
    std::uint32_t slot;
    std::uint8_t eraseAfterUpdate;
    std::uint32_t newSlot;
};
// Scanned top to bottom: an image at kSlotHigh sends the next image to kSlotMiddle, and one at
// kSlotMiddle or kSlotLow sends it to kSlotHigh or kSlotMiddle.
constexpr SlotChoice kSlotOrder[] = {
    {kSlotHigh, 1, kSlotMiddle},
    {kSlotMiddle, 1, kSlotHigh},
    {kSlotLow, 0, kSlotMiddle},
};

} // namespace

const std::uint8_t* FindLastTag(const std::uint8_t* start, std::uint32_t length, const char* tag, bool skipTag)
{
    const std::size_t t = std::strlen(tag);
    if (t > length)
        return nullptr;
    // Scans backwards from the last possible start, length - t, down to 0. The post-decrement lets
    // the unsigned pos reach 0; length 10 and a 3-byte tag test positions 7 to 0.
    for (std::size_t pos = length - t + 1; pos-- > 0;) {
        if (std::memcmp(start + pos, tag, t) == 0)
            return start + pos + (skipTag ? t : 0);
    }
    return nullptr;
}

[[nodiscard]] bool ParseImageTags(const std::uint8_t* body, std::uint32_t length, ImageTags& tags)
{
    std::memset(&tags, 0, sizeof tags);
    const std::uint8_t* end = body + length;
    // The last built tag wins, and p points just behind it.
    const std::uint8_t* p = FindLastTag(body, length, kTagBuilt, true);
    if (!p)
        return false;
    // Only one whitespace character is skipped.
    if (p < end && IsWhitespace(*p))
        ++p;
    const std::uint8_t* pair = nullptr;
    // The LF CR pair must lie wholly inside the body; a zero byte before it ends the search
    // without a match.
    for (const std::uint8_t* i = p; i < end && *i != 0; ++i) {
        if (i + 1 < end && i[0] == 0x0A && i[1] == 0x0D) {
            pair = i;
            break;
        }
    }
    if (!pair)
        return false;
    // The built text is cut to the field size; the memset above keeps shorter text
    // zero-terminated.
    std::memcpy(tags.built, p, std::min<std::size_t>(static_cast<std::size_t>(pair - p), kBuiltFieldSize));

    // The version tag is searched only from the pair onward, so it must follow the built text, and
    // its last occurrence there is used.
    const std::uint8_t* q = FindLastTag(pair, static_cast<std::uint32_t>(end - pair), kTagVersion, true);
    if (!q)
        return false;
    if (q < end && IsWhitespace(*q))
        ++q;
    if (StartsWithIgnoringCase(q, end, kLoaderWord, kLoaderWordLength)) {
        tags.isLoader = 1;
        q += kLoaderWordLength;
    }
    // Copies version characters until the first other byte. n + 1 < kVersionFieldSize keeps at
    // most size - 1 characters, so the zeroed last byte stays a terminator.
    for (std::size_t n = 0; q < end && IsVersionChar(*q) && n + 1 < kVersionFieldSize; ++q, ++n)
        tags.version[n] = static_cast<char>(*q);
    // found is set even when no version characters followed.
    tags.found = 1;
    return true;
}

[[nodiscard]] bool HasImageMagic(const std::uint8_t* header)
{
    return header[0] == kImageMagic0 && header[1] == kImageMagic1;
}

[[nodiscard]] bool IsImageHeaderValid(const std::uint8_t* header)
{
    return HasImageMagic(header) && BodyLength(header) <= kMaxBodyLength;
}

ImageHeaderFields ReadImageHeaderFields(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t available)
{
    ImageHeaderFields fields;
    // Too short for a header leaves the defaults: present false and both lengths -1.
    if (length < kImageHeaderSize || available < kImageHeaderSize)
        return fields;
    fields.present = true;
    fields.magicValid = HasImageMagic(bytes);
    fields.valid = IsImageHeaderValid(bytes);
    fields.statedBodyLength = BodyLength(bytes);
    const std::uint32_t bodyLength = length - kImageHeaderSize;
    fields.bodyLength = bodyLength;
    fields.checksumKnown = available >= length;
    if (fields.checksumKnown) {
        // The sum runs modulo 2^16: the stated length's bytes out, the true length's in.
        fields.checksum = static_cast<std::uint16_t>(ImageChecksum(bytes, length) - bytes[4] - bytes[5]
                                                     + static_cast<std::uint8_t>(bodyLength)
                                                     + static_cast<std::uint8_t>(bodyLength >> 8));
    }
    return fields;
}

std::uint16_t ImageChecksum(const std::uint8_t* bytes, std::uint32_t count)
{
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        sum += bytes[i];
    // Truncating the 32-bit total gives the sum modulo 65536.
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t StoredTrailer(const FlashImage& image)
{
    const std::uint32_t at = image.totalLength;
    // A trailer that would lie outside the area reads as 0.
    if (at + kImageTrailerSize > kImageAreaSize)
        return 0;
    return static_cast<std::uint16_t>((image.area[at] << 8) | image.area[at + 1]);
}

[[nodiscard]] bool TrailerMatches(const FlashImage& image)
{
    // StoredTrailer gives 0 for a trailer outside the area, and the last condition keeps such a
    // record from matching a checksum of 0.
    return image.totalLength >= kImageHeaderSize && StoredTrailer(image) == image.checksum
           && image.totalLength + kImageTrailerSize <= kImageAreaSize;
}

[[nodiscard]] bool ReadFlashImage(std::uint32_t offset, FlashImage& image, const RunningFlag* running)
{
    // A default FlashSource has a null dump, so this reads through the adapter.
    return ReadSlot(FlashSource{}, offset, image, running) == SlotRead::Image;
}

[[nodiscard]] bool ReadDumpImage(const std::uint8_t* flash, std::uint32_t offset, FlashImage& image)
{
    // The flag stays 1, so no step ends early.
    const RunningFlag running{1};
    return ReadSlot(FlashSource{flash}, offset, image, &running) == SlotRead::Image;
}

ImageRefusal BuildImageRecord(FlashImage& image, const std::uint8_t* bytes, std::uint32_t length)
{
    // The trailer must fit behind the image in the record.
    if (length > kMaxImageFileLength || length <= kImageHeaderSize || length + kImageTrailerSize > kImageAreaSize)
        return ImageRefusal::Length;
    if (!HasImageMagic(bytes))
        return ImageRefusal::Magic;
    if (!IsImageHeaderValid(bytes))
        return ImageRefusal::BodyLength;
    // Only area, totalLength, checksum and tags are written; slotOffset and eraseAfterUpdate keep
    // what they held.
    std::memcpy(image.area, bytes, length);
    image.totalLength = static_cast<std::uint16_t>(length);
    const std::uint32_t bodyLength = length - kImageHeaderSize;
    // The header's stated body length is replaced by the true one, so the file's value matters
    // only in passing IsImageHeaderValid.
    image.area[4] = static_cast<std::uint8_t>(bodyLength);
    image.area[5] = static_cast<std::uint8_t>(bodyLength >> 8);
    // Summed after the rewrite, so the trailer covers the corrected length bytes.
    image.checksum = ImageChecksum(image.area, length);
    image.area[length] = static_cast<std::uint8_t>(image.checksum >> 8);
    image.area[length + 1] = static_cast<std::uint8_t>(image.checksum);
    // With NoTags the record is still fully built.
    return ParseImageTags(image.area + kImageHeaderSize, bodyLength, image.tags) ? ImageRefusal::None
                                                                                 : ImageRefusal::NoTags;
}

[[nodiscard]] bool ImageFromFile(FlashImage& image, const std::uint8_t* bytes, std::uint32_t length)
{
    return BuildImageRecord(image, bytes, length) == ImageRefusal::None;
}

namespace {
[[nodiscard]] bool FindCurrentImageIn(const FlashSource& source, FlashImage* image, std::uint32_t& newSlot,
                                      const RunningFlag* running, PassedSlot* passedOver)
{
    // Cleared first, so a caller sees no passed slot unless one is found.
    if (passedOver)
        *passedOver = {};
    std::unique_ptr<FlashImage> temporary;
    // A record is still needed for the reads when the caller passes none; it is heap-allocated
    // because FlashImage holds a whole area.
    if (!image) {
        temporary = std::make_unique<FlashImage>();
        image = temporary.get();
    }
    // A slot whose trailer matches wins; an image with a valid header and tags over a body
    // that does not add up (torn by a power cut) is taken only when no slot's trailer matches.
    std::unique_ptr<FlashImage> fallback;
    const SlotChoice* fallbackChoice = nullptr;
    // The first slot read past whose header is not erased, before the one taken.
    PassedSlot passed;
    PassedSlot passedBeforeFallback;
    // Whether the most recent slot's read ended as Image, which decides the result when the flag
    // drops.
    bool last = false;
    for (const SlotChoice& choice : kSlotOrder) {
        const SlotRead read = ReadSlot(source, choice.slot, *image, running);
        if (read == SlotRead::TransportFailed)
            return false;
        last = read == SlotRead::Image;
        // A slot with no image, or a read the flag stopped, is passed over. It is recorded only if
        // it is the first such slot with a non-erased header.
        if (!last || !Running(running)) {
            if (!passed.slot && !HeaderErased(image->area))
                passed.slot = choice.slot;
            continue;
        }
        if (TrailerMatches(*image)) {
            image->slotOffset = choice.slot;
            image->eraseAfterUpdate = choice.eraseAfterUpdate;
            newSlot = choice.newSlot;
            if (passedOver)
                *passedOver = passed;
            return true;
        }
        // Only the first damaged image is kept as fallback, together with the passed slot as it
        // stood before it.
        if (!fallback) {
            fallback = std::make_unique<FlashImage>(*image);
            fallbackChoice = &choice;
            passedBeforeFallback = passed;
        }
        // A damaged image becomes the passed slot only if nothing was passed before it.
        if (!passed.slot)
            passed = {.slot = choice.slot, .damagedImage = true, .totalLength = image->totalLength};
        if (!passed.headerOnlySlot) {
            passed.headerOnlySlot = choice.slot;
            passed.headerOnlyTags = image->tags;
        }
    }
    // The fallback is taken only while the flag is still set.
    if (fallback && Running(running)) {
        *image = *fallback;
        image->slotOffset = fallbackChoice->slot;
        image->eraseAfterUpdate = fallbackChoice->eraseAfterUpdate;
        newSlot = fallbackChoice->newSlot;
        if (passedOver)
            *passedOver = passedBeforeFallback;
        return true;
    }
    // With the flag still set, reaching here means no slot held an image, so the result is false.
    // With the flag dropped, it is true when the last slot's read ended as Image, as
    // ReadFlashImage behaves.
    return !Running(running) && last;
}
} // namespace

[[nodiscard]] bool FindCurrentImage(FlashImage* image, std::uint32_t& newSlot, const RunningFlag* running,
                                    PassedSlot* passedOver)
{
    return FindCurrentImageIn(FlashSource{}, image, newSlot, running, passedOver);
}

[[nodiscard]] bool FindCurrentImageInDump(const std::uint8_t* flash, FlashImage* image, std::uint32_t& newSlot)
{
    const RunningFlag running{1};
    return FindCurrentImageIn(FlashSource{flash}, image, newSlot, &running, nullptr);
}

SlotContent ReadSlotContent(std::uint32_t offset, FlashImage& image)
{
    const RunningFlag running{1};
    const SlotRead read = ReadSlot(FlashSource{}, offset, image, &running);
    if (read == SlotRead::TransportFailed)
        return SlotContent::Unreadable;
    if (read == SlotRead::Image)
        return TrailerMatches(image) ? SlotContent::Image : SlotContent::DamagedImage;
    // "No image" is the verdict that lets another image start, and one wrong byte in a header or
    // a tag would give it: it stands only when a second read of the slot gives the same bytes.
    auto again = std::make_unique<FlashImage>();
    // The two reads compare the whole area, so the zeroed bytes past what each read took must
    // agree too.
    if (ReadSlot(FlashSource{}, offset, *again, &running) != SlotRead::NoImage
        || std::memcmp(image.area, again->area, sizeof image.area) != 0)
        return SlotContent::Unreadable;
    return SlotContent::NoImage;
}

[[nodiscard]] bool SameImage(const FlashImage& a, const FlashImage& b)
{
    // Lengths and checksums are compared before the bytes, and only the first totalLength bytes;
    // the trailer bytes and parsed tags are not compared.
    return a.totalLength == b.totalLength && a.checksum == b.checksum
           && std::memcmp(a.area, b.area, a.totalLength) == 0;
}

double VersionNumber(const char* text)
{
    // Digits with at most one point, read in the C locale whatever the process's locale is.
    const char* end = text;
    bool point = false;
    // Takes digits and the first point only: "1.2.3" stops at "1.2" and "10.04b" gives 10.04.
    while ((*end >= '0' && *end <= '9') || (*end == '.' && !point)) {
        point = point || *end == '.';
        ++end;
    }
    double value = 0;
    // Empty text or a lone "." fails to parse and gives 0.
    if (std::from_chars(text, end, value, std::chars_format::fixed).ec != std::errc())
        return 0;
    return value;
}
