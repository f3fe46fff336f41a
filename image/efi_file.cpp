#include "image/efi_file.h"

#include "image/blowfish.h"
#include "image/image_layout.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t StatedLength(const std::uint8_t* header)
{
    return std::uint32_t{header[1]} | std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]} << 16
           | std::uint32_t{header[4]} << 24;
}

std::uint64_t BlockStart(std::uint64_t offset)
{
    return offset / kBlowfishBlockSize * kBlowfishBlockSize;
}

std::uint64_t BlockEnd(std::uint64_t offset)
{
    return BlockStart(offset + kBlowfishBlockSize - 1);
}

// The end marker spans at most three blocks.
constexpr std::size_t kEndMarkerBlockBytes = 3 * kBlowfishBlockSize;

// Decrypt takes a 32-bit length; larger ranges go in pieces of whole blocks.
void DecryptInPlace(const CBlowfish& cipher, std::uint8_t* bytes, std::uint64_t length)
{
    constexpr std::uint64_t kPiece = 1u << 30;
    for (std::uint64_t done = 0; done < length; done += kPiece) {
        const std::uint64_t piece = std::min(kPiece, length - done);
        cipher.Decrypt(bytes + done, bytes + done, static_cast<std::uint32_t>(piece));
    }
}

} // namespace

std::uint32_t CEfiFile::ReadHeader(const std::uint8_t* header, std::size_t size, const char* signature) const
{
    if (header == nullptr || signature == nullptr || size < kEfiHeaderSize)
        return 0;
    if (header[0] != kEfiFormatByte || header[5] != 0x00)
        return 0;
    // All 14 signature bytes count; a shorter signature text stands for itself followed by zeros,
    // and nothing past its terminating zero is read.
    bool ended = false;
    for (std::size_t i = 0; i < kEfiSignatureSize; ++i) {
        const char expected = ended ? '\0' : signature[i];
        if (expected == '\0')
            ended = true;
        if (header[6 + i] != static_cast<std::uint8_t>(expected))
            return 0;
    }
    return StatedLength(header);
}

EfiDecode CEfiFile::Decode(const EncryptedPartReader& read, std::uint64_t encryptedLength, std::uint32_t imageLength,
                           std::uint64_t roomSize, std::uint8_t* image, std::uint32_t capacity) const
{
    const std::uint64_t endMarker = kEfiStartMarkerSize + std::uint64_t{imageLength};
    if (encryptedLength % kBlowfishBlockSize != 0 || encryptedLength < kEfiStartMarkerSize || encryptedLength > roomSize
        || endMarker + kEfiEndMarkerSize > roomSize)
        return EfiDecode::DoesNotFit;

    CBlowfish cipher;
    cipher.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);

    // The start marker and the kept image bytes: whole blocks from the part's start. They lie
    // inside the part, which is whole blocks and at least as long as the start marker.
    const std::uint32_t kept = std::min(imageLength, capacity);
    const std::uint64_t headLength = std::min(BlockEnd(kEfiStartMarkerSize + std::uint64_t{kept}), encryptedLength);
    std::vector<std::uint8_t> head(headLength);
    if (!read(0, head.data(), head.size()))
        return EfiDecode::ReadFailed;
    DecryptInPlace(cipher, head.data(), head.size());
    if (std::memcmp(head.data(), kEfiStartMarker, kEfiStartMarkerSize) != 0)
        return EfiDecode::NoStartMarker;

    // A part that ends before the end marker would is compared against what lies behind it in
    // the room, which is never the marker.
    if (endMarker + kEfiEndMarkerSize > encryptedLength)
        return EfiDecode::NoEndMarker;
    const std::uint64_t tailStart = BlockStart(endMarker);
    const std::uint64_t tailEnd = BlockEnd(endMarker + kEfiEndMarkerSize);
    std::uint8_t tail[kEndMarkerBlockBytes];
    if (!read(tailStart, tail, static_cast<std::size_t>(tailEnd - tailStart)))
        return EfiDecode::ReadFailed;
    DecryptInPlace(cipher, tail, tailEnd - tailStart);
    if (std::memcmp(tail + (endMarker - tailStart), kEfiEndMarker, kEfiEndMarkerSize) != 0)
        return EfiDecode::NoEndMarker;

    if (kept != 0)
        std::memcpy(image, head.data() + kEfiStartMarkerSize, kept);
    return EfiDecode::Decoded;
}
