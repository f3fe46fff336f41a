/*
 * Holds the helpers the commands share for output and failure. A failure goes either as one JSON
 * object on standard output or as a translated line on standard error. A failure to open the
 * adapter becomes a driver failure line plus its reason, with a JSON code. PrintJson and PrintLine
 * flush after each write, and CheckedOutput judges both streams once, as a command ends.
 */
#include "terminal/cli_support.h"

#include "device/adapter.h"
#include "device/call_log.h"
#include "i18n/i18n.h"
#include "program/command_line_texts.h"
#include "program/exit_status.h"
#include "sys/terminal_text.h"
#include "terminal/driver_line.h"
#include "terminal/event_lines.h"
#include "update/update_event.h"
#include "update/update_texts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// In JSON the English message loses one trailing line feed, so "Failed\n" becomes "Failed".
// PrintLine's result is dropped because CheckedOutput judges the stream later.
int FailWith(bool json, const char* code, int status, const std::string& english, const std::string& shown)
{
    if (json)
        PrintJson(
            {{"error", code}, {"message", english.ends_with('\n') ? english.substr(0, english.size() - 1) : english}});
    else
        PrintLine(stderr, shown);
    return status;
}

int RefuseWith(bool json, const char* code, int status, const std::string& english, const std::string& shown)
{
    // Without --json this is exactly FailWith. With it, ordered_json keeps the keys in the order
    // error, message, outcome.
    if (!json)
        return FailWith(json, code, status, english, shown);
    PrintJson({{"error", code},
               {"message", english.ends_with('\n') ? english.substr(0, english.size() - 1) : english},
               {"outcome", OutcomeClassName(OutcomeClass::Refused)}});
    return status;
}

int UsageError(bool json, const std::string& command, const std::string& message)
{
    // Example: command "update" gives "velflash-cli update: <message>" and "Try 'velflash-cli
    // update --help'". An empty command names the program alone.
    const std::string program = command.empty() ? std::string("velflash-cli") : "velflash-cli " + command;
    return Fail(json, kErrorUsage, kExitUsage, "%s: %s\nTry '%s --help' for more information.", program, message,
                program);
}

OpenFailureText ExplainOpenFailure(const OpenError& error)
{
    const std::string english = kTextDriverFailed;
    // A translation comes from a catalogue and the loader's reason names a path: both are escaped
    // for the terminal.
    const std::string shown = TerminalSafe(Translate(kTextDriverFailed));
    // Adds a second line after the driver failure line in both languages. Only that added line is
    // escaped here; the first was escaped above.
    const auto with = [&](const char* code, const std::string& englishLine, const std::string& shownLine) {
        return OpenFailureText{code, english + "\n" + englishLine, shown + "\n" + TerminalSafe(shownLine)};
    };
    const Message reason = DescribeOpenFailure(error);
    switch (error.failure) {
    case OpenFailure::AdapterBusy:
        return with(kErrorAdapterBusy, EnglishText(reason), TranslateMessage(reason));
    case OpenFailure::LibraryUnavailable: {
        // The loader's detail goes unchanged into both languages and is escaped in the shown text
        // by with. A third line then says where the library was looked for.
        OpenFailureText failure = with(kErrorDriverUnavailable, error.detail, error.detail);
        const Message search = DriverSearchLine();
        failure.english += "\n" + EnglishText(search);
        failure.shown += "\n" + ShownText(search);
        return failure;
    }
    case OpenFailure::NoAdapter:
        return with(kErrorNoAdapter, EnglishText(reason), TranslateMessage(reason));
    case OpenFailure::IndexOutOfRange:
        return with(kErrorNoSuchAdapter, EnglishText(reason), TranslateMessage(reason));
    case OpenFailure::OpenRefused:
    case OpenFailure::NoHandle:
        return with(kErrorDriverFailed, EnglishText(reason), TranslateMessage(reason));
    // None, or a value outside the cases, gives the driver failure line alone with the generic
    // driver code.
    case OpenFailure::None:
        break;
    }
    return {kErrorDriverFailed, english, shown};
}

[[nodiscard]] bool OpenAdapterOrExplain(bool json, std::optional<AdapterGuard>& adapter)
{
    OpenError error;
    // emplace builds the guard in the caller's optional, so on success the caller holds the open
    // adapter. On failure, the OpenError filled in here feeds the explanation.
    if (adapter.emplace(&error).Held())
        return true;
    const OpenFailureText failure = ExplainOpenFailure(error);
    FailWith(json, failure.code, kExitNoDriver, failure.english, failure.shown);
    return false;
}

[[nodiscard]] bool PrintLine(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
    // An empty text still prints one empty line.
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stream);
    return std::fflush(stream) == 0 && !std::ferror(stream);
}

std::string Hex(std::uint32_t value, int digits)
{
    char text[16];
    // Example: value 0x1A with 5 digits gives "0x0001A". snprintf truncates rather than overruns
    // the buffer if digits asks for more than it holds.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

void PrintJson(const nlohmann::ordered_json& value)
{
    // Dumps on one line with no indent. The replace handler puts U+FFFD for invalid UTF-8 instead
    // of throwing.
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int CheckedOutput(const char* command, int status)
{
    // errno is cleared first so that a flush failure's cause is not confused with a leftover
    // value. With no cause set, the message ends without a reason.
    errno = 0;
    const bool outputWritten = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!outputWritten) {
        const int error = errno;
        std::fprintf(stderr, "velflash-cli %s: cannot write standard output%s%s\n", command, error ? ": " : "",
                     error ? std::strerror(error) : "");
    }
    if (CallLogIncomplete())
        std::fprintf(stderr, "%s\n", kTextCallLogIncomplete);
    const bool errorsWritten = std::fflush(stderr) == 0 && !std::ferror(stderr);
    // Either stream failing turns any status, success included, into kExitFailed. An incomplete
    // call log alone leaves the status as it was.
    return outputWritten && errorsWritten ? status : kExitFailed;
}
