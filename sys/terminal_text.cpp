#include "sys/terminal_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

constexpr unsigned char kLineFeed = 0x0A;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kBackslash = '\\';
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;

// Unicode's format characters (general category Cf) and the line and paragraph separators: they
// are invisible, and the bidirectional ones among them (U+202A-U+202E, U+2066-U+2069, U+200E,
// U+200F, U+061C) reorder the text around them, so a file name could show as another.
struct CodePointRange {
    char32_t first;
    char32_t last;
};
constexpr CodePointRange kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

[[nodiscard]] bool IsInvisible(char32_t codePoint)
{
    for (const CodePointRange& range : kInvisible)
        if (codePoint >= range.first && codePoint <= range.last)
            return true;
    return false;
}

struct Decoded {
    std::size_t length; // 0 when the bytes at the position are not valid UTF-8
    char32_t codePoint;
};

[[nodiscard]] bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// One UTF-8 sequence of two to four bytes at text[at], refusing overlong forms, surrogates and
// code points past U+10FFFF.
Decoded DecodeMultiByte(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        smallest = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() - at < length)
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!IsContinuation(byte))
            return {0, 0};
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return {0, 0};
    return {length, codePoint};
}

void AppendEscape(std::string& out, const char* format, unsigned value)
{
    char escape[16];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

} // namespace

std::string TerminalSafe(std::string_view text, bool keepLineFeeds)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            const bool control = byte < 0x20 || byte == kDelete;
            if (byte == kBackslash)
                out += "\\\\";
            else if (control && !(keepLineFeeds && byte == kLineFeed))
                AppendEscape(out, "\\x%02x", byte);
            else
                out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const Decoded decoded = DecodeMultiByte(text, at);
        if (decoded.length == 0) {
            // A byte outside valid UTF-8: a C1 control on terminals that take raw 8-bit controls.
            if (byte <= kLastC1)
                AppendEscape(out, "\\x%02x", byte);
            else
                out += static_cast<char>(byte);
            ++at;
            continue;
        }
        if (decoded.codePoint >= kFirstC1 && decoded.codePoint <= kLastC1)
            AppendEscape(out, "\\u%04x", static_cast<unsigned>(decoded.codePoint));
        else if (IsInvisible(decoded.codePoint))
            AppendEscape(out, decoded.codePoint > 0xFFFF ? "\\U%08x" : "\\u%04x",
                         static_cast<unsigned>(decoded.codePoint));
        else
            out.append(text.substr(at, decoded.length));
        at += decoded.length;
    }
    return out;
}
