/*
 * Scans a call record's text line by line to count its calls, find the first that failed and tally
 * what came after it. FieldOf and CallName pull the call name and key=value fields out of a line.
 * Lines starting with '#' are notes, and only the result note among them is read. AfterFailureName
 * gives the word for the summary's After().
 */
#include "cli/call_record_summary.h"

#include "device/call_record.h"

#include <string_view>

namespace {

// The library's own close is not a call to the adapter: it answers after the adapter is gone.
constexpr std::string_view kCloseCall = "VelClose";
constexpr std::string_view kResultNote = " result: outcome=";
constexpr std::string_view kSucceeded = "0";

// A call line's value for key ("key=value" up to the next space); empty without one.
std::string FieldOf(std::string_view line, std::string_view key)
{
    // Looks only at words after a space, so the key must start a word and be followed directly by
    // '='. Example: in "t Call request=0x21 result=5", key "result" gives "5" while key "sult"
    // gives nothing.
    for (std::size_t at = line.find(' '); at != std::string_view::npos; at = line.find(' ', at + 1)) {
        const std::string_view rest = line.substr(at + 1);
        if (rest.size() > key.size() && rest.substr(0, key.size()) == key && rest[key.size()] == '=') {
            const std::string_view value = rest.substr(key.size() + 1);
            return std::string(value.substr(0, value.find(' ')));
        }
    }
    return {};
}

// The call's name: the word after the time.
std::string_view CallName(std::string_view line)
{
    // A line without a space has no name, and a line with only one space gives everything after
    // it.
    const std::size_t start = line.find(' ');
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = line.substr(start + 1);
    return rest.substr(0, rest.find(' '));
}

} // namespace

[[nodiscard]] bool SummarizeCallRecord(const std::string& text, CallRecordSummary* summary, std::string* err)
{
    const std::string header = std::string(kCallRecordFormat) + " ";
    if (text.compare(0, header.size(), header) != 0) {
        *err = "it does not begin as a call record";
        return false;
    }
    CallRecordSummary found;
    // The first line is the header checked above, so scanning starts after its newline. It stops
    // at a trailing newline, and a last line without one runs to the end of the text.
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t end = text.find('\n', at + 1);
        const std::string_view line =
            std::string_view(text).substr(at + 1, end == std::string::npos ? end : end - at - 1);
        at = end;
        if (line.empty())
            continue;
        if (line.front() == '#') {
            const std::size_t note = line.find(kResultNote);
            if (note != std::string_view::npos) {
                const std::string_view word = line.substr(note + kResultNote.size());
                // A later result note overwrites an earlier one, so the last one wins.
                found.outcome = std::string(word.substr(0, word.find(' ')));
            }
            continue;
        }
        ++found.calls;
        const std::string result = FieldOf(line, "result");
        // A call line without a result field counts as succeeded.
        const bool failed = !result.empty() && result != kSucceeded;
        if (!found.firstFailed) {
            if (!failed)
                continue;
            FailedCall call;
            // number counts call lines only, leaving out notes and blank lines, so the first call
            // line is 1.
            call.number = found.calls;
            call.call = std::string(CallName(line));
            call.request = FieldOf(line, "request");
            if (call.request.empty()) {
                // When there is no request field, a register field names the call, and
                // registerCall is set only when one was found.
                call.request = FieldOf(line, "register");
                call.registerCall = !call.request.empty();
            }
            call.address = FieldOf(line, "address");
            call.result = result;
            found.firstFailed = call;
            continue;
        }
        // VelClose lines still count in calls but not among the later calls, so a close after a
        // failure does not make the adapter look as if it answered.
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
    // Empty for a value outside the enum.
    return "";
}
