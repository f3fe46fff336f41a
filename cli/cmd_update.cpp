// velflash-cli update: the same update as the desktop program, on a terminal.
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/final_message.h"
#include "cli/json_event_view.h"
#include "cli/terminal_view.h"
#include "cli/update_all.h"
#include "device/adapter.h"
#include "device/call_log.h"
#include "digest/call_log_image.h"
#include "power/sleep_inhibitor.h"
#include "update/flash_update.h"

#include "sys/file_io.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

extern const char* const kUpdateHelp =
    N_("Usage: velflash-cli update FILE [-y | --no] [--allow-older] [--dry-run] [--json]\n"
       "       velflash-cli update FILE --all [-y | --no] [--allow-older] [--dry-run] [--json]\n"
       "Update the adapter's firmware with the image in FILE (plain, or an encrypted container),\n"
       "exactly as the desktop program does: check the image, the flash chip, the loader and the\n"
       "current firmware, write the new image into the free slot, read it back, commit it, and\n"
       "only then erase the previous image. 'velflash-cli --adapter N update FILE' updates adapter N\n"
       "(default 0).\n"
       "\n"
       "Status lines go to standard output, error lines to standard error. Questions are asked on\n"
       "the terminal; without a terminal they are answered No.\n"
       "\n"
       "  --all          update every adapter at once, one process each: lines are prefixed [N], a\n"
       "                 terminal shows one progress line per adapter, and a table at the end gives\n"
       "                 each adapter's image before and after and the result. Without --yes or\n"
       "                 --no each question is asked on the terminal, naming its adapter, one at a\n"
       "                 time; answering 'a' gives Yes to that question on every adapter that asks\n"
       "                 it. Without a terminal a question is answered No. Ctrl-C cancels them all.\n"
       "                 With --log FILE, adapter N's calls go to FILE.N (a log that is no regular\n"
       "                 file, such as /dev/null, is taken as it is).\n"
       "  -y, --yes      answer Yes to every question, except that an image older than the current\n"
       "                 one is refused unless --allow-older is given too\n"
       "  --no           answer No to every question\n"
       "  --allow-older  with --yes: also answer Yes when the new image is older than the current one\n"
       "  --dry-run      run every check of the update, ask or answer its questions, and stop before\n"
       "                 the first change to the adapter; say what the update would do\n"
       "  --json         print the update's events as JSON Lines on standard output (see the manual\n"
       "                 page); human lines are not printed\n"
       "  -h, --help     show this help\n"
       "\n"
       "Ctrl-C, SIGTERM and SIGHUP cancel, and so does a closed standard output or error: the update\n"
       "stops after the piece in progress and the adapter keeps a valid image.\n"
       "\n"
       "Ctrl-C after the commit leaves the new image current: the update then says so and ends\n"
       "with status 0. When nothing was written (a question answered No, Cancel before the first\n"
       "erase, the image already held) the update says so instead of the warning.\n"
       "\n"
       "Exit status: 0 when the adapter holds the new image at the end (also when it already held\n"
       "it, and for a dry run that would go ahead; with --all: on every adapter), 1 otherwise, 2 for\n"
       "a usage error, 3 when the driver or the adapter cannot be opened (with --all: when there is\n"
       "no adapter).\n");

namespace {

constexpr std::uint32_t kSignalPollMs = 50;
constexpr const char* kStoppingNote = "Cancelling: the update stops after the piece in progress.";
constexpr const char* kFormatAbandoned =
    N_("velflash-cli: ended at once by a second signal while the update was still running: check adapter %s "
       "with 'velflash-cli --adapter %s info'");
constexpr const char* kAbandonedLogNote = "abandoned: a second signal ended the program while the update was running";
// How long an event being written may take to be whole before the program ends regardless.
constexpr std::chrono::milliseconds kLastWriteWait{1000};
constexpr std::string_view kClearProgressLine = "\r\033[K";

// Passes the update's events on to the view until Seal, which waits for the one being written
// and lets no other through, so that the program can end without leaving half a line.
class SealableView final : public UpdateView {
public:
    explicit SealableView(UpdateView& inner) : m_inner(inner) {}
    void OnEvent(const UpdateEvent& event) override
    {
        std::lock_guard lock(m_mutex);
        m_inner.OnEvent(event);
    }
    bool Answer(const UpdateEvent& question) override { return m_inner.Answer(question); }
    // Stays sealed: the program is about to end.
    void Seal() { [[maybe_unused]] const bool sealed = m_mutex.try_lock_for(kLastWriteWait); }

private:
    UpdateView& m_inner;
    std::timed_mutex m_mutex;
};

// Ends the program at once, with the line that tells the user to look at the adapter.
[[noreturn]] void Abandon(SealableView& view, bool json)
{
    view.Seal();
    LogCallNote(kAbandonedLogNote);
    if (!json && isatty(STDOUT_FILENO)) {
        [[maybe_unused]] const bool cleared =
            WriteAll(STDOUT_FILENO, kClearProgressLine.data(), kClearProgressLine.size());
    }
    const std::string adapter = std::to_string(AdapterIndex());
    const std::string line = TranslateFormat(kFormatAbandoned, adapter, adapter) + "\n";
    [[maybe_unused]] const bool written = WriteAll(STDERR_FILENO, line.data(), line.size());
    _exit(kExitAbandoned);
}

// Releases the started update and waits for its end, noting the first signal that cancels it. A
// call that takes long keeps the update running after Cancel; a second signal does not wait for it.
UpdateOutcome RunToTheEnd(CFlashUpdate& update, CancelSignals& signals, SealableView& view, bool json)
{
    update.Release();
    bool noted = false;
    const auto noteSignals = [&] {
        if (signals.TakeSignals() > 0 && !noted) {
            noted = true;
            update.Note(kStoppingNote);
        }
    };
    do {
        noteSignals();
        if (signals.Insisted())
            Abandon(view, json);
    } while (!update.WaitForWorker(kSignalPollMs));
    noteSignals();
    return update.Finish();
}

} // namespace

int RunUpdateCommand(const CliOptions& options)
{
    const AnswerPolicy answers{options.yes  ? AnswerPolicy::Mode::Yes
                               : options.no ? AnswerPolicy::Mode::No
                                            : AnswerPolicy::Mode::Ask,
                               options.allowOlder};
    const std::string& file = options.operands[0];
    if (options.all)
        return RunUpdateAll(file, answers, options);

    // A child of update --all speaks events to its parent; update --json to standard output.
    const bool childOfAll = options.eventsFd.has_value();
    const bool json = options.json || childOfAll;

    CFlashUpdate update;
    update.SetDryRun(options.dryRun);
    std::unique_ptr<JsonEventView> jsonView;
    std::unique_ptr<TerminalView> terminalView;
    UpdateView* view = nullptr;
    if (json) {
        jsonView = std::make_unique<JsonEventView>(update, childOfAll ? *options.eventsFd : STDOUT_FILENO, answers,
                                                   !childOfAll);
        jsonView->Start(AdapterIndex(), file, options.dryRun);
        view = jsonView.get();
    } else {
        terminalView = std::make_unique<TerminalView>(update, answers, AdapterIndex());
        view = terminalView.get();
    }

    // The call record's first line names the image file.
    NameImageInCallLog(file);
    if (OpenAdapter() == -1) {
        const OpenFailureText failure = ExplainOpenFailure();
        if (jsonView)
            jsonView->Fail(failure.english, failure.code);
        else
            PrintLine(stderr, failure.shown);
        return kExitNoDriver;
    }

    UpdateOutcome outcome;
    SealableView sealable(*view);
    {
        CancelSignals signals(update, childOfAll ? CancelSignals::Parent::UpdateAll : CancelSignals::Parent::Other);
        // Under update --all the parent holds the machine awake for every adapter at once.
        if (!childOfAll)
            update.SetWorkerHold(SleepHold([&update](const std::string& note) { update.Note(note); }));
        if (update.Start(file, sealable))
            outcome = RunToTheEnd(update, signals, sealable, json);
    }
    CloseAdapter();
    // The log's failure was said when it happened; the last line says it again. The outcome
    // stands: the update does not depend on its log.
    if (CallLogIncomplete())
        PrintLine(stderr, kTextCallLogIncomplete);
    // The exit status says what the adapter now runs: 0 exactly when it holds the new image.
    return UpdateExitStatus(outcome);
}
