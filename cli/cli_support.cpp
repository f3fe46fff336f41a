#include "cli/cli_support.h"

#include "device/adapter.h"
#include "update/update_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
        std::fprintf(stderr, "The adapter is in use by another program.\n");
        break;
    case OpenFailure::LibraryUnavailable:
        std::fprintf(stderr, "%s\n", LastOpenDetail().c_str());
        break;
    case OpenFailure::NoAdapter:
        std::fprintf(stderr, "No adapter is attached.\n");
        break;
    default:
        break;
    }
    return false;
}

void PrintLine(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stream);
    std::fflush(stream);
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

bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size, std::string& error)
{
    std::string temp = path + ".partXXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
    }
    return ok;
}
