/*
 * Summarizes a call record's text line by line. The first line must begin with kCallRecordFormat
 * and a space and is parsed as a header of quoted and plain key=value fields. Lines starting with
 * '#' are the program's own notes: the last result outcome is taken from them, and the status and
 * error lines the user saw are kept. Every other line counts as a call. The first call whose
 * result field is present and not "0" is kept in detail, and the calls after it, except VelClose,
 * are counted along with how many of them also failed.
 */
#include "report/call_record_summary.h"

#include "device/call_record.h"

#include <string_view>

namespace {

// The library's own close is not a call to the adapter: it answers after the adapter is gone.
constexpr std::string_view kCloseCall = "VelClose";
constexpr std::string_view kResultNote = " result: outcome=";
constexpr std::string_view kSucceeded = "0";
// The kinds of the program's own lines that the user saw.
constexpr std::string_view kShownKinds[] = {"status: ", "error: "};

// A call line's value for key ("key=value" up to the next space); empty without one.
std::string FieldOf(std::string_view line, std::string_view key)
{
    // Each space starts a candidate key, so a key matches only at the start of a word and never as
    // the first word. For example, with key "result", "t VelRead request=5 result=0" yields "0".
    for (std::size_t at = line.find(' '); at != std::string_view::npos; at = line.find(' ', at + 1)) {
        const std::string_view rest = line.substr(at + 1);
        // Requiring '=' right after the key keeps "result" from matching a longer key such as
        // "results=".
        if (rest.size() > key.size() && rest.substr(0, key.size()) == key && rest[key.size()] == '=') {
            const std::string_view value = rest.substr(key.size() + 1);
            return std::string(value.substr(0, value.find(' ')));
        }
    }
    return {};
}

// A header's quoted value for key (key="text", with \" and \\ escaped); empty without one.
std::string QuotedFieldOf(std::string_view line, std::string_view key)
{
    // The key must follow a space and be followed directly by =".
    const std::string start = " " + std::string(key) + "=\"";
    const std::size_t at = line.find(start);
    if (at == std::string_view::npos)
        return {};
    std::string value;
    // The value ends at the first unescaped quote, or at the line's end if the quote is never
    // closed. A backslash before a quote or a backslash is dropped, so a\"b gives a"b; any other
    // backslash is kept.
    for (std::size_t i = at + start.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
            ++i;
        value += line[i];
    }
    return value;
}

CallRecordHeader ParseHeader(std::string_view line, bool* hasAdapter)
{
    CallRecordHeader header;
    header.program = QuotedFieldOf(line, "program");
    header.version = QuotedFieldOf(line, "version");
    header.library = QuotedFieldOf(line, "library");
    header.date = FieldOf(line, "date");
    const std::string adapter = FieldOf(line, "adapter");
    *hasAdapter =
        !adapter.empty() && adapter.size() <= 9 && adapter.find_first_not_of("0123456789") == std::string::npos;
    if (*hasAdapter)
        header.adapter = static_cast<std::uint32_t>(std::stoul(adapter));
    header.image.name = QuotedFieldOf(line, "image");
    // An image counts as named only when its quoted name is not empty.
    header.hasImage = !header.image.name.empty();
    header.image.sha256 = FieldOf(line, "image_sha256");
    return header;
}

// A '#' line's text after its time, when it is of a kind the user saw; empty otherwise.
std::string ShownText(std::string_view line)
{
    // Searching from 2 steps over the leading '#' and the character after it, so the first space
    // found is the one that ends the time.
    const std::size_t time = line.find(' ', 2);
    if (time == std::string_view::npos)
        return {};
    const std::string_view rest = line.substr(time + 1);
    for (const std::string_view kind : kShownKinds)
        if (rest.starts_with(kind))
            return std::string(rest);
    return {};
}

// The call's name: the word after the time.
std::string_view CallName(std::string_view line)
{
    // The first space ends the time; the name runs from there to the next space or to the line's
    // end.
    const std::size_t start = line.find(' ');
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = line.substr(start + 1);
    return rest.substr(0, rest.find(' '));
}

} // namespace

[[nodiscard]] bool SummarizeCallRecord(const std::string& text, CallRecordSummary* summary, std::string* err)
{
    // For example, the text must start with the format word followed by a space; the format word
    // alone followed by a newline is refused.
    const std::string header = std::string(kCallRecordFormat) + " ";
    if (text.compare(0, header.size(), header) != 0) {
        *err = "it does not begin as a call record";
        return false;
    }
    CallRecordSummary found;
    std::size_t at = text.find('\n');
    found.header = ParseHeader(std::string_view(text).substr(0, at), &found.headerAdapter);
    // at points at the newline before the next line; the loop stops when no newline is left or the
    // text ends with one.
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t end = text.find('\n', at + 1);
        const std::string_view line =
            std::string_view(text).substr(at + 1, end == std::string::npos ? end : end - at - 1);
        at = end;
        if (line.empty())
            continue;
        if (line.front() == '#') {
            // Every '#' line carrying the note sets outcome, so a later note replaces an earlier
            // one; the word runs to the next space.
            const std::size_t note = line.find(kResultNote);
            if (note != std::string_view::npos) {
                const std::string_view word = line.substr(note + kResultNote.size());
                found.outcome = std::string(word.substr(0, word.find(' ')));
            }
            if (std::string shown = ShownText(line); !shown.empty()) {
                // Once kMaxShownLines lines are kept, further shown lines are only counted.
                if (found.shown.size() < kMaxShownLines)
                    found.shown.push_back(std::move(shown));
                else
                    ++found.shownLeftOut;
            }
            continue;
        }
        // Calls are counted from 1 in order, so the failed call's number is its position; for
        // example, the third call line gives 3.
        ++found.calls;
        const std::string result = FieldOf(line, "result");
        // A call line without a result field counts as not failed.
        const bool failed = !result.empty() && result != kSucceeded;
        if (!found.firstFailed) {
            if (!failed)
                continue;
            FailedCall call;
            call.number = found.calls;
            call.call = std::string(CallName(line));
            call.request = FieldOf(line, "request");
            // A call without a request field reports its register field instead, and registerCall
            // marks that case.
            if (call.request.empty()) {
                call.request = FieldOf(line, "register");
                call.registerCall = !call.request.empty();
            }
            call.address = FieldOf(line, "address");
            call.result = result;
            found.firstFailed = call;
            continue;
        }
        // VelClose still counts in calls, but not among the calls after the failure.
        if (CallName(line) == kCloseCall)
            continue;
        ++found.laterCalls;
        found.laterFailed += failed;
    }
    *summary = found;
    return true;
}

const char* AfterFailureName(AfterFailure after)
{
    switch (after) {
    case AfterFailure::Nothing:
        return "none";
    case AfterFailure::AdapterStopped:
        return "adapter-stopped-answering";
    case AfterFailure::IsolatedRefusal:
        return "isolated";
    }
    // A value outside the enum's names gives an empty string.
    return "";
}
