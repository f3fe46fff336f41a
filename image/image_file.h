#pragma once
// Loading an image file as the program does: a file that begins with the container header is
// decrypted, any other is taken byte for byte.
#include <cstdint>
#include <memory>
#include <string>

enum class ImageFileError {
    None,
    OpenFailed,   // plain file: cannot be opened, or is not a regular file
    ReadFailed,   // plain file: shorter than its length when read, or 4 GiB and more
    DecodeFailed, // container: cannot be read whole, a header byte is wrong, a marker is missing,
                  // or its stated length cannot fit the file
};

struct LoadedImage {
    ImageFileError error = ImageFileError::None;
    bool encrypted = false;
    std::uint32_t statedLength = 0; // the container's imageLength (0 for plain files)
    // The image bytes (imageLength of them at the start). For a container the buffer holds
    // 2 x imageLength bytes, 0xBC behind the image; for a plain file exactly the file.
    // Released at once when the load fails.
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t bufferSize = 0;
    std::uint32_t imageLength = 0;
};

LoadedImage LoadImageBytes(const std::string& path);
