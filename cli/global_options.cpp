/*
 * Reads the options that stand before the command into a GlobalOptions: "--adapter" and "--log",
 * each as "--name VALUE" or "--name=VALUE". Reading stops at the first argument that is not one of
 * them. A file-local copy holds the options for the rest of the run. SetOptions stores that copy
 * and Options returns a reference to it, so a caller that reads Options before SetOptions gets the
 * defaults: adapter 0, not given, and no log.
 */
#include "cli/global_options.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

GlobalOptions g_options;

int GlobalUsageError(const std::string& message)
{
    // Returns 2, the usage status, which ParseGlobalOptions passes back unchanged as the exit
    // status.
    std::fprintf(stderr, "velflash-cli: %s\nTry 'velflash-cli --help' for more information.\n", message.c_str());
    return 2;
}

// "--name VALUE" or "--name=VALUE" at argv[i]; advances i past what it took.
bool TakeValue(int argc, char** argv, int& i, const char* name, std::string& value, bool& missing)
{
    const std::string_view arg = argv[i];
    const std::size_t length = std::strlen(name);
    if (arg == name) {
        // A bare "--adapter" as the last argument has no value, so i stays where it is and the
        // caller reports the error.
        missing = i + 1 >= argc;
        if (!missing)
            value = argv[++i];
        return true;
    }
    // The '=' check keeps "--logfile" from matching "--log". For example, "--adapter=3" has length
    // 9, so the value is "3".
    if (arg.size() > length && arg.substr(0, length) == name && arg[length] == '=') {
        value = std::string(arg.substr(length + 1));
        return true;
    }
    return false;
}

} // namespace

int ParseGlobalOptions(int argc, char** argv, int& next, GlobalOptions& options)
{
    int i = 1;
    // Only arguments starting with "--" are looked at; a single-dash argument or a plain word ends
    // the options.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        std::string value;
        bool missing = false;
        if (TakeValue(argc, argv, i, "--adapter", value, missing)) {
            if (missing)
                return GlobalUsageError("--adapter takes an adapter index");
            std::uint32_t index = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
            // Rejects "" (from "--adapter="), "2x" (parsing stops before the end), "-1", and
            // numbers above the uint32 range (out_of_range).
            if (value.empty() || ec != std::errc() || end != value.data() + value.size())
                return GlobalUsageError("--adapter takes an adapter index (0, 1, ...), not '" + value + "'");
            options.adapter = index;
            options.adapterGiven = true;
        } else if (TakeValue(argc, argv, i, "--log", value, missing)) {
            if (missing || value.empty())
                return GlobalUsageError("--log takes a file name");
            options.logPath = value;
        } else {
            break; // --help, --version and the like are the command table's
        }
    }
    // Left at argc when the line held nothing but options.
    next = i;
    return -1;
}

const GlobalOptions& Options()
{
    return g_options;
}

void SetOptions(const GlobalOptions& options)
{
    g_options = options;
}
