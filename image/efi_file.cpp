#include "image/efi_file.h"

#include "image/blowfish.h"
#include "image/image_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens for reading without waiting: opening a FIFO for reading would otherwise block until a
// writer appears. Regular files read as usual.
File OpenForReading(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr)
        close(fd);
    return File(file);
}

std::uint32_t StatedLength(const std::uint8_t* header)
{
    return std::uint32_t{header[1]} | std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]} << 16
           | std::uint32_t{header[4]} << 24;
}

bool FormatBytesValid(const std::uint8_t* header)
{
    return header[0] == kEfiFormatByte && header[5] == 0x00;
}

} // namespace

std::uint32_t CEfiFile::ReadHeader(const char* path, const char* signature)
{
    if (path == nullptr || signature == nullptr)
        return 0;
    File file = OpenForReading(path);
    if (!file)
        return 0;
    std::uint8_t header[kEfiHeaderSize];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header)
        return 0;
    if (!FormatBytesValid(header))
        return 0;
    // All 14 signature bytes count; a shorter signature text stands for itself followed by zeros,
    // and nothing past its terminating zero is read.
    bool ended = false;
    for (std::size_t i = 0; i < kEfiSignatureSize; ++i) {
        const char expected = ended ? '\0' : signature[i];
        if (expected == '\0')
            ended = true;
        if (header[6 + i] != static_cast<std::uint8_t>(expected))
            return 0;
    }
    return StatedLength(header);
}

bool CEfiFile::Load(const char* path, std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t& imageLength)
{
    if (path == nullptr)
        return false;
    File file = OpenForReading(path);
    if (!file)
        return false;
    struct stat status {};
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (status.st_size < static_cast<off_t>(kEfiHeaderSize))
        return false;
    const auto size = static_cast<std::uint64_t>(status.st_size);

    std::uint8_t header[kEfiHeaderSize];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header)
        return false;
    if (!FormatBytesValid(header))
        return false;
    imageLength = StatedLength(header);

    // An encrypted part that cannot fit the buffer is refused before it is read, so a large file
    // never causes a large allocation.
    const std::uint64_t encryptedLength = size - kEfiHeaderSize;
    if (encryptedLength > bufferSize)
        return false;

    std::unique_ptr<std::uint8_t[]> encrypted;
    try {
        encrypted.reset(new std::uint8_t[encryptedLength == 0 ? 1 : encryptedLength]);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (std::fread(encrypted.get(), 1, encryptedLength, file.get()) != encryptedLength)
        return false;
    file.reset();
    return DecryptPayload(encrypted.get(), buffer, static_cast<std::uint32_t>(encryptedLength), imageLength,
                          bufferSize);
}

bool CEfiFile::DecryptPayload(const std::uint8_t* encrypted, std::uint8_t* buffer, std::uint32_t encryptedLength,
                              std::uint32_t imageLength, std::uint32_t bufferSize)
{
    if (encrypted == nullptr || buffer == nullptr)
        return false;
    if (encryptedLength % kBlowfishBlockSize != 0)
        return false;
    if (encryptedLength < kEfiStartMarkerSize)
        return false;
    if (encryptedLength > bufferSize)
        return false;
    const std::uint64_t endMarkerOffset = kEfiStartMarkerSize + std::uint64_t{imageLength};
    if (endMarkerOffset + kEfiEndMarkerSize > bufferSize)
        return false;

    CBlowfish cipher;
    cipher.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
    cipher.Decrypt(encrypted, buffer, encryptedLength);

    // Past the encrypted part the buffer keeps what the caller put there, so a part too short to
    // hold the end marker fails the comparison below.
    if (std::memcmp(buffer, kEfiStartMarker, kEfiStartMarkerSize) != 0)
        return false;
    if (std::memcmp(buffer + endMarkerOffset, kEfiEndMarker, kEfiEndMarkerSize) != 0)
        return false;
    std::memmove(buffer, buffer + kEfiStartMarkerSize, imageLength);
    return true;
}
