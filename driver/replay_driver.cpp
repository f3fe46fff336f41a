/*
 * Answers each driver export from a loaded call record instead of from hardware. Every export
 * describes what the host sent in the record's own words, and Take compares that "Name key=value
 * ..." text with the record's next call once Expected has stripped its output fields. A match
 * advances m_next and hands back the recorded result, plus any count, handle or read data. The
 * first mismatch, or a call past the record's end, sets m_diverged and sends one message to
 * m_complain; every later export returns kResultNotInRecord without a message. Finish reports
 * recorded calls the host never made.
 */
#include "driver/replay_driver.h"

#include "driver/sim_constants.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sim {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kHexDigits[] = "0123456789abcdef";
// The record bytes that hold a request's code, address and length, and a register's number and value.
constexpr std::uint32_t kRequestHeadBytes = 10;
constexpr std::uint32_t kRegisterHeadBytes = 12;

// Reads count bytes as a little-endian number, starting from the last byte so that it ends up most
// significant: bytes 0x34 0x12 with count 2 give 0x1234.
std::uint32_t Le(const std::uint8_t* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Lower case, two digits per byte, high nibble first: {0xab, 0x05} gives "ab05", the form
// DecodeHex reads back.
std::string Hex(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0xF];
    }
    return text;
}

// Formats one number into a 24-byte buffer; the formats used here print at most ten characters.
std::string Printed(const char* format, std::uint32_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "Name key=value ...": a call in the record's own words.
std::string Described(const std::string& name, const Fields& fields)
{
    // An empty field list gives just the name, as for VelOpen. Take compares this whole string, so
    // the order and spelling of the fields matter.
    std::string text = name;
    for (const auto& [key, value] : fields)
        text += " " + key + "=" + value;
    return text;
}

// Base-10 parse that fails unless the whole text is consumed; an empty text, which Field gives for
// a missing key, fails and leaves value unchanged.
template <typename T>
bool Number(std::string_view text, T& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

// Decodes the hex digits of text, as many bytes as there is room for; the record's parser has
// checked them.
void DecodeHex(std::string_view text, std::uint8_t* bytes, std::size_t room)
{
    // Stops after room bytes or when fewer than two digits are left, so a short data field fills
    // only the front of the area.
    for (std::size_t i = 0; i < room && 2 * i + 1 < text.size(); ++i)
        std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
}

// What the host sends with a raw request: code, device address, length, the record's size and,
// unless it is a read, the data it writes.
Fields RequestSent(const std::uint8_t* record, std::uint32_t size)
{
    // A record too short for its head is described with zero code, address and length but its real
    // size, so it is still compared against the record.
    std::uint32_t code = 0, address = 0, length = 0;
    if (record && size >= kRequestHeadBytes) {
        code = record[0];
        // The page byte at offset 3 sits above the 16-bit low part at offsets 4 and 5: page 0x81
        // with low 0x8010 gives 0x818010.
        address = (std::uint32_t{record[3]} << 16) | Le(record + 4, 2);
        length = Le(record + 8, 2);
    }
    Fields fields{{"request", Printed("0x%02x", code)},
                  {"address", Printed("0x%06x", address)},
                  {"length", Printed("%u", length)},
                  {"size", Printed("%u", size)}};
    // Data is described only for a write, and only as many bytes as both the length and the area
    // after the head allow: length 8 with a 4-byte area gives 4 bytes.
    if (record && size > kRecordHeadBytes && code != kCodeReadMemory)
        fields.emplace_back("data", Hex(record + kRecordHeadBytes, std::min(length, size - kRecordHeadBytes)));
    return fields;
}

// What the host sends with a register write: the register, the value and the whole record.
Fields RegisterSent(const std::uint8_t* record, std::uint32_t size)
{
    std::uint32_t reg = 0, value = 0;
    if (record && size >= kRegisterHeadBytes) {
        // Register number from bytes 0 and 1, value from bytes 8 to 11, both little-endian; a
        // shorter record reports zeros.
        reg = Le(record, 2);
        value = Le(record + 8, 4);
    }
    Fields fields{{"register", Printed("0x%03x", reg)}, {"value", Printed("0x%08x", value)}};
    // Whenever a pointer is given, the record bytes are described, capped at kRegisterRecordBytes.
    if (record)
        fields.emplace_back("record", Hex(record, std::min(size, kRegisterRecordBytes)));
    return fields;
}

// The recorded call's fields that the host sends: all but its results and a read's data.
Fields Expected(const ReplayCall& call)
{
    // Drops what the library hands back rather than receives. A read's data is output too, since
    // RequestSent describes data only for writes. What is left lines up with what the exports
    // build.
    Fields fields;
    for (const auto& [key, value] : call.Fields()) {
        const bool output = key == "result" || key == "count" || key == "handle"
                            || (key == "data" && call.name == "VelAdapterGetUsbRequest"
                                && call.Field("request") == Printed("0x%02x", kCodeReadMemory));
        if (!output)
            fields.emplace_back(std::string(key), std::string(value));
    }
    return fields;
}

} // namespace

ReplayDriver::ReplayDriver(ReplayRecord record, std::string name, std::function<void(const std::string&)> complain)
    : m_record(std::move(record)), m_name(std::move(name)), m_complain(std::move(complain))
{
}

std::optional<ReplayCall> ReplayDriver::Take(const std::string& name, const Fields& sent)
{
    // Refuses silently after a divergence, so that only the first difference is reported.
    if (m_diverged)
        return std::nullopt;
    // number is 1-based for messages, while m_next indexes the record.
    const std::size_t number = m_next + 1;
    const std::string came = Described(name, sent);
    if (m_next >= m_record.Size()) {
        m_diverged = true;
        m_complain("replay of " + m_name + ": call " + std::to_string(number) + " is past the record's end ("
                   + std::to_string(m_record.Size()) + " calls); came: " + came);
        return std::nullopt;
    }
    const ReplayCall call = m_record.Call(m_next);
    const std::string expected = Described(std::string(call.name), Expected(call));
    // Both sides are compared as one string: the same export, the same fields in the same order
    // and the same text, so a recorded "0X1A" does not match a sent "0x1a".
    if (expected != came) {
        m_diverged = true;
        m_complain("replay of " + m_name + ": call " + std::to_string(number) + " differs from the record (line "
                   + std::to_string(call.line) + "); expected: " + expected + "; came: " + came);
        return std::nullopt;
    }
    // Advances only on a match, so CallsMade counts the calls the record answered.
    ++m_next;
    return call;
}

std::int32_t ReplayDriver::ResultOf(const ReplayCall& call)
{
    // Starts at kResultNotInRecord, so a result that does not read as a number refuses the call.
    std::int32_t result = kResultNotInRecord;
    Number(call.Field("result"), result);
    return result;
}

std::int32_t ReplayDriver::Open(void*)
{
    // The block argument is not compared; VelOpen matches by name alone.
    const std::optional<ReplayCall> call = Take("VelOpen", {});
    return call ? ResultOf(*call) : kResultNotInRecord;
}

std::int32_t ReplayDriver::GetNumAvailAdapters(std::uint32_t* count)
{
    const std::optional<ReplayCall> call = Take("VelGetNumAvailAdapters", {});
    if (!call)
        return kResultNotInRecord;
    std::uint32_t recorded = 0;
    // Writes the recorded count only when the host gave somewhere to put it and the field reads as
    // a number; otherwise *count is left untouched.
    if (count && Number(call->Field("count"), recorded))
        *count = recorded;
    return ResultOf(*call);
}

std::int32_t ReplayDriver::AdapterGetHandle(std::int32_t index, std::int32_t* handle)
{
    // The index is all the host sends here, so it is the only field compared.
    const std::optional<ReplayCall> call = Take("VelAdapterGetHandle", {{"index", std::to_string(index)}});
    if (!call)
        return kResultNotInRecord;
    std::int32_t recorded = 0;
    if (handle && Number(call->Field("handle"), recorded))
        *handle = recorded;
    return ResultOf(*call);
}

std::int32_t ReplayDriver::AdapterGetUsbRequest(std::int32_t, void* recordPtr, std::uint32_t size)
{
    auto* record = static_cast<std::uint8_t*>(recordPtr);
    const std::optional<ReplayCall> call = Take("VelAdapterGetUsbRequest", RequestSent(record, size));
    if (!call)
        return kResultNotInRecord;
    const std::int32_t result = ResultOf(*call);
    // Read data is copied back only for a successful recorded read into a record with a data area.
    // The room is recomputed from the host's own length and size, the same count Parse checked the
    // data field against.
    if (result == kResultOk && record && size > kRecordHeadBytes && record[0] == kCodeReadMemory) {
        const std::size_t room = std::min<std::size_t>(Le(record + 8, 2), size - kRecordHeadBytes);
        DecodeHex(call->Field("data"), record + kRecordHeadBytes, room);
    }
    return result;
}

std::int32_t ReplayDriver::HwRegisterSet(std::int32_t, void* recordPtr, std::uint32_t size)
{
    // The handle argument is not compared, neither here nor in AdapterGetUsbRequest.
    const std::optional<ReplayCall> call =
        Take("SysDriverHwRegisterSet", RegisterSent(static_cast<std::uint8_t*>(recordPtr), size));
    return call ? ResultOf(*call) : kResultNotInRecord;
}

std::int32_t ReplayDriver::Close()
{
    const std::optional<ReplayCall> call = Take("VelClose", {});
    return call ? ResultOf(*call) : kResultNotInRecord;
}

void ReplayDriver::Finish()
{
    // Runs once; a second call says nothing.
    if (m_finished)
        return;
    m_finished = true;
    // Silent when the host diverged, which was already reported, or when it used up the record
    // exactly.
    if (m_diverged || m_next >= m_record.Size())
        return;
    const ReplayCall call = m_record.Call(m_next);
    // m_next is the number of calls that matched, so "after call N" names the last one the record
    // answered.
    m_complain("replay of " + m_name + ": the host stopped after call " + std::to_string(m_next) + "; "
               + std::to_string(m_record.Size() - m_next) + " calls of the record are left over, the first (line "
               + std::to_string(call.line) + "): " + Described(std::string(call.name), Expected(call)));
}

} // namespace sim
