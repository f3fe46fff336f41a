#include "digest/call_log_image.h"

#include "device/call_log.h"
#include "sys/file_io.h"
#include "sys/hex_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Far above any image file or flash dump: every update names its file in the kept call record,
// and a huge file given by mistake must not hold the update up while it is read.
constexpr std::uint64_t kMaxDigestBytes = 16 * 1024 * 1024;

// The digest of a regular file, as 64 hex digits; empty when it cannot be read whole. Opened
// without blocking, so a FIFO given as the image cannot stall the program here.
std::string FileSha256(const std::string& path, std::uint64_t& size)
{
    const Descriptor file = OpenRegularFile(path, size);
    if (!file.Valid() || size > kMaxDigestBytes)
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    std::array<unsigned char, kReadChunk> buffer;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        const std::size_t got = ReadAt(file.Get(), offset, buffer.data(), want);
        if (got != want || EVP_DigestUpdate(context.get(), buffer.data(), got) != 1)
            return {};
        offset += got;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return {};
    std::string hex;
    AppendHex(hex, digest.data(), length);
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

std::string FileSha256Hex(const std::string& path)
{
    std::uint64_t size = 0;
    return FileSha256(path, size);
}
