// velflash-cli backup: the whole flash into a file.
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "cli/terminal_view.h"
#include "device/adapter.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "i18n/i18n.h"

#include <cstdio>
#include <vector>

namespace {

constexpr const char* kHelp =
    N_("Usage: velflash-cli backup FILE\n"
       "Read the adapter's whole 128 KB flash into FILE. FILE is written whole or not at all:\n"
       "a failed or interrupted read leaves no file under that name.\n"
       "\n"
       "FILE is written through a new file beside it that replaces it once complete. As with cp,\n"
       "a new FILE gets mode 0666 less the umask, an existing FILE keeps its mode, and when FILE is\n"
       "a symbolic link the regular file it leads to is replaced and the link stays. A FILE that is\n"
       "a folder, FIFO, socket or device, a dangling symbolic link, or a file you may not write is\n"
       "refused before the adapter is opened and left as it is.\n"
       "\n"
       "  -h, --help show this help\n"
       "\n"
       "Exit status: 0 when FILE was written, 1 when reading or writing failed or Ctrl-C stopped\n"
       "it, 2 for a usage error, 3 when the driver or the adapter cannot be opened.\n");

void ShowProgress(void* context, std::int32_t percent)
{
    static_cast<ProgressPrinter*>(context)->Show(percent);
}

} // namespace

int RunBackup(int argc, char** argv)
{
    CommandLine line;
    if (const int status = ParseCommandLine(argc, argv, "backup", Translate(kHelp), {}, 1, "one FILE", line);
        status >= 0)
        return status;
    const auto& args = line.operands;
    const std::string shown = TerminalSafe(args[0]);
    std::string error;
    if (!CheckOutputTarget(args[0], error)) {
        PrintLine(stderr, TranslateFormat("velflash-cli backup: %s\n", error));
        return kExitFailed;
    }
    if (!OpenAdapterOrExplain())
        return kExitNoDriver;

    RunningFlag running{1};
    std::vector<std::uint8_t> flash(kFlashSize);
    ProgressPrinter progress;
    bool ok = false;
    {
        CancelSignals signals(running);
        SetProgressSink(ShowProgress, &progress);
        ok = FlashReadRange(0, flash.data(), kFlashSize, 100, &running);
        SetProgressSink(nullptr, nullptr);
        if (ok && running.load() != 0)
            progress.Show(100);
        progress.Clear();
    }
    CloseAdapter();
    // A read stopped between pieces reports success; it is not a whole backup.
    if (ok && running.load() == 0) {
        PrintLine(stderr, TranslateFormat("velflash-cli backup: cancelled; %s was not written\n", shown));
        return kExitFailed;
    }
    if (!ok) {
        PrintLine(stderr,
                  TranslateFormat("velflash-cli backup: reading the flash failed; %s was not written\n", shown));
        return kExitFailed;
    }
    if (!WriteFileAtomically(args[0], flash.data(), flash.size(), error)) {
        PrintLine(stderr, TranslateFormat("velflash-cli backup: %s\n", error));
        return kExitFailed;
    }
    std::fputs(TranslateFormat("Saved %s bytes of flash to %s\n", std::to_string(kFlashSize), shown).c_str(), stdout);
    return kExitOk;
}
