#pragma once
// The encrypted image container: a 20-byte header in clear, then the image between a start and
// an end marker, Blowfish-encrypted in ECB mode under the fixed key.
#include <cstdint>
#include <vector>

class CEfiFile {
public:
    virtual ~CEfiFile() = default;
    // The stated image length, or 0 when the file does not begin with the container header.
    std::uint32_t ReadHeader(const char* path, const char* signature);
    // Reads and decrypts the file into buffer (bufferSize bytes); the image then stands at its
    // start. imageLength receives the stated length, whether or not decryption succeeds.
    bool Load(const char* path, std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t& imageLength);
    // Decrypts encryptedLength bytes into buffer and moves the image over the start marker.
    // bufferSize bounds every write; false when the data does not fit or a marker is missing.
    bool DecryptPayload(const std::uint8_t* encrypted, std::uint8_t* buffer, std::uint32_t encryptedLength,
                        std::uint32_t imageLength, std::uint32_t bufferSize);
};

// Wraps plain image bytes into a container under the fixed key, filled to whole blocks.
std::vector<std::uint8_t> PackEfiContainer(const std::uint8_t* image, std::uint32_t length);
