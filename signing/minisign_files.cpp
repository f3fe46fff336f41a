/*
 * Parses minisign public key and signature files from text. SplitLines cuts the text into lines,
 * and TakeComment checks each comment line's prefix and characters. DecodeBase64 turns each binary
 * line into exactly the expected number of bytes. On a key or signature line the first two bytes
 * name the algorithm and the next ones are the key ID. The parsers fill their output field by
 * field as each line passes, so after a failure it may hold part of a file. KeyIdText gives the ID
 * in the form shown to users.
 */
#include "signing/minisign_files.h"

#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kAlgorithmLegacy = "Ed";
constexpr std::string_view kAlgorithmPrehashed = "ED";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64 with its padding, of exactly `bytes` bytes; the unused bits must be zero.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, std::size_t bytes)
{
    // Each group of four characters carries three bytes; for 64 bytes that is 22 groups, 88
    // characters and 2 padding characters.
    const std::size_t groups = (bytes + 2) / 3;
    if (text.size() != groups * 4)
        return std::nullopt;
    const std::size_t padding = groups * 3 - bytes;
    std::vector<std::uint8_t> out;
    out.reserve(groups * 3);
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[g * 4 + i];
            // Only the last group may hold '='; one anywhere else fails Base64Value and refuses
            // the text.
            const bool padded = g + 1 == groups && i >= 4 - padding;
            int digit = 0;
            if (padded) {
                if (c != '=')
                    return std::nullopt;
            } else if ((digit = Base64Value(c)) < 0) {
                return std::nullopt;
            }
            // A padding character adds six zero bits, so every group yields three bytes before
            // trimming.
            value = value << 6 | static_cast<std::uint32_t>(digit);
        }
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }
    // For 64 bytes the 66 decoded bytes must end in zeros: the low four bits of the last real
    // character and the whole last byte. This leaves each byte string with only one accepted text.
    for (std::size_t i = bytes; i < out.size(); ++i)
        if (out[i] != 0)
            return std::nullopt;
    out.resize(bytes);
    return out;
}

// The text split into lines: each ends in a line feed (a carriage return before it is dropped),
// the last one may end without. Empty when the text is empty.
std::vector<std::string_view> SplitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        // A text ending in a line feed gives no empty last line, so "a\nb\n" is two lines;
        // "a\n\nb" is three, one of them empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// A comment is shown to the user: no control characters.
[[nodiscard]] bool PrintableComment(std::string_view comment)
{
    for (const char c : comment) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab is let through, and bytes from 0x80 up pass, so UTF-8 comments are kept.
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

[[nodiscard]] bool TakeComment(std::string_view line, std::string_view prefix, std::string* comment, std::string* err,
                               const char* which)
{
    // substr clips to the line, so a line shorter than the prefix simply compares unequal.
    if (line.substr(0, prefix.size()) != prefix) {
        *err = std::string(which) + " line does not begin with '" + std::string(prefix) + "'";
        return false;
    }
    line.remove_prefix(prefix.size());
    if (!PrintableComment(line)) {
        *err = std::string(which) + " holds a control character";
        return false;
    }
    *comment = std::string(line);
    return true;
}

} // namespace

[[nodiscard]] bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey* key, std::string* err)
{
    const std::vector<std::string_view> lines = SplitLines(text);
    // The count is exact: an extra blank line between or after the two lines refuses the file.
    if (lines.size() != 2) {
        *err = "a public key file has 2 lines, this one " + std::to_string(lines.size());
        return false;
    }
    if (!TakeComment(lines[0], kUntrustedPrefix, &key->comment, err, "the untrusted comment"))
        return false;
    const auto bytes = DecodeBase64(lines[1], kKeyLineBytes);
    if (!bytes) {
        *err = "the key line is not the base64 of " + std::to_string(kKeyLineBytes) + " bytes";
        return false;
    }
    // A public key must carry the legacy algorithm; only a signature may also be the prehashed
    // form.
    if (std::string_view(reinterpret_cast<const char*>(bytes->data()), kAlgorithmBytes) != kAlgorithmLegacy) {
        *err = "the key's algorithm is not Ed25519";
        return false;
    }
    std::memcpy(key->keyId.data(), bytes->data() + kAlgorithmBytes, kKeyIdBytes);
    std::memcpy(key->key.data(), bytes->data() + kAlgorithmBytes + kKeyIdBytes, kPublicKeyBytes);
    return true;
}

[[nodiscard]] bool ParseMinisignSignature(std::string_view text, MinisignSignature* signature, std::string* err)
{
    const std::vector<std::string_view> lines = SplitLines(text);
    if (lines.size() != 4) {
        *err = "a signature file has 4 lines, this one " + std::to_string(lines.size());
        return false;
    }
    std::string untrusted;
    if (!TakeComment(lines[0], kUntrustedPrefix, &untrusted, err, "the untrusted comment"))
        return false;
    const auto bytes = DecodeBase64(lines[1], kSignatureLineBytes);
    if (!bytes) {
        *err = "the signature line is not the base64 of " + std::to_string(kSignatureLineBytes) + " bytes";
        return false;
    }
    // The two algorithm bytes are compared as text with the two codes; the prehashed form sets
    // prehashed.
    const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), kAlgorithmBytes);
    if (algorithm != kAlgorithmLegacy && algorithm != kAlgorithmPrehashed) {
        *err = "the signature's algorithm is neither Ed25519 nor Ed25519 of a BLAKE2b-512 hash";
        return false;
    }
    signature->prehashed = algorithm == kAlgorithmPrehashed;
    std::memcpy(signature->keyId.data(), bytes->data() + kAlgorithmBytes, kKeyIdBytes);
    std::memcpy(signature->signature.data(), bytes->data() + kAlgorithmBytes + kKeyIdBytes, kSignatureBytes);
    if (!TakeComment(lines[2], kTrustedPrefix, &signature->trustedComment, err, "the trusted comment"))
        return false;
    // The global signature line holds the signature bytes alone, with no algorithm or key ID.
    const auto global = DecodeBase64(lines[3], kSignatureBytes);
    if (!global) {
        *err = "the global signature line is not the base64 of " + std::to_string(kSignatureBytes) + " bytes";
        return false;
    }
    std::memcpy(signature->globalSignature.data(), global->data(), kSignatureBytes);
    return true;
}

std::string KeyIdText(const KeyId& id)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Bytes are written from the last to the first, two upper-case hex digits each: an ID of bytes
    // 0x01, 0xAB reads "AB01".
    for (std::size_t i = id.size(); i-- > 0;) {
        text += kHex[id[i] >> 4];
        text += kHex[id[i] & 0xf];
    }
    return text;
}
