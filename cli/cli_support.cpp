#include "cli/cli_support.h"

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

int ParseCommandLine(int argc, char** argv, const char* command, const char* help,
                     std::initializer_list<const char*> allowedFlags, std::size_t operands, const char* operandNames,
                     CommandLine& out)
{
    const std::vector<std::string> args(argv, argv + argc);
    if (std::find(args.begin(), args.end(), "-h") != args.end()
        || std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fputs(help, stdout);
        return 0;
    }
    for (const std::string& arg : args) {
        if (arg.size() > 1 && arg[0] == '-') {
            const bool allowed =
                std::any_of(allowedFlags.begin(), allowedFlags.end(), [&](const char* flag) { return arg == flag; });
            if (!allowed)
                return UsageError(command, "unknown option '" + arg + "'");
            out.flags.insert(arg);
        } else {
            out.operands.push_back(arg);
        }
    }
    if (out.operands.size() != operands)
        return UsageError(command,
                          operands == 0 ? std::string("takes no operands") : std::string("expects ") + operandNames);
    return -1;
}

int UsageError(const char* command, const std::string& message)
{
    std::fprintf(stderr, "velflash-cli %s: %s\nTry 'velflash-cli %s --help' for more information.\n", command,
                 message.c_str(), command);
    return 2;
}

bool OpenAdapterOrExplain()
{
    if (OpenAdapter() != -1)
        return true;
    std::fprintf(stderr, "%s\n", kTextDriverFailed);
    switch (LastOpenFailure()) {
    case OpenFailure::AdapterBusy:
        std::fprintf(stderr, "%s\n", kTextAdapterBusy);
        break;
    case OpenFailure::LibraryUnavailable:
        std::fprintf(stderr, "%s\n", LastOpenDetail().c_str());
        break;
    case OpenFailure::NoAdapter:
        std::fprintf(stderr, "No adapter is attached.\n");
        break;
    case OpenFailure::IndexOutOfRange:
        std::fprintf(stderr, "There is no adapter %u: the driver library counts %u adapter%s (0 to %u).\n",
                     AdapterIndex(), AdapterCount(), AdapterCount() == 1 ? "" : "s", AdapterCount() - 1);
        break;
    default:
        break;
    }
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
