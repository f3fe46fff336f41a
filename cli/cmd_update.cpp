// velflash-cli update: the same update as the desktop program, on a terminal.
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/terminal_view.h"
#include "device/adapter.h"
#include "update/flash_update.h"
#include "update/update_texts.h"

#include <cstdio>

namespace {

constexpr const char* kHelp =
    "Usage: velflash-cli update FILE [--yes | --no]\n"
    "Update the adapter's firmware with the image in FILE (plain, or an encrypted container),\n"
    "exactly as the desktop program does: check the image, the flash chip, the loader and the\n"
    "current firmware, write the new image into the free slot, read it back, commit it, and\n"
    "only then erase the previous image.\n"
    "\n"
    "Status lines go to standard output, error lines to standard error. Questions are asked on\n"
    "the terminal; without a terminal they are answered No.\n"
    "\n"
    "  --yes      answer Yes to every question\n"
    "  --no       answer No to every question\n"
    "  -h, --help show this help\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP cancel: the update stops after the piece in progress and the\n"
    "adapter keeps a valid image.\n"
    "\n"
    "Exit status: 0 after a committed update, 1 otherwise, 2 for a usage error, 3 when the\n"
    "driver or the adapter cannot be opened.\n";

constexpr std::uint32_t kSignalPollMs = 50;
constexpr const char* kStoppingNote = "Cancelling: the update stops after the piece in progress.";

class CliUpdate final : public CFlashUpdate {
protected:
    void ReportOutsideUpdate(const std::string& text, bool normal) override
    {
        PrintLine(normal ? stdout : stderr, text);
    }
};

} // namespace

int RunUpdate(int argc, char** argv)
{
    CommandLine line;
    if (const int status = ParseCommandLine(argc, argv, "update", kHelp, {"--yes", "--no"}, 1, "one FILE", line);
        status >= 0)
        return status;
    const bool yes = line.Has("--yes");
    const bool no = line.Has("--no");
    if (yes && no)
        return UsageError("update", "--yes and --no exclude each other");
    const std::string& path = line.operands[0];
    if (!OpenAdapterOrExplain())
        return kExitNoDriver;

    bool success = false;
    {
        CliUpdate update;
        CancelSignals signals(&update.m_running);
        update.m_imageFile = path;
        if (update.LoadImageFile()) {
            TerminalView view(yes  ? TerminalView::Answer::Yes
                              : no ? TerminalView::Answer::No
                                   : TerminalView::Answer::Ask);
            update.BeginUpdate(&view);
            update.SignalStart();
            bool cancelled = false;
            do {
                if (signals.TakeSignals() > 0) {
                    update.RequestCancel();
                    view.Cancel();
                    cancelled = true;
                    view.Note(kStoppingNote);
                }
            } while (!update.WaitForWorker(kSignalPollMs));
            const bool committed = update.EndUpdate();
            // As in the dialog: only an update that ended with OK enabled and was not
            // cancelled counts as a success.
            success = committed && view.OkEnabled() && !cancelled && !view.Cancelled();
            PrintLine(success ? stdout : stderr, success ? kTextUpdateSucceeded : kTextUpdateFailed);
        }
    }
    CloseAdapter();
    return success ? kExitOk : kExitFailed;
}
