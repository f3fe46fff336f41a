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

LoadedImage Failed(LoadedImage image, ImageFileError error)
{
    image.data.reset();
    image.keptLength = 0;
    image.imageLength = 0;
    image.error = error;
    return image;
}

// The image's first bytes in a block of their own (at least one byte, so that an empty image
// still has an address).
std::unique_ptr<std::uint8_t[]> KeptBlock(std::uint32_t kept)
{
    return std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::uint32_t>(kept, 1));
}

// Reads count bytes at offset of the file; the number read, short only at its end or on an error.
using FileReader = std::function<std::size_t(std::uint64_t offset, std::uint8_t* destination, std::size_t count)>;

LoadedImage LoadContainer(const FileReader& readFile, const std::vector<std::uint8_t>& head, std::uint64_t fileSize,
                          std::uint32_t statedLength)
{
    LoadedImage image;
    image.encrypted = true;
    image.statedLength = statedLength;
    if (head.size() != std::min<std::uint64_t>(fileSize, kHeadBytes))
        return Failed(std::move(image), ImageFileError::DecodeFailed);
    // The part decrypts as into a buffer of twice the stated length, filled with a byte that
    // no marker holds: what does not fit there does not decode.
    const std::uint64_t roomSize = 2ull * statedLength;
    if (roomSize > kMaxRoomSize)
        return Failed(std::move(image), ImageFileError::DecodeFailed);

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
        return Failed(std::move(image), ImageFileError::DecodeFailed);
    image.imageLength = statedLength;
    image.keptLength = kept;
    return image;
}

LoadedImage LoadPlain(const std::vector<std::uint8_t>& head, std::uint64_t fileSize)
{
    LoadedImage image;
    if (fileSize > kMaxPlainFileSize || head.size() != std::min<std::uint64_t>(fileSize, kHeadBytes))
        return Failed(std::move(image), ImageFileError::ReadFailed);
    const auto length = static_cast<std::uint32_t>(fileSize);
    const std::uint32_t kept = std::min(length, kMaxKeptImageBytes);
    image.data = KeptBlock(kept);
    std::copy_n(head.begin(), kept, image.data.get());
    image.imageLength = length;
    image.keptLength = kept;
    return image;
}

// A copy of the whole flash: the image its scan takes as current, header and body, as a plain
// file holds them. An image that is current only because no slot's trailer matched is torn, and
// installing it would pass its damage off as a whole image.
LoadedImage LoadDump(const FileReader& readFile, std::vector<std::uint8_t>& flash)
{
    LoadedImage image;
    flash.resize(kFlashSize);
    if (readFile(0, flash.data(), flash.size()) != flash.size())
        return Failed(std::move(image), ImageFileError::ReadFailed);
    auto current = std::make_unique<FlashImage>();
    std::uint32_t newSlot = 0;
    if (!FindCurrentImageInDump(flash.data(), current.get(), newSlot))
        return Failed(std::move(image), ImageFileError::DumpNoImage);
    if (!TrailerMatches(*current))
        return Failed(std::move(image), ImageFileError::DumpDamaged);
    const std::uint32_t length = current->totalLength;
    image.data = KeptBlock(length);
    std::copy_n(current->area, length, image.data.get());
    image.imageLength = length;
    image.keptLength = length;
    image.dumpSlot = current->slotOffset;
    return image;
}

LoadedImage LoadFrom(const FileReader& readFile, std::uint64_t fileSize)
{
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kHeadBytes)));
    head.resize(readFile(0, head.data(), head.size()));
    const std::uint32_t stated = CEfiFile().ReadHeader(head.data(), head.size(), kEfiSignature);
    if (stated != 0)
        return LoadContainer(readFile, head, fileSize, stated);
    return fileSize == kFlashSize ? LoadDump(readFile, head) : LoadPlain(head, fileSize);
}

} // namespace

LoadedImage LoadImageBytes(const std::string& path)
{
    return ReadImageFileOnce(path).image;
}

ImageFileRead ReadImageFileOnce(const std::string& path)
{
    ImageFileRead read;
    std::uint64_t fileSize = 0;
    errno = 0;
    const Descriptor file = OpenRegularFile(path, fileSize);
    if (!file.Valid()) {
        read.image.openErrno = errno;
        read.image = Failed(std::move(read.image), ImageFileError::OpenFailed);
        return read;
    }
    read.fileSize = fileSize;
    if (fileSize > kMaxWholeFileReadBytes) {
        read.image = LoadImageFromFile(file.Get(), fileSize);
        return read;
    }
    // Read whole before it is decoded, so that what is digested is what is written.
    read.fileBytes.resize(static_cast<std::size_t>(fileSize));
    read.whole = ReadAt(file.Get(), 0, read.fileBytes.data(), read.fileBytes.size()) == fileSize;
    if (!read.whole)
        read.fileBytes.clear();
    read.image = LoadImageFromBytes(read.fileBytes.data(), read.whole ? fileSize : 0, fileSize);
    return read;
}

LoadedImage LoadImageFromFile(int fd, std::uint64_t fileSize)
{
    return LoadFrom([fd](std::uint64_t offset, std::uint8_t* destination,
                         std::size_t count) { return ReadAt(fd, offset, destination, count); },
                    fileSize);
}

LoadedImage LoadImageFromBytes(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t fileSize)
{
    return LoadFrom(
        [bytes, available](std::uint64_t offset, std::uint8_t* destination, std::size_t count) -> std::size_t {
            if (offset >= available)
                return 0;
            const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(count, available - offset));
            std::memcpy(destination, bytes + offset, got);
            return got;
        },
        fileSize);
}
