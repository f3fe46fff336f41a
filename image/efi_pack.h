#pragma once
// Making encrypted containers: whole ones in memory, and ones too large for memory described
// as the pieces of a sparse file.
#include <cstdint>
#include <string>
#include <vector>

// Wraps plain image bytes into a container under the fixed key, filled to whole blocks, in
// *container. False with why in *err when image is null with a length, or when the image is too
// long for a container's 32-bit lengths.
[[nodiscard]] bool PackEfiContainer(const std::uint8_t* image, std::uint32_t length,
                                    std::vector<std::uint8_t>* container, std::string* err);

// A container too large to build in memory, described as the pieces that are not zero: the
// header, the blocks of the start marker and of the image's first bytes (head), and the blocks
// of the end marker. The image bytes between are whatever zero ciphertext decrypts to. Written
// with the pieces in place and the file extended to fileSize, sparse files of any size decode.
struct ContainerPiece {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};
struct SparseContainer {
    std::uint64_t fileSize;
    std::vector<ContainerPiece> pieces;
};
// False with why in *err when the head is not a part of the image.
[[nodiscard]] bool PackSparseEfiContainer(const std::uint8_t* head, std::uint32_t headLength, std::uint32_t imageLength,
                                          SparseContainer* container, std::string* err);
