// velflash-cli: the command-line companion of the desktop program.
#include "cli/cli_support.h"
#include "cli/commands.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kHelp =
    "Usage: velflash-cli COMMAND [ARGS...]\n"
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
    // A closed output is a failed write, not a signal death. The update turns it into a Cancel;
    // every other command ends with exit status 1.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
        std::fputs(kHelp, stdout);
        return CheckedOutput("help", kExitOk);
    }
    for (const Command& command : kCommands) {
        if (!std::strcmp(argv[1], command.name)) {
            const int status = command.run(argc - 2, argv + 2);
            return command.run == RunUpdate ? status : CheckedOutput(command.name, status);
        }
    }
    std::fprintf(stderr, "velflash-cli: unknown command '%s'\nTry 'velflash-cli --help'.\n", argv[1]);
    return kExitUsage;
}
