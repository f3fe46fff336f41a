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
#include "history/update_history.h"
#include "power/sleep_inhibitor.h"
#include "update/flash_update.h"

#include "sys/file_io.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

constexpr std::uint32_t kSignalPollMs = 50;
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
            update.Note(kTextCancellingUpdate);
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

    UpdateHistory history;
    history.Begin(file);
    // The call record's first line names the image file.
    NameImageInCallLog(file);
    if (OpenAdapter() == -1) {
        const OpenFailureText failure = ExplainOpenFailure();
        history.End({}, failure.code);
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
            update.SetWorkerHold(SleepHold([&update](const Message& note) { update.Note(note); }));
        if (update.Start(file, sealable))
            outcome = RunToTheEnd(update, signals, sealable, json);
        else
            outcome = update.LoadFailure();
    }
    CloseAdapter();
    history.End(outcome);
    // The log's failure was said when it happened; the last line says it again. The outcome
    // stands: the update does not depend on its log.
    if (CallLogIncomplete())
        PrintLine(stderr, kTextCallLogIncomplete);
    // The exit status says what the adapter now runs: 0 exactly when it holds the new image.
    return UpdateExitStatus(outcome);
}
