// velflash-cli update: the same update as the desktop program, on a terminal.
#include "cli/commands.h"
#include "cli/newest_update.h"
#include "cli/signature_json.h"
#include "cli/update_all.h"
#include "device/adapter.h"
#include "device/call_log.h"
#include "device/driver_api.h"
#include "digest/sha256.h"
#include "session/recorded_update.h"
#include "terminal/cancel_signals.h"
#include "terminal/cli_support.h"
#include "terminal/driver_line.h"
#include "terminal/event_lines.h"
#include "terminal/final_message.h"
#include "terminal/json_event_view.h"
#include "terminal/progress_bars.h"
#include "terminal/terminal_view.h"
#include "update/flash_update.h"

#include "sys/file_io.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

constexpr std::uint32_t kSignalPollMs = 50;
constexpr const char* kFormatAbandoned =
    N_("velflash-cli: ended at once by a second signal while the update was still running: check adapter %s "
       "with 'velflash-cli --adapter %s info'");
constexpr const char* kAbandonedLogNote = "abandoned: a second signal ended the program while the update was running";
constexpr const char* kFormatLibraryExited =
    N_("velflash-cli: the driver library ended the program while the update was still running: check adapter %s "
       "with 'velflash-cli --adapter %s info'");
constexpr const char* kLibraryExitedLogNote =
    "abandoned: the driver library ended the program while the update was running";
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
    [[nodiscard]] bool Answer(const UpdateEvent& question) override { return m_inner.Answer(question); }
    // Stays sealed: the program is about to end, and a writer still busy after the wait is not waited for.
    void Seal() { [[maybe_unused]] const bool sealed = m_mutex.try_lock_for(kLastWriteWait); }

private:
    UpdateView& m_inner;
    std::timed_mutex m_mutex;
};

// Why the program ends while the update still runs.
enum class Abandoned { BySignal, ByLibrary };

// Ends the program at once, with the line that tells the user to look at the adapter; for update
// --json, a result says so too.
[[noreturn]] void Abandon(RecordedUpdate& recorded, SealableView& view, JsonEventView* json, Abandoned why)
{
    view.Seal();
    const bool byLibrary = why == Abandoned::ByLibrary;
    LogCallNote(byLibrary ? kLibraryExitedLogNote : kAbandonedLogNote);
    // The flash may have been changed: the history says so before the program ends.
    recorded.Interrupted();
    const std::string adapter = std::to_string(AdapterIndex());
    if (byLibrary && json)
        json->Fail(MessageWith(kFormatLibraryExited, adapter, adapter), kErrorDriverFailed);
    if (!json && DrawsInPlace())
        WriteLastWords(STDOUT_FILENO, kClearProgressLine.data(), kClearProgressLine.size());
    const std::string line =
        TranslateFormat(byLibrary ? kFormatLibraryExited : kFormatAbandoned, adapter, adapter) + "\n";
    WriteLastWords(STDERR_FILENO, line.data(), line.size());
    _exit(kExitAbandoned);
}

// While an update runs, a driver library that calls exit() would end the program with the
// library's status, as if the update had ended well: the guard ends it as a second signal does.
class LibraryExitGuard {
public:
    LibraryExitGuard(RecordedUpdate& recorded, SealableView& view, JsonEventView* json)
        : m_recorded(recorded), m_view(view), m_json(json)
    {
        static const bool registered = std::atexit(OnExit) == 0;
        if (registered)
            s_armed.store(this);
    }
    ~LibraryExitGuard() { s_armed.store(nullptr); }
    LibraryExitGuard(const LibraryExitGuard&) = delete;
    LibraryExitGuard& operator=(const LibraryExitGuard&) = delete;

private:
    static void OnExit()
    {
        if (LibraryExitGuard* guard = s_armed.exchange(nullptr))
            Abandon(guard->m_recorded, guard->m_view, guard->m_json, Abandoned::ByLibrary);
    }

    static inline std::atomic<LibraryExitGuard*> s_armed{nullptr};
    RecordedUpdate& m_recorded;
    SealableView& m_view;
    JsonEventView* m_json;
};

// Releases the started update and waits for its end, noting the first signal that cancels it. A
// call that takes long keeps the update running after Cancel; a second signal does not wait for it.
UpdateOutcome RunToTheEnd(CFlashUpdate& update, RecordedUpdate& recorded, CancelSignals& signals, SealableView& view,
                          JsonEventView* json)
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
            Abandon(recorded, view, json, Abandoned::BySignal);
    } while (!update.WaitForWorker(kSignalPollMs));
    noteSignals();
    return recorded.Finish();
}

// The view of one update: JSON events (update --json, and to the parent of update --all) or the
// terminal.
struct UpdateViews {
    std::unique_ptr<JsonEventView> json;
    std::unique_ptr<TerminalView> terminal;
    UpdateView& View() { return json ? static_cast<UpdateView&>(*json) : *terminal; }
};

UpdateViews MakeViews(CFlashUpdate& update, const CliOptions& options, const AnswerPolicy& answers,
                      const std::string& file, const ImageFileDigests& digests, const SignatureFacts* signature,
                      const NewestPick* newest)
{
    UpdateViews views;
    const bool childOfAll = options.eventsFd.has_value();
    if (options.json || childOfAll) {
        views.json = std::make_unique<JsonEventView>(update, childOfAll ? *options.eventsFd : STDOUT_FILENO, answers,
                                                     !childOfAll);
        if (signature)
            views.json->SetSignature(SignatureJson(*signature));
        if (newest)
            views.json->SetCatalogue(ChoiceJson(newest->inForce, newest->choice));
        views.json->Start(AdapterIndex(), file, options.dryRun, digests);
    } else {
        views.terminal = std::make_unique<TerminalView>(update, answers, AdapterIndex());
    }
    return views;
}

struct FileRefusal {
    const char* code = nullptr;
    Message line;
};

FileRefusal RefusalOf(const RecordedUpdate& recorded, const NewestPick* newest, const ImageFileDigests& digests)
{
    // A file that is not the catalogue's image is named for that before its signature is judged.
    if (Message line; newest && !NewestFileMatches(*newest, digests, &line))
        return {kErrorImageMismatch, std::move(line)};
    if (Message line; !recorded.Sha256Matches(&line))
        return {kErrorSha256Mismatch, std::move(line)};
    if (Message line; !recorded.Admitted(&line))
        return {AdmissionErrorCode(recorded.AdmissionRefused().kind), std::move(line)};
    return {};
}

// Starts the update on the file read and runs it to its end; the exit status.
int RunStarted(CFlashUpdate& update, RecordedUpdate& recorded, UpdateViews& views, bool childOfAll)
{
    SealableView sealable(views.View());
    UpdateOutcome outcome;
    // Armed from before the library is opened until the update's end is recorded.
    std::optional<LibraryExitGuard> exitGuard;
    // The signals cancel from the moment the adapter is open, as the update is about to start.
    std::optional<CancelSignals> signals;
    const auto adapterOpen = [&] {
        if (views.terminal)
            PrintLine(stdout, DriverLine());
        signals.emplace(update, childOfAll ? CancelSignals::Parent::UpdateAll : CancelSignals::Parent::Other);
    };
    exitGuard.emplace(recorded, sealable, views.json.get());
    switch (recorded.Start(sealable, adapterOpen)) {
    case RecordedStart::AdapterFailed: {
        const OpenFailureText failure = ExplainOpenFailure(recorded.AdapterError());
        recorded.AdapterNotOpened(failure.code);
        if (views.json)
            views.json->Fail(failure.english, failure.code);
        else
            PrintLine(stderr, failure.shown);
        return kExitNoDriver;
    }
    case RecordedStart::LoadFailed:
        outcome = recorded.Finish();
        break;
    case RecordedStart::Started:
        outcome = RunToTheEnd(update, recorded, *signals, sealable, views.json.get());
        break;
    }
    exitGuard.reset();
    // The log's failure was said when it happened; the last line says it again. The outcome
    // stands: the update does not depend on its log.
    if (CallLogIncomplete())
        PrintLine(stderr, kTextCallLogIncomplete);
    // The exit status says what the adapter now runs: 0 exactly when it holds the new image.
    return UpdateExitStatus(outcome);
}

} // namespace

int RunUpdateCommand(const CliOptions& options)
{
    // A child of update --all speaks events to its parent; update --json to standard output.
    const bool childOfAll = options.eventsFd.has_value();
    CFlashUpdate update;
    // Under update --all the parent holds the machine awake for every adapter at once, and prunes
    // the kept records once all its children ended.
    RecordedUpdate recorded(
        update, {.dryRun = options.dryRun,
                 .wantedSha256 = options.sha256,
                 .opensAdapter = true,
                 .prunesRecords = !childOfAll,
                 .holdsSleep = !childOfAll,
                 .admission = {.requireSignature = options.requireSignature, .signatureFile = options.signatureFile},
                 .olderWanted = OlderWanted(options)});
    std::string file = options.newest ? std::string() : options.operands[0];
    std::optional<NewestPick> newest;
    if (options.newest) {
        if (options.all)
            return RunNewestAll(options, recorded);
        int status = kExitFailed;
        if (!PickNewest(options, recorded, &newest.emplace(), &status))
            return status;
        file = newest->file;
    }
    // Read before the driver is opened, so that a file --sha256, its signature or the policy
    // refuses never reaches the adapter.
    const ImageFileDigests& digests = recorded.Read(file);
    const FileRefusal refusal = RefusalOf(recorded, newest ? &*newest : nullptr, digests);
    // A policy with allow-older = false answers the older-image question itself: neither
    // --allow-older nor a Yes at the terminal installs an older image.
    const InstallPolicy& policy = recorded.AdmissionFound().policy;
    const AnswerPolicy answers = CommandLineAnswers(options, policy);
    // A person at the terminal sees what will change and says Yes before the first write; a child
    // of update --all asks its parent, which asks once for every adapter.
    update.SetConfirmWrite(childOfAll
                               ? options.confirmWrite
                               : !options.json && answers.mode == AnswerPolicy::Mode::Ask && isatty(STDIN_FILENO) != 0);
    if (options.all) {
        if (refusal.code) {
            recorded.RefuseEach(refusal.code, refusal.line);
            return RefuseWith(options.json, refusal.code, kExitFailed, EnglishText(refusal.line),
                              ShownText(refusal.line));
        }
        std::optional<AllSigner> signer;
        if (const SignatureFacts* signature = recorded.ValidSignature())
            signer = AllSigner{SignatureLine(*signature), SignatureJson(*signature)};
        return RunUpdateAll(file, answers, options, digests, signer);
    }

    // Loaded before the first event, which names the library; opening the adapter says why not.
    std::string unloaded;
    [[maybe_unused]] const bool loaded = LoadDriverLibrary(&unloaded);
    const SignatureFacts* signature = recorded.ValidSignature();
    UpdateViews views = MakeViews(update, options, answers, file, digests, signature, newest ? &*newest : nullptr);
    if (refusal.code) {
        recorded.Refuse(refusal.code, refusal.line);
        if (views.json)
            views.json->Fail(refusal.line, refusal.code, OutcomeClass::Refused);
        else
            PrintLine(stderr, ShownText(refusal.line));
        return kExitFailed;
    }
    if (signature && views.terminal)
        PrintLine(stdout, ShownText(SignatureLine(*signature)));
    return RunStarted(update, recorded, views, childOfAll);
}
