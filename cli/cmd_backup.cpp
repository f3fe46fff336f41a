// velflash-cli backup: the whole flash into a file.
#include "cli/commands.h"
#include "device/adapter.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "i18n/i18n.h"
#include "sys/atomic_file.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"
#include "terminal/cancel_signals.h"
#include "terminal/cli_support.h"
#include "terminal/terminal_view.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

namespace {

// Pieces of the read, one per percent shown.
constexpr std::uint16_t kBackupReadSteps = 100;

// A bar that cannot be drawn stops nothing: standard output is judged once, as the command ends.
void ShowProgress(void* context, std::int32_t percent)
{
    [[maybe_unused]] const bool shown = static_cast<ProgressPrinter*>(context)->Show(percent);
}

} // namespace

int RunBackup(const CliOptions& options)
{
    const auto& args = options.operands;
    const std::string shown = TerminalSafe(args[0]);
    std::string error;
    // The target is checked before the adapter is opened, so a path that will be refused fails
    // before the whole flash is read.
    if (!CheckOutputTarget(args[0], &error))
        return Fail(options.json, kErrorOutput, kExitFailed, "velflash-cli backup: %s\n", error);
    std::optional<AdapterGuard> adapter;
    if (!OpenAdapterOrExplain(options.json, adapter))
        return kExitNoDriver;

    RunningFlag running{1};
    std::vector<std::uint8_t> flash;
    ProgressPrinter progress;
    // With --json standard output holds the JSON result alone.
    const bool showProgress = !options.json;
    WholeFlashRead read = WholeFlashRead::Failed;
    {
        CancelSignals signals(running);
        const ScopedProgressSink sink(showProgress ? ShowProgress : nullptr, &progress);
        read = ReadWholeFlash(flash, kBackupReadSteps, running);
        // The bar is set to 100 only after a full read, and Clear then removes it before any
        // result line is printed.
        if (read == WholeFlashRead::Read && showProgress)
            ShowProgress(&progress, 100);
        progress.Clear();
    }
    // The adapter is closed before the file is written, so it is released whatever the write does.
    adapter->Close();
    if (read == WholeFlashRead::Stopped)
        return Fail(options.json, kErrorCancelled, kExitFailed, "velflash-cli backup: cancelled; %s was not written\n",
                    shown);
    if (read == WholeFlashRead::Failed)
        return Fail(options.json, kErrorReadFailed, kExitFailed,
                    "velflash-cli backup: reading the flash failed; %s was not written\n", shown);
    // The file is written only after a complete read, so a cancelled or failed read leaves an
    // existing file untouched.
    if (!WriteFileAtomically(args[0], flash.data(), flash.size(), &error))
        return Fail(options.json, kErrorOutput, kExitFailed, "velflash-cli backup: %s\n", error);
    if (options.json) {
        // The JSON carries the path as given, not the terminal-safe form; PrintJson replaces any
        // bytes that are not valid UTF-8.
        PrintJson({{"file", args[0]}, {"bytes", kFlashSize}});
        return kExitOk;
    }
    std::fputs(TranslateFormat("Saved %s bytes of flash to %s\n", std::to_string(kFlashSize), shown).c_str(), stdout);
    return kExitOk;
}
