#include "app/desktop_command_line.h"
#include "app/flash_app.h"
#include "cli/exit_status.h"
#include "platform/resources.h"
#include "res/velflash_resources.h"
#include "sys/standard_descriptors.h"
#include "velflash_version.h"

#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CFlashApp theApp;

int main(int argc, char** argv)
{
    // Before any file is opened: a closed standard descriptor must not be taken by one.
    if (!OpenClosedStandardDescriptors())
        return kExitFailed;
    // The command line is read before any window system is touched, so that help, version and
    // usage errors work without a display.
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::printf("velflash %s\n", kVelFlashVersion);
        return kExitOk;
    }
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs(kDesktopUsage, stdout);
        return kExitOk;
    }
    const QStringList arguments = ArgumentsAsText(argc, argv);
    DesktopCommandLine line;
    std::string error;
    if (!ParseDesktopCommandLine(arguments, std::getenv("VELFLASH_LOG"), line, error)) {
        std::fprintf(stderr, "velflash: %s\n%s", error.c_str(), kDesktopUsage);
        return kExitUsage;
    }
    theApp.SetCommandLine(line);
    AfxSetResourceHandle(&VelFlashResources());
    return AfxWinMain(argc, argv);
}
