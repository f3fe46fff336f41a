#pragma once
// SHA-256 digests as 64 lowercase hex digits: of bytes in memory, and of an image file read once
// and of the image the update would write from it. OpenSSL stays behind this interface.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kSha256HexLength = 64;

// The digest of bytes in memory; std::bad_alloc when OpenSSL cannot allocate, as for any allocation.
std::string Sha256Hex(const std::uint8_t* bytes, std::size_t count);

// 64 hex digits, either case: a digest a user may give.
[[nodiscard]] bool IsSha256Hex(std::string_view text);

// An image file's two digests: of the file as it lies, and of the image the update would write
// from it (header with its body length, body and checksum trailer; for a flash dump the image
// its scan finds current). Either is absent when it cannot be had: the file's for a file that was
// not read whole, the image's for a file that holds no valid image.
struct ImageFileDigests {
    std::optional<std::string> file;
    std::optional<std::string> image;
    std::uint64_t fileSize = 0; // with the file's digest
};
// Of a file read once: the file's digest is of exactly the bytes read (none for a file
// too large to be read whole), the image's of the image they decode to.
struct ImageFileRead;
ImageFileDigests DigestImageFileRead(const ImageFileRead& read);
