#include "image/blowfish.h"
#include "image/efi_file.h"
#include "image/image_layout.h"

#include <cstring>
#include <stdexcept>

std::vector<std::uint8_t> PackEfiContainer(const std::uint8_t* image, std::uint32_t length)
{
    if (image == nullptr && length != 0)
        throw std::invalid_argument("PackEfiContainer: no image bytes");
    const std::uint64_t plainLength = kEfiStartMarkerSize + std::uint64_t{length} + kEfiEndMarkerSize;
    const std::uint64_t encryptedLength =
        (plainLength + kBlowfishBlockSize - 1) / kBlowfishBlockSize * kBlowfishBlockSize;
    // The loader takes the encrypted part's length as 32 bits.
    if (encryptedLength > UINT32_MAX)
        throw std::length_error("PackEfiContainer: image too large");

    std::vector<std::uint8_t> container(kEfiHeaderSize + encryptedLength, 0);
    std::uint8_t* header = container.data();
    header[0] = kEfiFormatByte;
    for (int i = 0; i < 4; ++i)
        header[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    header[5] = 0x00;
    std::memcpy(header + 6, kEfiSignature, kEfiSignatureSize);

    std::uint8_t* plain = container.data() + kEfiHeaderSize;
    std::memcpy(plain, kEfiStartMarker, kEfiStartMarkerSize);
    if (length != 0)
        std::memcpy(plain + kEfiStartMarkerSize, image, length);
    std::memcpy(plain + kEfiStartMarkerSize + length, kEfiEndMarker, kEfiEndMarkerSize);

    CBlowfish cipher;
    cipher.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
    cipher.Encrypt(plain, plain, static_cast<std::uint32_t>(encryptedLength));
    return container;
}
