/*
 * Turns each byte into two lowercase hex digits, high nibble first, so 0xA7 is appended as "a7".
 */
#include "sys/hex_text.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace

void AppendHex(std::string& out, const std::uint8_t* bytes, std::size_t count)
{
    const std::size_t at = out.size();
    out.resize(at + 2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        out[at + 2 * i] = kHexDigits[bytes[i] >> 4];
        out[at + 2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
}
