#pragma once
// minisign's public-key and signature files, parsed strictly: the lines in their order, each
// comment behind its prefix, the base64 of exactly the bytes each line carries, a known
// algorithm, nothing else but the final line feed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
// Far above what minisign writes (a trusted comment is at most 8 KiB there).
inline constexpr std::size_t kMaxSignatureFileBytes = 16 * 1024;
inline constexpr std::size_t kMaxPublicKeyFileBytes = 4 * 1024;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

struct MinisignPublicKey {
    KeyId keyId{};
    std::array<std::uint8_t, kPublicKeyBytes> key{};
    std::string comment; // the untrusted comment, behind its prefix
};

struct MinisignSignature {
    bool prehashed = false; // the signature is of the file's BLAKE2b-512, not of the file itself
    KeyId keyId{};
    std::array<std::uint8_t, kSignatureBytes> signature{};
    std::string trustedComment; // behind its prefix; signed by globalSignature with the signature
    std::array<std::uint8_t, kSignatureBytes> globalSignature{};
};

[[nodiscard]] bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey* key, std::string* err);
[[nodiscard]] bool ParseMinisignSignature(std::string_view text, MinisignSignature* signature, std::string* err);

// The key ID as minisign shows it: 16 upper-case hex digits, its bytes read as a little-endian number.
std::string KeyIdText(const KeyId& id);
