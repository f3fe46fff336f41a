/*
 * Loads and checks a call record, then serves its calls as views into the kept text. Load reads a
 * regular file up to a size cap and hands the bytes to Parse. Parse checks the header's format and
 * version, then checks each call line with CheckCall, keeping only the line's number and offset.
 * Nothing is stored until every line has passed, so a failed parse leaves the record empty. Call
 * later re-splits a stored line into time, name and fields; Field, Has and Fields scan that field
 * text on each request.
 */
#include "driver/replay_record.h"

#include "driver/sim_constants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <type_traits>

namespace sim {

namespace {

// The only export names a call line may carry; CheckCall rejects any other.
constexpr const char* kExports[] = {
    "VelOpen", "VelGetNumAvailAdapters", "VelAdapterGetHandle", "VelAdapterGetUsbRequest", "SysDriverHwRegisterSet",
    "VelClose"};
constexpr std::size_t kBytesPerMb = 1024 * 1024;
// How much of a word from the record a message quotes.
constexpr std::size_t kMaxQuotedBytes = 80;
// Word separators on a line. The line feed is not among them because lines are cut at it first,
// but '\r' is, so a line's trailing '\r' never ends up inside a word.
constexpr std::string_view kSeparators = " \t\v\f\r";
constexpr std::string_view kHexPrefix = "0x";

[[nodiscard]] bool KnownExport(std::string_view name)
{
    return std::find(std::begin(kExports), std::end(kExports), name) != std::end(kExports);
}

// The next word of rest, which then holds what follows it; empty at the end.
std::string_view NextWord(std::string_view& rest)
{
    const std::size_t start = rest.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    // A last word with no separator after it runs to the end: find gives npos, which min clamps to
    // rest's size.
    const std::size_t end = std::min(rest.find_first_of(kSeparators), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// A word from the record as a message may show it: control bytes escaped, and cut short.
std::string Quoted(std::string_view word)
{
    std::string text;
    for (const char c : word.substr(0, kMaxQuotedBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        // Any byte outside printable ASCII becomes \xNN, so a quoted word cannot break the
        // one-line message.
        if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    // The ellipsis is added only when bytes were cut; a word of exactly 80 bytes is shown whole.
    if (word.size() > kMaxQuotedBytes)
        text += "...";
    return text;
}

// True when each byte is visible ASCII or one of kSeparators, so a NUL, another control byte or
// any byte from 0x7f up fails the line.
[[nodiscard]] bool PrintableWords(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte > 0x20 && byte < 0x7F) || kSeparators.find(c) != std::string_view::npos;
    });
}

// The whole text must parse in the given base, so "12x" or a leading '+' fails.
template <typename T>
bool ReadNumber(std::string_view text, T& value, int base = 10)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Needs a lower-case "0x" and at least one hex digit after it: "0x1A" gives 26, while "1A" and
// "0x" fail.
[[nodiscard]] bool HexNumber(std::string_view text, std::uint32_t& value)
{
    return text.starts_with(kHexPrefix) && text.size() > kHexPrefix.size()
           && text.find_first_not_of("0123456789abcdefABCDEF", kHexPrefix.size()) == std::string_view::npos
           && ReadNumber(text.substr(kHexPrefix.size()), value, 16);
}

// Even length and hex digits only, with no prefix; an empty text passes as zero bytes.
[[nodiscard]] bool HexBytes(std::string_view text)
{
    return text.size() % 2 == 0 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Checks one field a call must have, read as a number; why says what is wrong with it.
template <typename T>
bool Required(const ReplayCall& call, std::string_view key, T& value, std::string& why, bool hex = false)
{
    if (!call.Has(key)) {
        why = "the call has no " + std::string(key);
        return false;
    }
    const std::string_view text = call.Field(key);
    bool ok = false;
    // Only unsigned fields can be read as hex; for a signed type the hex flag is ignored.
    if constexpr (std::is_same_v<T, std::uint32_t>)
        ok = hex ? HexNumber(text, value) : ReadNumber(text, value);
    else
        ok = ReadNumber(text, value);
    // why is set only on failure. In a chain of Required calls joined by ||, the first one to fail
    // decides the message.
    if (!ok)
        why = std::string(key) + "=" + Quoted(text) + " is not a number";
    return ok;
}

// A hex field holds whole bytes: exactly `bytes` of them, or at most that many.
[[nodiscard]] bool CheckHexField(std::string_view key, std::string_view text, std::size_t bytes, bool exact,
                                 std::string& why)
{
    if (!HexBytes(text)) {
        why = std::string(key) + "=" + Quoted(text) + " is not hex";
        return false;
    }
    const std::size_t held = text.size() / 2;
    // Exact for request data, whose count follows from length and size; an upper bound for
    // register records.
    if (exact && held != bytes) {
        why =
            std::string(key) + "= holds " + std::to_string(held) + " bytes; the call carries " + std::to_string(bytes);
        return false;
    }
    if (!exact && held > bytes) {
        why = std::string(key) + "= holds " + std::to_string(held) + " bytes; a register record has at most "
              + std::to_string(bytes);
        return false;
    }
    return true;
}

// A raw request's data: a write sends it and a successful read returns it, as many bytes as the
// length asks for and the record's data area holds.
[[nodiscard]] bool CheckRequest(const ReplayCall& call, std::int32_t result, std::string& why)
{
    std::uint32_t code = 0, address = 0, length = 0, size = 0;
    if (!Required(call, "request", code, why, true) || !Required(call, "address", address, why, true)
        || !Required(call, "length", length, why) || !Required(call, "size", size, why))
        return false;
    // A size no larger than the head leaves no data area, so nothing is carried whatever the
    // length says.
    const bool hasArea = size > kRecordHeadBytes;
    // Length 32 with an 8-byte area carries 8 bytes; length 4 with a larger area carries 4.
    const std::size_t carried = hasArea ? std::min(length, size - kRecordHeadBytes) : 0;
    // A data field that is present must hold exactly the carried bytes, even on a failed read.
    if (call.Has("data"))
        return CheckHexField("data", call.Field("data"), carried, true, why);
    // Data is required only when bytes are carried and the call is a write or a successful read; a
    // failed read may leave it out.
    const bool due = hasArea && (code != kCodeReadMemory || result == kResultOk);
    if (due && carried > 0) {
        why = "the call carries " + std::to_string(carried) + " bytes and has no data";
        return false;
    }
    return true;
}

// A call line: "0.001778 Name key=value key=value", none of them quoted, each key once.
[[nodiscard]] bool CheckCall(std::string_view line, std::vector<std::string_view>& keys, std::string& why)
{
    if (!PrintableWords(line)) {
        why = "the line holds a byte that is not printable text";
        return false;
    }
    std::string_view rest = line;
    // The time only has to consist of digits and dots ("1.2.3" passes). It is not stored.
    const std::string_view time = NextWord(rest);
    ReplayCall call;
    call.name = NextWord(rest);
    // call.fields views the rest of the line, so Has and Required below read the same text that
    // Call gives later.
    call.fields = rest;
    if (call.name.empty()) {
        why = "a call line holds the time and the export's name";
        return false;
    }
    if (time.find_first_not_of("0123456789.") != std::string_view::npos) {
        why = "'" + Quoted(time) + "' is not a time";
        return false;
    }
    if (!KnownExport(call.name)) {
        why = "'" + Quoted(call.name) + "' is not an export of the library";
        return false;
    }
    keys.clear();
    // Each field needs a non-empty key before its first '='; the value may be empty or hold
    // further '='.
    for (std::string_view field; !(field = NextWord(rest)).empty();) {
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            why = "'" + Quoted(field) + "' is not key=value";
            return false;
        }
        keys.push_back(field.substr(0, equals));
    }
    // Sorting puts any duplicate key next to its twin. Parse reuses keys across lines, and its
    // views point into line.
    std::sort(keys.begin(), keys.end());
    if (const auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end()) {
        why = "'" + Quoted(*twice) + "' is given twice";
        return false;
    }
    std::int32_t result = 0;
    std::uint32_t count = 0;
    std::int32_t handle = 0;
    // Every call needs a result. Only the exports below need more, so VelOpen, VelClose and a
    // register call without a record need nothing else. Extra keys are allowed.
    if (!Required(call, "result", result, why))
        return false;
    if (call.name == "VelGetNumAvailAdapters")
        return Required(call, "count", count, why);
    if (call.name == "VelAdapterGetHandle")
        return Required(call, "handle", handle, why);
    if (call.name == "VelAdapterGetUsbRequest")
        return CheckRequest(call, result, why);
    // A register call's record field is optional, but one that is present must hold whole bytes
    // and fit kRegisterRecordBytes.
    if (call.name == "SysDriverHwRegisterSet" && call.Has("record"))
        return CheckHexField("record", call.Field("record"), kRegisterRecordBytes, false, why);
    return true;
}

std::string TooLarge()
{
    // The limit in whole megabytes, for the messages of Load and Parse.
    return "it is larger than " + std::to_string(kMaxReplayRecordBytes / kBytesPerMb) + " MB";
}

} // namespace

std::string_view ReplayCall::Field(std::string_view key) const
{
    // A field that is not there reads as empty.
    std::string_view value;
    [[maybe_unused]] const bool found = Find(key, value);
    return value;
}

bool ReplayCall::Has(std::string_view key) const
{
    std::string_view value;
    return Find(key, value);
}

// Matches a whole key followed by '=', so "count" does not match "counter=1". The first match
// wins, and Parse has ruled out duplicates.
bool ReplayCall::Find(std::string_view key, std::string_view& value) const
{
    std::string_view rest = fields;
    for (std::string_view field; !(field = NextWord(rest)).empty();) {
        if (field.size() > key.size() && field[key.size()] == '=' && field.starts_with(key)) {
            value = field.substr(key.size() + 1);
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string_view, std::string_view>> ReplayCall::Fields() const
{
    std::vector<std::pair<std::string_view, std::string_view>> list;
    std::string_view rest = fields;
    for (std::string_view field; !(field = NextWord(rest)).empty();) {
        // A word without '=' would become a key with an empty value; Parse rejects such words.
        const std::size_t equals = std::min(field.find('='), field.size());
        list.emplace_back(field.substr(0, equals), field.substr(std::min(equals + 1, field.size())));
    }
    return list;
}

ReplayCall ReplayRecord::Call(std::size_t index) const
{
    // at throws std::out_of_range for an index at or past Size().
    const Entry& entry = m_calls.at(index);
    std::string_view rest(m_text);
    rest.remove_prefix(entry.offset);
    // Cut at the line feed. A '\r' left before it is a separator, so NextWord never puts it into a
    // word.
    rest = rest.substr(0, rest.find('\n'));
    ReplayCall call;
    call.line = entry.line;
    NextWord(rest); // the time
    call.name = NextWord(rest);
    call.fields = rest;
    return call;
}

bool ReplayRecord::Load(const std::string& path, ReplayRecord& record, std::string& error)
{
    const std::string cannot = "cannot read the call record " + path;
    // Not blocking, so that a FIFO or a device does not hold the open; only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = cannot;
        return false;
    }
    struct stat status {};
    std::string text;
    bool ok = fstat(fd, &status) == 0;
    // A failed fstat, a file that is not regular and one whose reported size passes the cap each
    // lead to their own message.
    if (ok && !S_ISREG(status.st_mode)) {
        error = cannot + ": it is not a regular file";
        ok = false;
    } else if (ok && static_cast<std::uint64_t>(status.st_size) > kMaxReplayRecordBytes) {
        error = cannot + ": " + TooLarge();
        ok = false;
    } else if (!ok) {
        error = cannot;
    }
    if (ok) {
        // One byte more than the file holds shows a file that grew while it was read; it is still
        // held to the limit.
        text.resize(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t used = 0;
        while (ok) {
            // A full buffer doubles, up to one byte past the cap. A buffer already past the cap
            // stops reading, and the check after the loop calls the file too large. For example, a
            // 10-byte file gets 11 bytes of room; if it has grown, the room doubles to 22.
            if (used == text.size()) {
                if (used > kMaxReplayRecordBytes)
                    break;
                text.resize(std::min(2 * used, kMaxReplayRecordBytes + 1));
            }
            const ssize_t got = read(fd, text.data() + used, text.size() - used);
            // A read interrupted by a signal is retried.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error = cannot;
                ok = false;
            }
            // End of file or a failed read ends the loop; only the failure sets the error.
            if (got <= 0)
                break;
            used += static_cast<std::size_t>(got);
        }
        text.resize(used);
        if (ok && used > kMaxReplayRecordBytes) {
            error = cannot + ": " + TooLarge();
            ok = false;
        }
    }
    // The descriptor is closed on every path before parsing, which works on the bytes alone.
    close(fd);
    return ok && Parse(std::move(text), path, record, error);
}

bool ReplayRecord::Parse(std::string text, const std::string& name, ReplayRecord& record, std::string& error)
{
    // Emptied first, so the record stays empty on any failure.
    record.m_text.clear();
    record.m_calls.clear();
    if (text.size() > kMaxReplayRecordBytes) {
        error = name + ": " + TooLarge();
        return false;
    }
    std::vector<Entry> calls;
    std::vector<std::string_view> keys;
    std::size_t number = 0;
    bool headerSeen = false;
    for (std::size_t start = 0; start < text.size();) {
        ++number;
        // A last line without a line feed runs to the end of text; start then passes text.size()
        // and ends the loop.
        const std::size_t feed = std::min(text.find('\n', start), text.size());
        std::string_view line(text.data() + start, feed - start);
        const std::size_t lineStart = start;
        start = feed + 1;
        // The length limit is checked before '\r' is stripped, so it counts the whole line as
        // stored.
        if (line.size() > kMaxReplayLineBytes) {
            error = name + ":" + std::to_string(number) + ": the line is longer than "
                    + std::to_string(kMaxReplayLineBytes) + " bytes";
            return false;
        }
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blank and '#' lines are skipped before and after the header but still counted, so
        // messages give the file's own line numbers.
        if (line.empty() || line[0] == '#')
            continue;
        // The first other line must name the format and version in its first two words; anything
        // after them is ignored.
        if (!headerSeen) {
            std::string_view rest = line;
            const std::string_view format = NextWord(rest);
            const std::string_view version = NextWord(rest);
            if (format != kReplayFormat) {
                error = name + ": not a call record (its first line does not begin with " + kReplayFormat + ")";
                return false;
            }
            if (version != kReplayVersion) {
                error = name + ": call record version " + Quoted(version)
                        + " is not known; this library replays version " + kReplayVersion;
                return false;
            }
            headerSeen = true;
            continue;
        }
        std::string why;
        if (!CheckCall(line, keys, why)) {
            error = name + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        // Both are stored as 32 bits; the 64 MB cap keeps the offset in range.
        calls.push_back({static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(lineStart)});
    }
    // A text of only blank or '#' lines has no header and is rejected.
    if (!headerSeen) {
        error = name + ": not a call record (it is empty)";
        return false;
    }
    record.m_text = std::move(text);
    record.m_calls = std::move(calls);
    return true;
}

} // namespace sim

namespace sim {

bool ReplayRecord::SecondProgram(std::int32_t* result, std::int32_t* handle) const
{
    // Searched for in the whole text, '#' lines included; the first note found is read, and false
    // comes back when the word after its result is not a handle= field.
    static constexpr std::string_view kNote = "second program: VelAdapterGetHandle result=";
    const std::size_t at = m_text.find(kNote);
    if (at == std::string::npos)
        return false;
    const std::size_t end = std::min(m_text.find('\n', at), m_text.size());
    std::string_view rest(m_text.data() + at + kNote.size(), end - at - kNote.size());
    const std::string_view value = NextWord(rest);
    constexpr std::string_view kHandle = "handle=";
    const std::string_view handleField = NextWord(rest);
    if (handleField.substr(0, kHandle.size()) != kHandle)
        return false;
    const std::string_view handleValue = handleField.substr(kHandle.size());
    return std::from_chars(value.data(), value.data() + value.size(), *result).ec == std::errc()
           && std::from_chars(handleValue.data(), handleValue.data() + handleValue.size(), *handle).ec == std::errc();
}

} // namespace sim
