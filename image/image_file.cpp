#include "image/image_file.h"

#include "device/flash_layout.h"
#include "image/efi_file.h"
#include "image/flash_image.h"
#include "image/image_layout.h"

#include "sys/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

LoadedImage LoadContainer(int fd, const std::vector<std::uint8_t>& head, std::uint64_t fileSize,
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
        return ReadAt(fd, at, destination, count) == count;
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
LoadedImage LoadDump(int fd, std::vector<std::uint8_t>& flash)
{
    LoadedImage image;
    flash.resize(kFlashSize);
    if (ReadAt(fd, 0, flash.data(), flash.size()) != flash.size())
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

} // namespace

LoadedImage LoadImageBytes(const std::string& path)
{
    std::uint64_t fileSize = 0;
    errno = 0;
    const Descriptor file = OpenRegularFile(path, fileSize);
    if (!file.Valid()) {
        LoadedImage failed;
        failed.openErrno = errno;
        return Failed(std::move(failed), ImageFileError::OpenFailed);
    }
    return LoadImageFromFile(file.Get(), fileSize);
}

LoadedImage LoadImageFromFile(int fd, std::uint64_t fileSize)
{
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kHeadBytes)));
    head.resize(ReadAt(fd, 0, head.data(), head.size()));
    const std::uint32_t stated = CEfiFile().ReadHeader(head.data(), head.size(), kEfiSignature);
    if (stated != 0)
        return LoadContainer(fd, head, fileSize, stated);
    return fileSize == kFlashSize ? LoadDump(fd, head) : LoadPlain(head, fileSize);
}
