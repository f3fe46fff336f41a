/*
 * Turns the session header and each driver call into the text of a call-record line. Request and
 * register records are read as little-endian fields at fixed offsets; a null or short record
 * leaves those fields zero instead of being read past its end. QuotedText keeps raw line feeds and
 * quotes out of free-text fields.
 */
#include "call_record.h"

#include "flash_layout.h"
#include "sys/hex_text.h"
#include "sys/utc_time.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

// Where the request record keeps its fields.
constexpr std::size_t kRecordCode = 0;
// The device address is 24 bits: high byte at offset 3, low 16 bits little-endian at offsets 4 and
// 5.
constexpr std::size_t kRecordAddressHigh = 3;
constexpr std::size_t kRecordAddressLow = 4;
constexpr std::size_t kRecordLength = 8;
// Ten bytes reach the end of the length field at offsets 8 and 9.
constexpr std::uint32_t kRecordMinSize = 10;
// Where the register record keeps its fields.
constexpr std::size_t kRegisterNumber = 0;
constexpr std::size_t kRegisterValue = 8;
constexpr std::uint32_t kRegisterMinSize = 12;

// Reads count bytes as a little-endian number from the last byte down: 34 12 with count 2 gives
// 0x12, then 0x1234.
std::uint32_t Le(const std::uint8_t* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

template <typename... Args>
std::string Printed(const char* format, Args... args)
{
    char text[160];
    const int length = std::snprintf(text, sizeof text, format, args...);
    // snprintf returns the length it wanted, so a longer text is cut to the 159 characters the
    // buffer holds; a negative result gives an empty string.
    return std::string(text, length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
}

} // namespace

std::string QuotedText(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A tab becomes \x09, DEL \x7f; bytes from 0x80 pass through unchanged.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += Printed("\\x%02x", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string CallRecordDate()
{
    return UtcText(std::time(nullptr), kUtcIsoFormat);
}

std::string FormatCallRecordHeader(const CallRecordHeader& header)
{
    std::string line = std::string(kCallRecordFormat) + " " + std::to_string(kCallRecordVersion);
    line += " program=" + QuotedText(header.program) + " version=" + QuotedText(header.version);
    line += " library=" + QuotedText(header.library) + " adapter=" + std::to_string(header.adapter);
    line += " date=" + header.date;
    if (header.hasImage)
        line += " " + ImageFields(header.image);
    return line;
}

std::string ImageFields(const CallRecordImage& image)
{
    std::string fields = "image=" + QuotedText(image.name);
    // Size and hash go together, only when the hash is known; an unreadable file gives just its
    // name.
    if (!image.sha256.empty())
        fields += " image_size=" + std::to_string(image.size) + " image_sha256=" + image.sha256;
    if (!image.signatureKeyId.empty())
        fields += " signature_key=" + image.signatureKeyId;
    return fields;
}

std::string OpenCallFields(std::int32_t result)
{
    return Printed("result=%" PRId32, result);
}

std::string CountCallFields(const std::uint32_t* count, std::int32_t result)
{
    // A null count logs as 0, so the line is still written.
    return Printed("count=%" PRIu32 " result=%" PRId32, count ? *count : 0u, result);
}

std::string HandleCallFields(std::int32_t index, const std::int32_t* handle, std::int32_t result)
{
    return Printed("index=%" PRId32 " handle=%" PRId32 " result=%" PRId32, index, handle ? *handle : -1, result);
}

RequestHead ReadRequestHead(const void* record, std::uint32_t size)
{
    RequestHead head;
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    if (bytes && size >= kRecordMinSize) {
        head.code = bytes[kRecordCode];
        // Bytes 01 00 20 at offsets 3 to 5 give address 0x012000.
        head.address = (std::uint32_t{bytes[kRecordAddressHigh]} << 16) | Le(bytes + kRecordAddressLow, 2);
        head.length = Le(bytes + kRecordLength, 2);
    }
    return head;
}

std::string RequestCallFields(const RequestHead& head, const void* record, std::uint32_t size, std::int32_t result)
{
    std::string fields =
        Printed("request=0x%02" PRIx32 " address=0x%06" PRIx32 " length=%" PRIu32 " size=%" PRIu32 " result=%" PRId32,
                head.code, head.address, head.length, size, result);
    // The data a write sends, or the data a successful read returns; a failed read returns none.
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    const bool read = head.code == kRequestRead;
    if (bytes && size > kRequestHeaderSize && (!read || result == 0)) {
        fields += " data=";
        // The data shown starts after the request header and is cut to the requested length or the
        // bytes the record holds, whichever is less.
        AppendHex(fields, bytes + kRequestHeaderSize, std::min<std::uint32_t>(head.length, size - kRequestHeaderSize));
    }
    return fields;
}

std::string RegisterCallFields(const void* record, std::uint32_t size, std::int32_t result)
{
    std::uint32_t number = 0, value = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    if (bytes && size >= kRegisterMinSize) {
        number = Le(bytes + kRegisterNumber, 2);
        value = Le(bytes + kRegisterValue, 4);
    }
    std::string fields =
        Printed("register=0x%03" PRIx32 " value=0x%08" PRIx32 " result=%" PRId32, number, value, result);
    if (bytes) {
        fields += " record=";
        // The record's bytes show even when too short to decode, capped at kHwRegisterRecordSize.
        AppendHex(fields, bytes, std::min(size, kHwRegisterRecordSize));
    }
    return fields;
}
