// velflash-cli pack: wraps a plain image into an encrypted container.
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "image/efi_file.h"
#include "image/efi_pack.h"
#include "sys/atomic_file.h"
#include "sys/file_io.h"
#include "sys/terminal_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

extern const char* const kPackHelp =
    "Usage: velflash-cli pack IN OUT\n"
    "Wrap the plain image file IN into an encrypted container OUT, under the fixed key the\n"
    "update uses. IN must be a regular file.\n"
    "\n"
    "OUT is written whole or not at all, through a new file beside it that replaces it once\n"
    "complete. As with cp, a new OUT gets mode 0666 less the umask, an existing OUT keeps its\n"
    "mode, and when OUT is a symbolic link the regular file it leads to is replaced and the\n"
    "link stays (in a sticky world-writable folder, only a link of yours or of the folder's\n"
    "owner is followed). An OUT that is a folder, FIFO, socket or device, a dangling symbolic\n"
    "link, a file you may not write, or a name in a missing folder is refused and left as it is.\n"
    "\n"
    "  -h, --help show this help\n"
    "\n"
    "Exit status: 0 when OUT was written, 1 when IN cannot be read or OUT cannot be written,\n"
    "2 for a usage error.\n";

namespace {

constexpr std::uint64_t kMaxPackInput = 64u * 1024 * 1024;
} // namespace

int RunPack(const CliOptions& options)
{
    const auto& args = options.operands;
    const std::string shownInput = TerminalSafe(args[0]);

    const InputFile input = ReadInputFile(args[0], kMaxPackInput);
    if (!input.opened)
        return Fail(kErrorInput, "velflash-cli pack: cannot read " + shownInput, kExitFailed);
    if (input.size == 0 || input.size > kMaxPackInput)
        return Fail(kErrorInput,
                    "velflash-cli pack: " + shownInput + " has " + std::to_string(input.size)
                        + " bytes; a container holds 1 to " + std::to_string(kMaxPackInput),
                    kExitFailed);
    if (!input.complete)
        return Fail(kErrorInput, "velflash-cli pack: cannot read " + shownInput, kExitFailed);
    const auto container = PackEfiContainer(input.bytes.data(), static_cast<std::uint32_t>(input.bytes.size()));
    std::string error;
    if (!WriteFileAtomically(args[1], container.data(), container.size(), error))
        return Fail(kErrorOutput, "velflash-cli pack: " + error, kExitFailed);
    if (options.json)
        PrintJson({{"file", args[1]}, {"bytes", container.size()}});
    return kExitOk;
}
