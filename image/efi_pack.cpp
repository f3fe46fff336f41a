/*
 * Builds encrypted containers. Each is a header holding the plain image length, then the start
 * marker, the image and the end marker, zero-padded to whole cipher blocks and Blowfish-encrypted
 * under the fixed key. PackEfiContainer lays the whole plaintext out in one buffer and encrypts it
 * in place. PackSparseEfiContainer fills only the blocks touched by the markers and the head,
 * encrypts each block by itself, and joins runs of consecutive blocks into pieces behind the
 * header piece. Both use ContainerHeader and EncryptedLength, so one image length gives the same
 * header and size either way.
 */
#include "image/efi_pack.h"
#include "image/blowfish.h"
#include "image/image_layout.h"

#include <array>
#include <cstring>
#include <map>
#include <utility>

namespace {

std::vector<std::uint8_t> ContainerHeader(std::uint32_t length)
{
    // Zero-filled, so every byte behind the signature stays zero.
    std::vector<std::uint8_t> header(kEfiHeaderSize, 0);
    header[0] = kEfiFormatByte;
    // The length is stored little-endian in bytes 1 to 4; 0x00012345 becomes 45 23 01 00.
    for (int i = 0; i < 4; ++i)
        header[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    header[5] = 0x00;
    // kEfiHeaderSize must leave room for the signature from offset 6.
    std::memcpy(header.data() + 6, kEfiSignature, kEfiSignatureSize);
    return header;
}

std::uint64_t EncryptedLength(std::uint32_t imageLength)
{
    const std::uint64_t plainLength = kEfiStartMarkerSize + std::uint64_t{imageLength} + kEfiEndMarkerSize;
    // Rounds up to whole blocks in 64 bits, so a length near UINT32_MAX cannot wrap. With 8-byte
    // blocks, a plain length of 21 gives (21 + 7) / 8 * 8 = 24.
    return (plainLength + kBlowfishBlockSize - 1) / kBlowfishBlockSize * kBlowfishBlockSize;
}

} // namespace

[[nodiscard]] bool PackEfiContainer(const std::uint8_t* image, std::uint32_t length, std::vector<std::uint8_t>* packed,
                                    std::string* err)
{
    // A null image is accepted only with length 0; the guard at the copy below then keeps memcpy
    // from touching it.
    if (image == nullptr && length != 0) {
        *err = "no image bytes for a length of " + std::to_string(length);
        return false;
    }
    const std::uint64_t encryptedLength = EncryptedLength(length);
    // The loader takes the encrypted part's length as 32 bits.
    if (encryptedLength > UINT32_MAX) {
        *err = "an image of " + std::to_string(length) + " bytes is too long for a container";
        return false;
    }

    std::vector<std::uint8_t> container = ContainerHeader(length);
    // resize zero-fills, which gives the padding behind the end marker.
    container.resize(kEfiHeaderSize + encryptedLength, 0);

    std::uint8_t* plain = container.data() + kEfiHeaderSize;
    std::memcpy(plain, kEfiStartMarker, kEfiStartMarkerSize);
    if (length != 0)
        std::memcpy(plain + kEfiStartMarkerSize, image, length);
    std::memcpy(plain + kEfiStartMarkerSize + length, kEfiEndMarker, kEfiEndMarkerSize);

    CBlowfish cipher;
    cipher.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
    // Encrypts in place; the check above keeps the length within 32 bits for this cast.
    cipher.Encrypt(plain, plain, static_cast<std::uint32_t>(encryptedLength));
    *packed = std::move(container);
    return true;
}

[[nodiscard]] bool PackSparseEfiContainer(const std::uint8_t* head, std::uint32_t headLength, std::uint32_t imageLength,
                                          SparseContainer* sparse, std::string* err)
{
    if (headLength > imageLength || (head == nullptr && headLength != 0)) {
        *err = "the head must be a part of the image";
        return false;
    }
    using Block = std::array<std::uint8_t, kBlowfishBlockSize>;
    // The map keeps blocks ordered by index, and the merge loop below relies on that order.
    std::map<std::uint64_t, Block> blocks; // plaintext of the blocks that are not all zero, by index
    // Each byte goes to block (at + i) / 8 at position (at + i) % 8; for example, at 13 is block
    // 1, byte 5. A block first touched here is value-initialised to zeros.
    const auto put = [&](std::uint64_t at, const void* bytes, std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i)
            blocks[(at + i) / kBlowfishBlockSize][(at + i) % kBlowfishBlockSize] =
                static_cast<const std::uint8_t*>(bytes)[i];
    };
    put(0, kEfiStartMarker, kEfiStartMarkerSize);
    put(kEfiStartMarkerSize, head, headLength);
    // The end marker lies right behind the image, so it may share a block with head bytes.
    put(kEfiStartMarkerSize + std::uint64_t{imageLength}, kEfiEndMarker, kEfiEndMarkerSize);

    CBlowfish cipher;
    cipher.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
    // The header is always the first piece, at offset 0.
    SparseContainer container{kEfiHeaderSize + EncryptedLength(imageLength), {{0, ContainerHeader(imageLength)}}};
    std::uint64_t next = 0; // the block index that would continue the last piece
    for (auto& [index, plain] : blocks) {
        cipher.Encrypt(plain.data(), plain.data(), kBlowfishBlockSize);
        // A new piece starts for the first block and whenever an index skips. Blocks 0, 1, 2 and
        // then 500 give a 24-byte piece at kEfiHeaderSize and one at kEfiHeaderSize + 4000.
        if (container.pieces.size() == 1 || index != next)
            container.pieces.push_back({kEfiHeaderSize + index * kBlowfishBlockSize, {}});
        auto& bytes = container.pieces.back().bytes;
        bytes.insert(bytes.end(), plain.begin(), plain.end());
        next = index + 1;
    }
    *sparse = std::move(container);
    return true;
}
