#include "cli/cli_support.h"

#include "cli/cli_options.h"
#include "cli/commands.h"
#include "device/adapter.h"
#include "device/call_log.h"
#include "update/update_texts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int Fail(const char* code, const std::string& text, int status)
{
    if (Options().json)
        PrintJson({{"error", code}, {"message", text}});
    else
        PrintLine(stderr, text);
    return status;
}

int UsageError(const std::string& command, const std::string& message)
{
    const std::string program = command.empty() ? std::string("velflash-cli") : "velflash-cli " + command;
    return Fail(kErrorUsage, program + ": " + message + "\nTry '" + program + " --help' for more information.",
                kExitUsage);
}

OpenFailureText ExplainOpenFailure()
{
    std::string text = kTextDriverFailed;
    switch (LastOpenFailure()) {
    case OpenFailure::AdapterBusy:
        return {kErrorAdapterBusy, text + "\n" + kTextAdapterBusy};
    case OpenFailure::LibraryUnavailable:
        return {kErrorDriverUnavailable, text + "\n" + LastOpenDetail()};
    case OpenFailure::NoAdapter:
        return {kErrorNoAdapter, text + "\nNo adapter is attached."};
    case OpenFailure::IndexOutOfRange: {
        const std::uint32_t count = AdapterCount();
        return {kErrorNoSuchAdapter, text + "\nThere is no adapter " + std::to_string(AdapterIndex())
                                         + ": the driver library counts " + std::to_string(count) + " adapter"
                                         + (count == 1 ? "" : "s") + " (0 to " + std::to_string(count - 1) + ")."};
    }
    default:
        return {kErrorDriverFailed, text};
    }
}

bool OpenAdapterOrExplain()
{
    if (OpenAdapter() != -1)
        return true;
    const OpenFailureText failure = ExplainOpenFailure();
    Fail(failure.code, failure.text, kExitNoDriver);
    return false;
}

bool PrintLine(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stream);
    return std::fflush(stream) == 0 && !std::ferror(stream);
}

std::string Hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

void PrintJson(const nlohmann::ordered_json& value)
{
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int CheckedOutput(const char* command, int status)
{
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
    return outputWritten && errorsWritten ? status : kExitFailed;
}
