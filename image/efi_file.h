#pragma once
// The encrypted image container: a 20-byte header in clear, then the image between a start and
// an end marker, Blowfish-encrypted in ECB mode under the fixed key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Reads count bytes of a container's encrypted part, from offset on (counted from the part's
// start), into destination; false when they cannot all be read.
using EncryptedPartReader = std::function<bool(std::uint64_t offset, std::uint8_t* destination, std::size_t count)>;

// How decoding an encrypted part ended.
enum class EfiDecode {
    Decoded,
    DoesNotFit,    // refused before reading: not whole blocks, or the part or its end marker lies
                   // beyond the room the loader grants
    ReadFailed,    // the reader could not deliver a block
    NoStartMarker, // the first blocks do not decrypt to the start marker
    NoEndMarker,   // the end marker is missing, or the part ends before the marker would
};

class CEfiFile {
public:
    virtual ~CEfiFile() = default;
    // The stated image length when the size bytes at header begin with the container header,
    // signature included; 0 otherwise, also for a stated length of 0.
    std::uint32_t ReadHeader(const std::uint8_t* header, std::size_t size, const char* signature) const;
    // Decodes an encrypted part of encryptedLength bytes that states imageLength. roomSize is
    // the size of the buffer the part would decrypt into (twice the stated length when
    // loading): a part or an end marker beyond it is refused. ECB lets each block decrypt on its
    // own, so only the blocks of the start marker, of the first `capacity` image bytes and of
    // the end marker are read. On Decoded, image holds the first min(imageLength, capacity)
    // image bytes; otherwise image is not written.
    [[nodiscard]] EfiDecode Decode(const EncryptedPartReader& read, std::uint64_t encryptedLength,
                                   std::uint32_t imageLength, std::uint64_t roomSize, std::uint8_t* image,
                                   std::uint32_t capacity) const;
};
