// velflash-cli update: the same update as the desktop program, on a terminal.
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/global_options.h"
#include "cli/terminal_view.h"
#include "cli/update_all.h"
#include "device/adapter.h"
#include "digest/call_log_image.h"
#include "power/sleep_inhibitor.h"
#include "update/flash_update.h"
#include "update/update_texts.h"

#include <cstdio>

namespace {

constexpr const char* kHelp =
    "Usage: velflash-cli update FILE [--yes | --no]\n"
    "       velflash-cli update FILE --all [--yes | --no]\n"
    "Update the adapter's firmware with the image in FILE (plain, or an encrypted container),\n"
    "exactly as the desktop program does: check the image, the flash chip, the loader and the\n"
    "current firmware, write the new image into the free slot, read it back, commit it, and\n"
    "only then erase the previous image. 'velflash-cli --adapter N update FILE' updates adapter N\n"
    "(default 0).\n"
    "\n"
    "Status lines go to standard output, error lines to standard error. Questions are asked on\n"
    "the terminal; without a terminal they are answered No.\n"
    "\n"
    "  --all      update every adapter at once, one process each: lines are prefixed [N], a\n"
    "             terminal shows one progress line per adapter, and a table at the end gives\n"
    "             each adapter's image before and after and the result. Without --yes or\n"
    "             --no each question is asked on the terminal, naming its adapter, one at a\n"
    "             time; without a terminal it is answered No. Ctrl-C cancels them all. An\n"
    "             adapter that already holds the image counts as up to date. With --log FILE,\n"
    "             adapter N's calls go to FILE.N.\n"
    "  --yes      answer Yes to every question\n"
    "  --no       answer No to every question\n"
    "  -h, --help show this help\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP cancel, and so does a closed standard output or error: the update\n"
    "stops after the piece in progress and the adapter keeps a valid image.\n"
    "\n"
    "Ctrl-C after the commit leaves the new image current: the update then says so and ends\n"
    "with status 0.\n"
    "\n"
    "Exit status: 0 when the new image is current at the end (with --all: on every adapter, or\n"
    "already held), 1 otherwise, 2 for a usage error, 3 when the driver or the adapter cannot be\n"
    "opened (with --all: when there is no adapter).\n";

constexpr std::uint32_t kSignalPollMs = 50;
constexpr const char* kStoppingNote = "Cancelling: the update stops after the piece in progress.";
constexpr const char* kCancelledAfterCommitNote =
    "Cancelled after the commit: the new image is written, verified and current.";

} // namespace

int RunUpdateCommand(int argc, char** argv)
{
    CommandLine line;
    if (const int status =
            ParseCommandLine(argc, argv, "update", kHelp, {"--yes", "--no", "--all", "--ask-on-stdin", "--for-all"}, 1,
                             "one FILE", line);
        status >= 0)
        return status;
    const bool yes = line.Has("--yes");
    const bool no = line.Has("--no");
    if (yes && no)
        return UsageError("update", "--yes and --no exclude each other");
    const TerminalView::Answer answer = yes                          ? TerminalView::Answer::Yes
                                        : no                         ? TerminalView::Answer::No
                                        : line.Has("--ask-on-stdin") ? TerminalView::Answer::AskOnStdin
                                                                     : TerminalView::Answer::Ask;
    if (line.Has("--all")) {
        if (Options().adapterGiven)
            return UsageError("update", "--all and --adapter exclude each other");
        return RunUpdateAll(line.operands[0], answer);
    }
    NameImageInCallLog(line.operands[0]);
    if (!OpenAdapterOrExplain())
        return kExitNoDriver;

    UpdateOutcome outcome;
    {
        CFlashUpdate update;
        CancelSignals signals(update);
        TerminalView view(update, answer);
        // For update --all, whose parent draws a bar per adapter from these lines.
        if (line.Has("--for-all"))
            view.ShowEveryPercent();
        update.SetWorkerHold([&view]() -> std::shared_ptr<void> {
            std::string note;
            std::shared_ptr<SleepInhibitor> inhibitor = SleepInhibitor::Take(note);
            if (!note.empty())
                view.Note(note);
            return inhibitor;
        });
        if (update.Start(line.operands[0], view)) {
            update.Release();
            bool noted = false;
            const auto noteSignals = [&] {
                if (signals.TakeSignals() > 0 && !noted) {
                    noted = true;
                    view.Note(kStoppingNote);
                }
            };
            do
                noteSignals();
            while (!update.WaitForWorker(kSignalPollMs));
            noteSignals();
            outcome = update.Finish();
            if (outcome.cancelled && outcome.newImageCurrent)
                PrintLine(stdout, kCancelledAfterCommitNote);
            PrintLine(outcome.newImageCurrent ? stdout : stderr,
                      outcome.newImageCurrent ? kTextUpdateSucceeded : kTextUpdateFailed);
            // For update --all, which gathers what each adapter held before and after.
            if (line.Has("--for-all"))
                PrintLine(stdout, kVersionsLine + outcome.previousVersion + "\t"
                                      + (outcome.newImageCurrent ? outcome.newVersion : outcome.previousVersion));
        }
    }
    CloseAdapter();
    // The exit status says what the adapter now runs: 0 exactly when it is the new image.
    return outcome.newImageCurrent ? kExitOk : kExitFailed;
}
