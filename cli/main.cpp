// velflash-cli: the command-line companion of the desktop program.
#include "cli/commands.h"
#include "velflash_version.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kHelp =
    "Usage: velflash-cli COMMAND [ARGS...]\n"
    "       velflash-cli --help | --version\n"
    "Inspect firmware images and update the firmware of the USB broadband receiver adapter.\n"
    "\n"
    "Commands:\n"
    "  inspect FILE [--json]     report what an image file holds and whether an update takes it\n"
    "  pack IN OUT               wrap a plain image into an encrypted container\n"
    "  info [--json]             report the adapter's flash chip, loader and image slots\n"
    "  update FILE [--yes|--no]  update the adapter's firmware\n"
    "  backup FILE               save the adapter's whole flash to a file\n"
    "\n"
    "Run 'velflash-cli COMMAND --help' for a command's options.\n"
    "The adapter is reached through the driver library libVelDll.so, found by the dynamic\n"
    "loader's ordinary search (LD_LIBRARY_PATH works).\n";

struct Command {
    const char* name;
    int (*run)(int, char**);
};

constexpr Command kCommands[] = {
    {"inspect", RunInspect}, {"pack", RunPack}, {"info", RunInfo}, {"update", RunUpdate}, {"backup", RunBackup},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("velflash-cli %s\n", kVelFlashVersion);
        return kExitOk;
    }
    for (const Command& command : kCommands)
        if (!std::strcmp(argv[1], command.name))
            return command.run(argc - 2, argv + 2);
    std::fprintf(stderr, "velflash-cli: unknown command '%s'\nTry 'velflash-cli --help'.\n", argv[1]);
    return kExitUsage;
}
