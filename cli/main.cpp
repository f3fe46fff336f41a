// velflash-cli: the command-line companion of the desktop program.
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/global_options.h"
#include "device/adapter.h"
#include "device/call_log.h"
#include "i18n/i18n.h"
#include "velflash_version.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kHelp =
    "Usage: velflash-cli [--adapter N] [--log FILE] COMMAND [ARGS...]\n"
    "       velflash-cli --help | --version\n"
    "Inspect firmware images and update the firmware of the USB broadband receiver adapter.\n"
    "\n"
    "Commands:\n"
    "  inspect FILE [--json]     report what an image file holds and whether an update takes it\n"
    "  pack IN OUT               wrap a plain image into an encrypted container\n"
    "  list [--json]             list every adapter: chip, loader and current image\n"
    "  info [--json]             report the adapter's flash chip, loader and image slots\n"
    "  update FILE [--yes|--no]  update the adapter's firmware\n"
    "  update FILE --all         update every adapter at once\n"
    "  backup FILE               save the adapter's whole flash to a file\n"
    "\n"
    "Options before the command:\n"
    "  --adapter N  the adapter that info, update and backup work on (default 0)\n"
    "  --log FILE   record every call to the driver library in FILE, one line each, with the\n"
    "               status lines, questions and answers between them as lines beginning '#'\n"
    "\n"
    "Run 'velflash-cli COMMAND --help' for a command's options.\n"
    "The adapter is reached through the driver library libVelDll.so, found by the dynamic\n"
    "loader's ordinary search (LD_LIBRARY_PATH works).\n";

struct Command {
    const char* name;
    int (*run)(int, char**);
};

constexpr Command kCommands[] = {
    {"inspect", RunInspect},      {"pack", RunPack},     {"info", RunInfo}, {"list", RunList},
    {"update", RunUpdateCommand}, {"backup", RunBackup},
};

int RunCommand(int argc, char** argv)
{
    if (argc < 1) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    if (!std::strcmp(argv[0], "-h") || !std::strcmp(argv[0], "--help") || !std::strcmp(argv[0], "help")) {
        std::fputs(kHelp, stdout);
        return CheckedOutput("help", kExitOk);
    }
    if (!std::strcmp(argv[0], "--version")) {
        std::printf("velflash-cli %s\n", kVelFlashVersion);
        return CheckedOutput("version", kExitOk);
    }
    for (const Command& command : kCommands) {
        if (!std::strcmp(argv[0], command.name)) {
            const int status = command.run(argc - 1, argv + 1);
            // The update decides its own status from what the adapter runs.
            return command.run == RunUpdateCommand ? status : CheckedOutput(command.name, status);
        }
    }
    std::fprintf(stderr, "velflash-cli: unknown command '%s'\nTry 'velflash-cli --help'.\n", argv[0]);
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    // A closed output is a failed write, not a signal death. The update turns it into a Cancel;
    // every other command ends with exit status 1.
    std::signal(SIGPIPE, SIG_IGN);
    InitTranslations();
    GlobalOptions options;
    int next = 1;
    if (const int status = ParseGlobalOptions(argc, argv, next, options); status >= 0)
        return status;
    SetOptions(options);
    SetAdapterIndex(options.adapter);
    if (!options.logPath.empty()) {
        std::string error;
        if (!StartCallLog(options.logPath, error)) {
            std::fprintf(stderr, "velflash-cli: --log: %s\n", error.c_str());
            return kExitFailed;
        }
    }
    const int status = RunCommand(argc - next, argv + next);
    StopCallLog();
    return status;
}
