/*
 * Wraps OpenSSL's EVP interface: a context is created and set up for SHA-256, fed the bytes,
 * finalised, and turned into hex by AppendHex. Any OpenSSL failure becomes std::bad_alloc.
 * DigestImageFileRead digests the file's bytes when they were read whole, and the record that
 * BuildImageRecord builds from the decoded image.
 */
#include "digest/sha256.h"

#include "image/flash_image.h"
#include "image/image_file.h"
#include "sys/hex_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// An init failure resets the pointer to null, so callers test one condition. The unique_ptr frees
// the context on every path.
DigestContext NewContext()
{
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        context.reset();
    return context;
}

std::string FinalHex(EVP_MD_CTX* context)
{
    // The buffer is sized for any digest. SHA-256 sets length to 32, which gives 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1)
        return {};
    std::string hex;
    AppendHex(hex, digest.data(), length);
    return hex;
}

} // namespace

std::string Sha256Hex(const std::uint8_t* bytes, std::size_t count)
{
    // A digest of bytes in memory fails only when OpenSSL cannot allocate: as any allocation.
    const DigestContext context = NewContext();
    if (!context || EVP_DigestUpdate(context.get(), bytes, count) != 1)
        throw std::bad_alloc();
    std::string hex = FinalHex(context.get());
    if (hex.empty())
        throw std::bad_alloc();
    return hex;
}

[[nodiscard]] bool IsSha256Hex(std::string_view text)
{
    // Case is accepted as given, not normalised.
    return text.size() == kSha256HexLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

ImageFileDigests DigestImageFileRead(const ImageFileRead& read)
{
    ImageFileDigests digests;
    if (read.whole) {
        digests.file = Sha256Hex(read.fileBytes.data(), read.fileBytes.size());
        // fileSize is set only together with the file's digest.
        digests.fileSize = read.fileSize;
    }
    if (!read.image.data)
        return digests;
    auto record = std::make_unique<FlashImage>();
    // The image digest covers the record's area up to totalLength plus the trailer, and only when
    // BuildImageRecord refuses nothing.
    if (BuildImageRecord(*record, read.image.data.get(), read.image.imageLength) == ImageRefusal::None)
        digests.image = Sha256Hex(record->area, record->totalLength + kImageTrailerSize);
    return digests;
}
