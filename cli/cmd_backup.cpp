// velflash-cli backup: the whole flash into a file.
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/terminal_view.h"
#include "device/adapter.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "i18n/i18n.h"
#include "sys/atomic_file.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"

#include <nlohmann/json.hpp>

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
       "a symbolic link the regular file it leads to is replaced and the link stays (in a sticky\n"
       "world-writable folder, only a link of yours or of the folder's owner is followed). A FILE\n"
       "that is a folder, FIFO, socket or device, a dangling symbolic link, a file you may not\n"
       "write, or a name in a missing folder is refused before the adapter is opened and left as\n"
       "it is.\n"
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

extern const char* const kBackupHelp = kHelp;

int RunBackup(const CliOptions& options)
{
    const auto& args = options.operands;
    const std::string shown = TerminalSafe(args[0]);
    std::string error;
    if (!CheckOutputTarget(args[0], error))
        return Fail(kErrorOutput, kExitFailed, "velflash-cli backup: %s\n", error);
    if (!OpenAdapterOrExplain())
        return kExitNoDriver;

    RunningFlag running{1};
    std::vector<std::uint8_t> flash(kFlashSize);
    ProgressPrinter progress;
    // With --json standard output holds the JSON result alone.
    const bool showProgress = !options.json;
    bool ok = false;
    {
        CancelSignals signals(running);
        if (showProgress)
            SetProgressSink(ShowProgress, &progress);
        ok = FlashReadRange(0, flash.data(), kFlashSize, 100, &running);
        SetProgressSink(nullptr, nullptr);
        if (ok && running.load() != 0 && showProgress)
            progress.Show(100);
        progress.Clear();
    }
    CloseAdapter();
    // A read stopped between pieces reports success; it is not a whole backup.
    if (ok && running.load() == 0)
        return Fail(kErrorCancelled, kExitFailed, "velflash-cli backup: cancelled; %s was not written\n", shown);
    if (!ok)
        return Fail(kErrorReadFailed, kExitFailed,
                    "velflash-cli backup: reading the flash failed; %s was not written\n", shown);
    if (!WriteFileAtomically(args[0], flash.data(), flash.size(), error))
        return Fail(kErrorOutput, kExitFailed, "velflash-cli backup: %s\n", error);
    if (options.json) {
        PrintJson({{"file", args[0]}, {"bytes", kFlashSize}});
        return kExitOk;
    }
    std::fputs(TranslateFormat("Saved %s bytes of flash to %s\n", std::to_string(kFlashSize), shown).c_str(), stdout);
    return kExitOk;
}
