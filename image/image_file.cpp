#include "image/image_file.h"

#include "image/efi_file.h"
#include "image/image_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr std::uint64_t kMaxPlainFileSize = 0xFFFFFFFFull; // lengths are 32-bit

LoadedImage Failed(LoadedImage image, ImageFileError error)
{
    image.data.reset();
    image.bufferSize = 0;
    image.imageLength = 0;
    image.error = error;
    return image;
}

// fileSize: the size the caller found when it checked that the path is a regular file.
LoadedImage LoadContainer(const std::string& path, std::uint32_t statedLength, std::uint64_t fileSize)
{
    LoadedImage image;
    image.encrypted = true;
    image.statedLength = statedLength;
    // A stated length whose end marker would lie beyond the file cannot decode; refuse it
    // before allocating twice that length.
    const std::uint64_t needed = std::uint64_t{kEfiHeaderSize} + kEfiStartMarkerSize + statedLength + kEfiEndMarkerSize;
    if (needed > fileSize)
        return Failed(std::move(image), ImageFileError::DecodeFailed);
    const std::uint64_t size = 2ull * statedLength;
    image.data.reset(new (std::nothrow) std::uint8_t[size]);
    if (!image.data)
        return Failed(std::move(image), ImageFileError::DecodeFailed);
    image.bufferSize = size;
    std::memset(image.data.get(), kEfiBufferFill, size);
    CEfiFile efi;
    std::uint32_t length = 0;
    if (size > 0xFFFFFFFFull || !efi.Load(path.c_str(), image.data.get(), static_cast<std::uint32_t>(size), length))
        return Failed(std::move(image), ImageFileError::DecodeFailed);
    image.imageLength = length;
    return image;
}

LoadedImage LoadPlain(const std::string& path)
{
    LoadedImage image;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Failed(std::move(image), ImageFileError::OpenFailed);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // The path may have been replaced since the caller looked at it: check what was opened.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Failed(std::move(image), ImageFileError::OpenFailed);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > kMaxPlainFileSize)
        return Failed(std::move(image), ImageFileError::ReadFailed);
    image.data.reset(new (std::nothrow) std::uint8_t[size ? size : 1]);
    if (!image.data)
        return Failed(std::move(image), ImageFileError::ReadFailed);
    image.bufferSize = size;
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, image.data.get() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failed(std::move(image), ImageFileError::ReadFailed);
        done += static_cast<std::uint64_t>(n);
    }
    image.imageLength = static_cast<std::uint32_t>(size);
    return image;
}

} // namespace

LoadedImage LoadImageBytes(const std::string& path)
{
    // Probing a FIFO or a device for the container header could block: such paths fail as
    // plain files that cannot be opened.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return Failed(LoadedImage{}, ImageFileError::OpenFailed);
    CEfiFile efi;
    const std::uint32_t stated = efi.ReadHeader(path.c_str(), kEfiSignature);
    return stated != 0 ? LoadContainer(path, stated, static_cast<std::uint64_t>(info.st_size)) : LoadPlain(path);
}
