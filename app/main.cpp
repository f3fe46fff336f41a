#include "app/desktop_command_line.h"
#include "app/flash_app.h"
#include "platform/resources.h"
#include "res/velflash_resources.h"
#include "sys/standard_descriptors.h"
#include "velflash_version.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr int kExitFailed = 1;
} // namespace

CFlashApp theApp;

int main(int argc, char** argv)
{
    if (!OpenClosedStandardDescriptors())
        return kExitFailed;
    // Answered before any window system is touched, so they work without a display.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--"); ++i) {
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("velflash %s\n", kVelFlashVersion);
            return 0;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kDesktopUsage, stdout);
            return 0;
        }
    }
    AfxSetResourceHandle(&VelFlashResources());
    return AfxWinMain(argc, argv);
}
