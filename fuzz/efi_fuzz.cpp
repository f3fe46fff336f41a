// Container bytes through CEfiFile::Load (from a memory file, as the program reads files) and
// through DecryptPayload directly, with buffers sized and filled as the program does.
#include "image/efi_file.h"
#include "image/image_layout.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Stated lengths above this are skipped: the buffer is twice the stated length, and the program
// refuses lengths that cannot fit the file anyway.
constexpr std::uint32_t kMaxStatedLength = 1u << 20;
constexpr std::size_t kMaxRoundTripLength = 1u << 16;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

struct MemoryFile {
    int fd = -1;
    std::string path;
};

const MemoryFile& TheFile()
{
    static const MemoryFile file = [] {
        MemoryFile f;
        f.fd = memfd_create("efi_fuzz", 0);
        Require(f.fd >= 0);
        f.path = "/proc/self/fd/" + std::to_string(f.fd);
        return f;
    }();
    return file;
}

void WriteFile(const std::uint8_t* data, std::size_t size)
{
    const MemoryFile& file = TheFile();
    Require(ftruncate(file.fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        Require(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

std::unique_ptr<std::uint8_t[]> FilledBuffer(std::uint32_t size)
{
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    std::memset(buffer.get(), kEfiBufferFill, size);
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    WriteFile(data, size);
    CEfiFile efi;
    const std::uint32_t header = efi.ReadHeader(TheFile().path.c_str(), kEfiSignature);

    if (size >= 5) {
        const std::uint32_t stated = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
        Require(header == 0 || header == stated);
        if (stated <= kMaxStatedLength) {
            const std::uint32_t bufferSize = 2 * stated;
            auto loadBuffer = FilledBuffer(bufferSize);
            std::uint32_t imageLength = 0;
            const bool loaded = efi.Load(TheFile().path.c_str(), loadBuffer.get(), bufferSize, imageLength);
            if (loaded)
                Require(imageLength == stated && kEfiStartMarkerSize + stated + kEfiEndMarkerSize <= bufferSize);

            if (size >= kEfiHeaderSize) {
                // The encrypted part in a block of its own exact size.
                const std::size_t encryptedLength = size - kEfiHeaderSize;
                std::unique_ptr<std::uint8_t[]> encrypted(new std::uint8_t[encryptedLength]);
                std::memcpy(encrypted.get(), data + kEfiHeaderSize, encryptedLength);
                auto buffer = FilledBuffer(bufferSize);
                const bool decrypted = efi.DecryptPayload(
                    encrypted.get(), buffer.get(), static_cast<std::uint32_t>(encryptedLength), stated, bufferSize);
                if (data[0] == kEfiFormatByte && data[5] == 0x00) {
                    Require(decrypted == loaded);
                    if (loaded)
                        Require(std::memcmp(buffer.get(), loadBuffer.get(), stated) == 0);
                }
            }
        }
    }

    // Any other bytes, packed as an image, come back unchanged.
    if (size <= kMaxRoundTripLength && (size == 0 || data[0] != kEfiFormatByte)) {
        const auto length = static_cast<std::uint32_t>(size);
        const std::vector<std::uint8_t> packed = PackEfiContainer(data, length);
        const auto encryptedLength = static_cast<std::uint32_t>(packed.size() - kEfiHeaderSize);
        auto buffer = FilledBuffer(encryptedLength);
        Require(
            efi.DecryptPayload(packed.data() + kEfiHeaderSize, buffer.get(), encryptedLength, length, encryptedLength));
        Require(size == 0 || std::memcmp(buffer.get(), data, size) == 0);
    }
    return 0;
}
