#include "digest/call_log_image.h"

#include "device/call_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The digest of a regular file, as 64 hex digits; empty when it cannot be read. Opened without
// blocking, so a FIFO given as the image cannot stall the program here.
std::string FileSha256(const std::string& path, std::uint64_t& size)
{
    const Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    std::array<unsigned char, kReadChunk> buffer;
    size = 0;
    for (;;) {
        const ssize_t got = read(file.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        size += static_cast<std::uint64_t>(got);
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return {};
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHexDigits[digest[i] >> 4];
        hex += kHexDigits[digest[i] & 0xF];
    }
    return hex;
}

} // namespace

void NameImageInCallLog(const std::string& path)
{
    if (!CallLogActive())
        return;
    CallRecordImage image;
    image.name = path;
    image.sha256 = FileSha256(path, image.size);
    if (image.sha256.empty())
        image.size = 0;
    SetCallLogImage(image);
}
