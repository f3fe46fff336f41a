#pragma once
// Loading an image file as the program does: a file that begins with the container header is
// decrypted, a file of exactly the flash's size (a flash dump, as a backup holds it) gives the
// image its scan finds current, any other is taken byte for byte. The file is opened once and
// read in bounded memory whatever its size: only the bytes that later steps can look at are kept.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class ImageFileError {
    None,
    OpenFailed,   // cannot be opened, or is not a regular file
    ReadFailed,   // plain file: shorter than its length when read, or 4 GiB and more
    DecodeFailed, // container: cannot be read whole, a marker is missing, or its parts do not fit
                  // the room of twice its stated length
    DumpNoImage,  // flash dump: its scan finds no current image
    DumpDamaged,  // flash dump: the current image's checksum trailer does not match its bytes
};

// Why a file gave no image.
struct ImageLoadError {
    ImageFileError kind = ImageFileError::None;
    // OpenFailed: the system's errno for the failed open (EISDIR for a folder), 0 when unknown.
    int openErrno = 0;
};

struct LoadedImage {
    bool encrypted = false;
    std::uint32_t statedLength = 0; // the container's imageLength (0 for plain files)
    std::uint32_t dumpSlot = 0;     // a flash dump: the slot its current image was taken from
    // The image's true length: a plain file's length, a container's stated length.
    std::uint32_t imageLength = 0;
    // The image's first keptLength bytes, min(imageLength, kMaxKeptImageBytes): all of any image
    // that can be accepted, the header of a longer one. Null when the load failed.
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t keptLength = 0;
};

// The image path holds, in *image; false with why in *err (and *image empty) when it holds none.
[[nodiscard]] bool LoadImageBytes(const std::string& path, LoadedImage* image, ImageLoadError* err);
// The same from a regular file already open, of the given size (as OpenRegularFile gives it), so
// that a caller that reads the file for another purpose too reads the same file.
[[nodiscard]] bool LoadImageFromFile(int fd, std::uint64_t fileSize, LoadedImage* image, ImageLoadError* err);
// The same from bytes already read: the file's first available bytes of fileSize (fewer only when
// the read stopped short, which then fails as a short read of the file does).
[[nodiscard]] bool LoadImageFromBytes(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t fileSize,
                                      LoadedImage* image, ImageLoadError* err);

// Files up to this size are read whole, once, and decoded from memory: far above any image file
// or flash dump, and the bound on what a digest of the file reads.
inline constexpr std::uint64_t kMaxWholeFileReadBytes = 16 * 1024 * 1024;

// An image file opened once: what it decodes to and, for a file of at most kMaxWholeFileReadBytes,
// every byte that was decoded, so that a digest of the file is of exactly those bytes.
struct ImageFileRead {
    LoadedImage image; // empty when the file holds no image
    std::uint64_t fileSize = 0;
    bool whole = false; // fileBytes holds the whole file
    std::vector<std::uint8_t> fileBytes;
};
// Fills *read with what was read, whether or not it decodes; false with why in *err when the
// file holds no image.
[[nodiscard]] bool ReadImageFileOnce(const std::string& path, ImageFileRead* read, ImageLoadError* err);
