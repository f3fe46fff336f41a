#pragma once
// Makes tagged loader and firmware images: the factory content of the simulated adapter,
// the sample files, and the images of the tests.
#include <cstdint>
#include <string>
#include <vector>

struct ImageSpec {
    std::string version = "1.0";
    std::string built = "2026-01-01 12:00";
    bool loader = false;
    std::uint32_t bodyLength = 0; // at least what the tags need; code-like fill makes up the rest
    std::uint32_t seed = 1;       // varies the fill
};

// Header and body: the bytes of a plain image file.
std::vector<std::uint8_t> BuildImageFile(const ImageSpec& spec);
// The same with the checksum trailer, as the image stands in flash.
std::vector<std::uint8_t> BuildFlashImageBytes(const ImageSpec& spec);
