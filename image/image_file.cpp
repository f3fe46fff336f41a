#include "image/image_file.h"

#include "device/flash_layout.h"
#include "image/efi_file.h"
#include "image/flash_image.h"
#include "image/image_layout.h"

#include "sys/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr std::uint64_t kMaxPlainFileSize = 0xFFFFFFFFull; // lengths are 32-bit
constexpr std::uint64_t kMaxRoomSize = 0xFFFFFFFFull;      // the decryption room's size is too

constexpr std::uint64_t WholeBlocks(std::uint64_t length)
{
    return (length + kBlowfishBlockSize - 1) / kBlowfishBlockSize * kBlowfishBlockSize;
}

// The one read from the file's start: a container's header and every block through the end
// marker of the longest image that is kept whole; of a plain file more than is kept.
constexpr std::size_t kHeadBytes =
    kEfiHeaderSize + WholeBlocks(kEfiStartMarkerSize + kMaxKeptImageBytes + kEfiEndMarkerSize);
static_assert(kHeadBytes >= kMaxKeptImageBytes);

// The image's bytes go at once; what the file was found to be stays.
bool Failed(LoadedImage* image, ImageLoadError* err, ImageFileError kind)
{
    image->data.reset();
    image->keptLength = 0;
    image->imageLength = 0;
    err->kind = kind;
    return false;
}

// The image's first bytes in a block of their own (at least one byte, so that an empty image
// still has an address).
std::unique_ptr<std::uint8_t[]> KeptBlock(std::uint32_t kept)
{
    return std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::uint32_t>(kept, 1));
}

// Reads count bytes at offset of the file; the number read, short only at its end or on an error.
using FileReader = std::function<std::size_t(std::uint64_t offset, std::uint8_t* destination, std::size_t count)>;

[[nodiscard]] bool LoadContainer(const FileReader& readFile, const std::vector<std::uint8_t>& head,
                                 std::uint64_t fileSize, std::uint32_t statedLength, LoadedImage* out,
                                 ImageLoadError* err)
{
    LoadedImage& image = *out;
    image.encrypted = true;
    image.statedLength = statedLength;
    if (head.size() != std::min<std::uint64_t>(fileSize, kHeadBytes))
        return Failed(out, err, ImageFileError::DecodeFailed);
    // The part decrypts as into a buffer of twice the stated length, filled with a byte that
    // no marker holds: what does not fit there does not decode.
    const std::uint64_t roomSize = 2ull * statedLength;
    if (roomSize > kMaxRoomSize)
        return Failed(out, err, ImageFileError::DecodeFailed);

    // Blocks behind what the first read took (a long image's end marker) are read where they lie.
    const auto read = [&](std::uint64_t offset, std::uint8_t* destination, std::size_t count) {
        const std::uint64_t at = kEfiHeaderSize + offset;
        if (at + count <= head.size()) {
            std::memcpy(destination, head.data() + at, count);
            return true;
        }
        return readFile(at, destination, count) == count;
    };
    const std::uint32_t kept = std::min(statedLength, kMaxKeptImageBytes);
    image.data = KeptBlock(kept);
    if (CEfiFile().Decode(read, fileSize - kEfiHeaderSize, statedLength, roomSize, image.data.get(), kept)
        != EfiDecode::Decoded)
        return Failed(out, err, ImageFileError::DecodeFailed);
    image.imageLength = statedLength;
    image.keptLength = kept;
    return true;
}

[[nodiscard]] bool LoadPlain(const std::vector<std::uint8_t>& head, std::uint64_t fileSize, LoadedImage* out,
                             ImageLoadError* err)
{
    LoadedImage& image = *out;
    if (fileSize > kMaxPlainFileSize || head.size() != std::min<std::uint64_t>(fileSize, kHeadBytes))
        return Failed(out, err, ImageFileError::ReadFailed);
    const auto length = static_cast<std::uint32_t>(fileSize);
    const std::uint32_t kept = std::min(length, kMaxKeptImageBytes);
    image.data = KeptBlock(kept);
    std::copy_n(head.begin(), kept, image.data.get());
    image.imageLength = length;
    image.keptLength = kept;
    return true;
}

// A copy of the whole flash: the image its scan takes as current, header and body, as a plain
// file holds them. An image that is current only because no slot's trailer matched is torn, and
// installing it would pass its damage off as a whole image.
[[nodiscard]] bool LoadDump(const FileReader& readFile, std::vector<std::uint8_t>& flash, LoadedImage* out,
                            ImageLoadError* err)
{
    LoadedImage& image = *out;
    flash.resize(kFlashSize);
    if (readFile(0, flash.data(), flash.size()) != flash.size())
        return Failed(out, err, ImageFileError::ReadFailed);
    auto current = std::make_unique<FlashImage>();
    std::uint32_t newSlot = 0;
    if (!FindCurrentImageInDump(flash.data(), current.get(), newSlot))
        return Failed(out, err, ImageFileError::DumpNoImage);
    if (!TrailerMatches(*current))
        return Failed(out, err, ImageFileError::DumpDamaged);
    const std::uint32_t length = current->totalLength;
    image.data = KeptBlock(length);
    std::copy_n(current->area, length, image.data.get());
    image.imageLength = length;
    image.keptLength = length;
    image.dumpSlot = current->slotOffset;
    return true;
}

[[nodiscard]] bool LoadFrom(const FileReader& readFile, std::uint64_t fileSize, LoadedImage* image, ImageLoadError* err)
{
    *image = LoadedImage();
    *err = ImageLoadError();
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kHeadBytes)));
    head.resize(readFile(0, head.data(), head.size()));
    const std::uint32_t stated = CEfiFile().ReadHeader(head.data(), head.size(), kEfiSignature);
    if (stated != 0)
        return LoadContainer(readFile, head, fileSize, stated, image, err);
    return fileSize == kFlashSize ? LoadDump(readFile, head, image, err) : LoadPlain(head, fileSize, image, err);
}

} // namespace

[[nodiscard]] bool LoadImageBytes(const std::string& path, LoadedImage* image, ImageLoadError* err)
{
    ImageFileRead read;
    const bool loaded = ReadImageFileOnce(path, &read, err);
    *image = std::move(read.image);
    return loaded;
}

[[nodiscard]] bool ReadImageFileOnce(const std::string& path, ImageFileRead* read, ImageLoadError* err)
{
    *read = ImageFileRead();
    *err = ImageLoadError();
    std::uint64_t fileSize = 0;
    Descriptor file;
    if (!OpenRegularFile(path, &file, &fileSize, &err->openErrno))
        return Failed(&read->image, err, ImageFileError::OpenFailed);
    read->fileSize = fileSize;
    if (fileSize > kMaxWholeFileReadBytes)
        return LoadImageFromFile(file.Get(), fileSize, &read->image, err);
    // Read whole before it is decoded, so that what is digested is what is written.
    read->fileBytes.resize(static_cast<std::size_t>(fileSize));
    std::size_t got = 0;
    int readErrno = 0;
    read->whole =
        ReadAt(file.Get(), 0, read->fileBytes.data(), read->fileBytes.size(), &got, &readErrno) && got == fileSize;
    if (!read->whole)
        read->fileBytes.clear();
    return LoadImageFromBytes(read->fileBytes.data(), read->whole ? fileSize : 0, fileSize, &read->image, err);
}

[[nodiscard]] bool LoadImageFromFile(int fd, std::uint64_t fileSize, LoadedImage* image, ImageLoadError* err)
{
    // A read that fails gives nothing: the loader judges any read short of what it asked as a
    // file it cannot take.
    return LoadFrom(
        [fd](std::uint64_t offset, std::uint8_t* destination, std::size_t count) -> std::size_t {
            std::size_t got = 0;
            int readErrno = 0;
            return ReadAt(fd, offset, destination, count, &got, &readErrno) ? got : 0;
        },
        fileSize, image, err);
}

[[nodiscard]] bool LoadImageFromBytes(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t fileSize,
                                      LoadedImage* image, ImageLoadError* err)
{
    return LoadFrom(
        [bytes, available](std::uint64_t offset, std::uint8_t* destination, std::size_t count) -> std::size_t {
            if (offset >= available)
                return 0;
            const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(count, available - offset));
            std::memcpy(destination, bytes + offset, got);
            return got;
        },
        fileSize, image, err);
}
