#include "app/desktop_command_line.h"
#include "app/flash_app.h"
#include "platform/resources.h"
#include "res/velflash_resources.h"
#include "velflash_version.h"

#include <cstdio>
#include <cstring>

CFlashApp theApp;

int main(int argc, char** argv)
{
    // Answered before any window system is touched, so it works without a display.
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::printf("velflash %s\n", kVelFlashVersion);
        return 0;
    }
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs(kDesktopUsage, stdout);
        return 0;
    }
    AfxSetResourceHandle(&VelFlashResources());
    return AfxWinMain(argc, argv);
}
