#pragma once
// Containers of the images the tests make: packing one of them fails only through a fault in the
// test, which then ends with the reason.
#include "image/efi_pack.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> Packed(const std::uint8_t* image, std::uint32_t length)
{
    std::vector<std::uint8_t> container;
    if (std::string err; !PackEfiContainer(image, length, &container, &err))
        throw std::logic_error(err);
    return container;
}

inline SparseContainer PackedSparse(const std::uint8_t* head, std::uint32_t headLength, std::uint32_t imageLength)
{
    SparseContainer container;
    if (std::string err; !PackSparseEfiContainer(head, headLength, imageLength, &container, &err))
        throw std::logic_error(err);
    return container;
}
