#include "app/desktop_command_line.h"
#include "app/flash_app.h"
#include "device/adapter.h"
#include "device/driver_session.h"
#include "i18n/i18n.h"
#include "platform/resources.h"
#include "program/call_log_start.h"
#include "program/exit_status.h"
#include "res/velflash_resources.h"
#include "sys/standard_descriptors.h"
#include "velflash_version.h"

#include <QStringList>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CFlashApp theApp;

namespace {

constexpr const char* kProgram = "velflash";

// The call log, before any window: false when it was refused, which has then been said.
[[nodiscard]] bool StartLog(const DesktopCommandLine& line)
{
    // The log must not take the place of the image named at start.
    const std::vector<std::string> others =
        line.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{line.file};
    const CallLogStartResult start = StartNamedCallLog(kProgram, line.logPath, others);
    switch (start.result) {
    case CallLogStart::Started:
        return true;
    case CallLogStart::NotOpened:
        std::fprintf(stderr, "velflash: no call log: %s\n", start.reason.c_str());
        return true;
    case CallLogStart::Refused:
        break;
    }
    // The program ends here, so its translations may be taken up before Qt sets the locale.
    InitTranslations();
    std::fprintf(stderr, "%s\n", TranslateMessage(start.refusal).c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any file is opened: a closed standard descriptor must not be taken by one.
    if (!OpenClosedStandardDescriptors())
        return kExitFailed;
    // The driver library, the chosen adapter, the call log: this run's, until main() returns.
    DriverSession session;
    // A file-size limit makes a write fail, as a full disk does, instead of ending the program
    // in the middle of an update.
    std::signal(SIGXFSZ, SIG_IGN);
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
    SetAdapterIndex(line.adapter);
    if (!line.logPath.empty() && !StartLog(line))
        return kExitUsage;
    AfxSetResourceHandle(&VelFlashResources());
    return AfxWinMain(argc, argv);
}
