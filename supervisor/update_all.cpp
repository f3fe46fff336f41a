#include "supervisor/update_all.h"
#include "cli/adapter_summary.h"
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/driver_line.h"
#include "supervisor/event_json.h"
#include "cli/event_lines.h"
#include "cli/final_message.h"
#include "device/adapter.h"
#include "history/update_history.h"
#include "i18n/i18n.h"
#include "power/sleep_inhibitor.h"
#include "program/exit_status.h"
#include "sys/terminal_text.h"
#include "supervisor/adapter_run.h"
#include "supervisor/all_view.h"
#include "supervisor/question_relay.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// The name the children run under, in their own messages.
constexpr const char* kChildName = "velflash-cli";
constexpr int kPollMs = 100;
// What one read takes from a child's stream, and what is read at most from a stream that another
// process still holds open after the child has ended.
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr const char* kAnsweredForAll = N_("Yes (answered for every adapter)");
constexpr const char* kAnsweredNoForAll = N_("No (answered for every adapter)");
constexpr const char* kTextWriteAll = N_("Write the new image to these adapters?");
constexpr const char* kQuestionDropped =
    N_("The update ended while its question was waiting; the question is dropped.");
constexpr const char* kFormatCannotStart = N_("cannot start the update: %s");
constexpr const char* kFormatLineCut = N_("protocol error: a line longer than %s bytes was cut");
constexpr const char* kTextSecondResult = N_("protocol error: a second result was ignored");

// The log file each child writes: FILE.N for a regular file (or a new one), FILE itself for
// anything else (such as /dev/null), which every child can share.
std::string ChildLogPath(const std::string& log, std::uint32_t index)
{
    struct stat info {};
    if (stat(log.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return log;
    return log + "." + std::to_string(index);
}

std::vector<std::string> ChildArgs(std::uint32_t index, const std::string& file, const AnswerPolicy& answers,
                                   const CliOptions& options, bool confirmWrite)
{
    std::vector<std::string> args = {kChildName, "--adapter", std::to_string(index)};
    if (!options.logPath.empty()) {
        args.push_back("--log");
        args.push_back(ChildLogPath(options.logPath, index));
    }
    args.insert(args.end(), {"update", "--events-fd", std::to_string(kChildEventsFd)});
    if (answers.mode == AnswerPolicy::Mode::Yes)
        args.push_back("--yes");
    else if (answers.mode == AnswerPolicy::Mode::No)
        args.push_back("--no");
    // Asked for though the policy forbids it, so that each child names the policy as the reason.
    if (answers.allowOlder || !answers.olderForbiddenBy.empty())
        args.push_back("--allow-older");
    if (answers.force)
        args.push_back("--force");
    if (options.dryRun)
        args.push_back("--dry-run");
    if (confirmWrite)
        args.push_back("--confirm-write");
    if (!options.sha256.empty())
        args.insert(args.end(), {"--sha256", options.sha256});
    if (options.requireSignature)
        args.push_back("--require-signature");
    if (!options.signatureFile.empty())
        args.insert(args.end(), {"--signature", options.signatureFile});
    // Each child asks the catalogue for its own adapter's image.
    if (options.newest)
        args.push_back("--newest");
    else
        args.insert(args.end(), {"--", file});
    return args;
}

// The update of every adapter: starts the children, reads their streams and relays their
// questions until the last has ended.
class UpdateAll {
public:
    UpdateAll(std::uint32_t count, const std::string& file, const AnswerPolicy& answers, const CliOptions& options,
              CancelSignals& signals, Json signature)
        : m_runs(count), m_file(file), m_answers(answers), m_options(options), m_json(options.json), m_signals(signals),
          m_signature(std::move(signature)),
          m_askParent(answers.mode == AnswerPolicy::Mode::Ask && isatty(STDIN_FILENO)),
          m_confirmWrite(m_askParent && !options.json), m_view(m_runs, options.json)
    {
        for (std::size_t i = 0; i < m_runs.size(); ++i)
            m_runs[i].index = static_cast<std::uint32_t>(i);
    }

    AllView& View() { return m_view; }
    void Run();
    int Summary();

private:
    void StartMore();
    // The first SIGINT or SIGTERM cancels every child; a second one passes on to them.
    void TakeSignals();
    void Cancel();
    void ReadStream(AdapterRun& run, ChildProcess::Stream stream, std::size_t budget);
    void TakeLine(AdapterRun& run, ChildProcess::Stream stream, const std::string& line, bool cut);
    void HandleEvent(AdapterRun& run, const ParsedEvent& parsed, Json object);
    void Relay(AdapterRun& run, const UpdateEvent& question);
    void ProtocolError(AdapterRun& run, const std::string& english, const std::string& shown);
    void Ended(AdapterRun& run);
    void ReadAnswer();
    void RelayWrite(AdapterRun& run, const UpdateEvent& question);
    // Once every child still running waits on its Write question: the one question for all.
    void AskWriteOnce();

    std::vector<AdapterRun> m_runs;
    const std::string& m_file;
    const AnswerPolicy& m_answers;
    const CliOptions& m_options;
    bool m_json;
    CancelSignals& m_signals;
    Json m_signature; // null for a file without a valid signature
    bool m_askParent;
    // The Write question of every child is asked once, when each child still running asks it.
    bool m_confirmWrite;
    std::vector<std::size_t> m_writeWaiting; // the children whose Write question waits
    std::optional<bool> m_writeAnswer;       // the one answer, once given
    AllView m_view;
    QuestionRelay m_relay;
    std::size_t m_next = 0;    // the next adapter to start
    std::size_t m_running = 0; // children started and not yet reaped
    std::size_t m_shownQuestion = SIZE_MAX;
    AnswerLineReader m_answerReader;
    bool m_cancelled = false;
    bool m_insisted = false; // a second signal was passed on
};

void UpdateAll::StartMore()
{
    for (; !m_cancelled && m_next < m_runs.size() && m_running < kMaxRunningChildren; ++m_next) {
        AdapterRun& run = m_runs[m_next];
        run.started = run.process.Start(ChildArgs(run.index, m_file, m_answers, m_options, m_confirmWrite),
                                        kChildEventsFd, m_askParent);
        if (run.started) {
            ++m_running;
        } else {
            run.startError = run.process.StartError();
            m_view.Line(run.index, stderr, TranslateFormat(kFormatCannotStart, run.startError));
        }
    }
}

void UpdateAll::TakeSignals()
{
    if (m_signals.TakeSignals() > 0 && !m_cancelled)
        Cancel();
    // A second signal: every child still running ends at once, as a single update would.
    if (m_cancelled && !m_insisted && m_signals.Insisted()) {
        m_insisted = true;
        // A child counts a SIGINT from its parent as the Ctrl-C it saw itself; SIGTERM is the second.
        for (AdapterRun& run : m_runs)
            run.process.Terminate();
    }
}

void UpdateAll::Cancel()
{
    m_cancelled = true;
    for (AdapterRun& run : m_runs)
        run.process.Interrupt();
    m_relay.DropAll();
    m_shownQuestion = SIZE_MAX;
    m_view.EndPromptLine();
    m_view.Line(std::nullopt, stderr, Translate(kTextCancellingAll));
}

void UpdateAll::ProtocolError(AdapterRun& run, const std::string& english, const std::string& shown)
{
    if (run.protocolErrorCount++ >= kKeptProtocolErrors)
        return;
    run.protocolErrors.push_back(english);
    m_view.Line(run.index, stderr, shown);
}

void UpdateAll::ReadStream(AdapterRun& run, ChildProcess::Stream stream, std::size_t budget)
{
    std::string chunk;
    for (std::size_t taken = 0; taken < budget;) {
        chunk.clear();
        const bool open = run.process.Read(stream, chunk, kReadBytes);
        taken += chunk.size();
        run.lines[stream].Feed(chunk, [&](const std::string& line, bool cut) { TakeLine(run, stream, line, cut); });
        if (!open) {
            run.lines[stream].Finish([&](const std::string& line, bool cut) { TakeLine(run, stream, line, cut); });
            return;
        }
        if (chunk.empty())
            return;
    }
}

void UpdateAll::TakeLine(AdapterRun& run, ChildProcess::Stream stream, const std::string& line, bool cut)
{
    if (cut) {
        const std::string limit = std::to_string(kMaxChildLine);
        ProtocolError(run, FormatTemplate(kFormatLineCut, {limit}), TranslateFormat(kFormatLineCut, limit));
    }
    if (stream != ChildProcess::kEvents) {
        // Whatever the child printed itself (a driver library's own lines, say) is shown as it
        // is and never read for meaning; under --json its standard error goes into its entry.
        m_view.Line(run.index, stderr, line);
        if (stream == ChildProcess::kError && m_json) {
            run.errorLines.push_back(line.substr(0, kKeptErrorLineBytes));
            if (run.errorLines.size() > kKeptErrorLines) {
                run.errorLines.pop_front();
                ++run.errorLinesDropped;
            }
        }
        return;
    }
    if (cut)
        return;
    const Json object = Json::parse(line, nullptr, false);
    ParsedEvent parsed;
    if (EventFromJson(object, parsed)) {
        HandleEvent(run, parsed, object);
    } else if (m_json && object.is_object()) {
        Json copy = object;
        copy["adapter"] = run.index;
        PrintJson(copy);
    }
}

void UpdateAll::HandleEvent(AdapterRun& run, const ParsedEvent& parsed, Json object)
{
    const UpdateEvent& event = parsed.event;
    if (event.kind == UpdateEventKind::Result && run.result) {
        ProtocolError(run, kTextSecondResult, Translate(kTextSecondResult));
        return;
    }
    run.began = true;
    if (m_json) {
        object["adapter"] = run.index;
        if (event.kind != UpdateEventKind::StepPercent)
            PrintJson(object);
    }
    switch (event.kind) {
    case UpdateEventKind::Status:
    case UpdateEventKind::Error:
    case UpdateEventKind::Note:
        for (const ShownLines& shown : EventLines(event, run.index)) {
            if (event.kind != UpdateEventKind::Note)
                run.lastLine = shown.text.substr(0, shown.text.find('\n'));
            m_view.Lines(run.index, shown.stream, shown.text, true);
        }
        break;
    case UpdateEventKind::OverallPercent:
        m_view.Progress(run, event.percent);
        break;
    case UpdateEventKind::Question:
        Relay(run, event);
        break;
    case UpdateEventKind::Committed:
        run.committed = true;
        break;
    case UpdateEventKind::Result:
        run.result = parsed;
        // The final lines, or why the adapter could not be opened, each line prefixed.
        if (!parsed.errorCode.empty()) {
            m_view.Lines(run.index, stderr, event.outcome.lastError, false);
            break;
        }
        for (const ShownLines& shown : EventLines(event, run.index))
            m_view.Lines(run.index, shown.stream, shown.text, true);
        break;
    case UpdateEventKind::StepPercent:
    case UpdateEventKind::Answer:
    case UpdateEventKind::Complete:
        break;
    }
}

// A child's question: answered by the command line, No without a terminal, Yes where 'a' answered
// it for all, or asked on the terminal in its turn.
void UpdateAll::Relay(AdapterRun& run, const UpdateEvent& question)
{
    if (question.question == QuestionId::Write && m_askParent) {
        RelayWrite(run, question);
        return;
    }
    const std::string shown = ShownText(question.message);
    const std::optional<bool> preset = m_answers.Preset(question.question);
    if (preset || !m_askParent) {
        m_view.Lines(run.index, stdout, shown, true);
        m_view.Line(run.index, stdout, ShownText(m_answers.PresetWords(question.question, m_askParent)), true);
    } else if (m_relay.Ask(static_cast<std::size_t>(&run - m_runs.data()), question.question, shown)) {
        m_view.Lines(run.index, stdout, shown, true);
        m_view.Line(run.index, stdout, ShownText(kAnsweredForAll), true);
        run.process.Answer(true);
    }
}

// A child's Write question: its first line (the adapter, its versions, the slot) is shown now; the
// question waits for the others' and is answered with them, or at once by the answer given.
void UpdateAll::RelayWrite(AdapterRun& run, const UpdateEvent& question)
{
    const std::string shown = ShownText(question.message);
    m_view.Line(run.index, stdout, shown.substr(0, shown.find('\n')), true);
    if (m_writeAnswer) {
        m_view.Line(run.index, stdout, ShownText(*m_writeAnswer ? kAnsweredForAll : kAnsweredNoForAll), true);
        run.process.Answer(*m_writeAnswer);
        return;
    }
    m_writeWaiting.push_back(static_cast<std::size_t>(&run - m_runs.data()));
}

void UpdateAll::AskWriteOnce()
{
    if (m_writeWaiting.empty() || m_writeAnswer || m_relay.Current())
        return;
    for (std::size_t i = 0; i < m_runs.size(); ++i)
        if (m_runs[i].process.Running()
            && std::find(m_writeWaiting.begin(), m_writeWaiting.end(), i) == m_writeWaiting.end())
            return;
    [[maybe_unused]] const std::optional<bool> preset =
        m_relay.Ask(m_writeWaiting.front(), QuestionId::Write, Translate(kTextWriteAll));
}

// The child has been reaped: what its streams hold is read, and they are closed, whoever else
// still holds them (a process the driver library started, say).
void UpdateAll::Ended(AdapterRun& run)
{
    --m_running;
    for (int s = 0; s < ChildProcess::kStreamCount; ++s) {
        const auto stream = static_cast<ChildProcess::Stream>(s);
        if (run.process.StreamFd(stream) < 0)
            continue;
        ReadStream(run, stream, kDrainBytes);
        run.process.CloseStream(stream);
        run.lines[stream].Finish([&](const std::string& line, bool cut) { TakeLine(run, stream, line, cut); });
    }
    const std::size_t i = static_cast<std::size_t>(&run - m_runs.data());
    m_writeWaiting.erase(std::remove(m_writeWaiting.begin(), m_writeWaiting.end(), i), m_writeWaiting.end());
    if (m_relay.Drop(i)) {
        // Its question is no longer anyone's: say so and go on with the others.
        m_view.EndPromptLine();
        m_view.Line(run.index, stderr, Translate(kQuestionDropped));
        m_shownQuestion = SIZE_MAX;
    }
}

void UpdateAll::ReadAnswer()
{
    const std::optional<AnswerLineReader::Line> line = m_answerReader.ReadByte();
    if (!line)
        return;
    const bool writeQuestion = m_relay.Current() && m_relay.Current()->id == QuestionId::Write;
    // The end of the input answers No.
    std::vector<QuestionRelay::Decision> decisions = m_relay.AnswerCurrent(line->ended ? "n" : line->typed);
    if (writeQuestion && !decisions.empty()) {
        // The one answer is every waiting adapter's, and every later one's.
        m_writeAnswer = decisions.front().yes;
        decisions.clear();
        for (std::size_t child : m_writeWaiting)
            m_runs[child].process.Answer(*m_writeAnswer);
        m_writeWaiting.clear();
    }
    for (const QuestionRelay::Decision& decision : decisions) {
        AdapterRun& answered = m_runs[decision.child];
        answered.process.Answer(decision.yes);
        if (decision.child != m_shownQuestion)
            m_view.Line(answered.index, stdout, ShownText(kAnsweredForAll), true);
    }
    m_shownQuestion = SIZE_MAX;
    if (line->ended)
        m_view.EndPromptLine();
    else
        m_view.PromptEnded();
}

void UpdateAll::Run()
{
    for (;;) {
        TakeSignals();
        StartMore();
        if (m_running == 0)
            break;
        struct Source {
            AdapterRun* run;
            ChildProcess::Stream stream;
        };
        // The children's streams first, one entry of sources each; then what only wakes the loop.
        std::vector<pollfd> fds;
        std::vector<Source> sources;
        for (AdapterRun& run : m_runs) {
            for (int s = 0; run.process.Running() && s < ChildProcess::kStreamCount; ++s) {
                const auto stream = static_cast<ChildProcess::Stream>(s);
                if (const int fd = run.process.StreamFd(stream); fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    sources.push_back({&run, stream});
                }
            }
        }
        // A child's end is seen by the reaping below, once the loop is awake.
        for (AdapterRun& run : m_runs)
            if (run.process.Running() && run.process.ExitFd() >= 0)
                fds.push_back({run.process.ExitFd(), POLLIN, 0});
        fds.push_back({m_signals.WakeFd(), POLLIN, 0});
        const bool readAnswer = m_relay.Current() != nullptr;
        if (readAnswer)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR)
            break;

        TakeSignals();
        for (std::size_t f = 0; f < sources.size(); ++f)
            if (fds[f].revents)
                ReadStream(*sources[f].run, sources[f].stream, kReadBytes);
        for (AdapterRun& run : m_runs)
            if (run.process.Running() && run.process.Reap())
                Ended(run);
        if (!m_cancelled)
            AskWriteOnce();
        if (const QuestionRelay::Question* current = m_relay.Current(); current && m_shownQuestion != current->child) {
            m_shownQuestion = current->child;
            m_answerReader = {};
            if (current->id == QuestionId::Write)
                m_view.PromptAll(current->text);
            else
                m_view.Prompt(m_runs[current->child].index, current->text);
        }
        if (readAnswer && m_relay.Current() && fds.back().fd == STDIN_FILENO && fds.back().revents)
            ReadAnswer();
    }
    m_view.EndPromptLine();
    m_view.ClearBars();
}

int UpdateAll::Summary()
{
    bool allCurrent = true;
    Json summary = Json::array();
    if (!m_json)
        std::printf("%-8s %-16s %-16s %s\n", "Adapter", "Before", "After", "Result");
    for (const AdapterRun& run : m_runs) {
        allCurrent = allCurrent && HoldsNewImage(run);
        if (m_json)
            summary.push_back(SummaryEntry(run));
        else
            std::printf("%-8u %-16s %-16s %s\n", run.index, VersionColumn(run, false).c_str(),
                        VersionColumn(run, true).c_str(), TerminalSafe(ResultWord(run)).c_str());
    }
    const int status = allCurrent ? kExitOk : kExitFailed;
    if (m_json) {
        Json out = {{"event", "summary"}, {"adapters", summary}, {"exitStatus", status}};
        if (!m_signature.is_null())
            out["signature"] = m_signature;
        PrintJson(out);
    }
    return status;
}

} // namespace

int RunUpdateAll(const std::string& file, const AnswerPolicy& answers, const CliOptions& options,
                 const ImageFileDigests& digests, const std::optional<AllSigner>& signer)
{
    // A Ctrl-C from the first instant is a cancel: no adapter is started after it.
    RunningFlag running{1};
    CancelSignals signals(running);
    // Only the count: each child reads its own adapter.
    std::uint32_t count = 0;
    OpenError error;
    if (!CountAdapters(options.json, count, &error)) {
        // Under --json, no adapter is a failure like any other (list alone shows an empty list).
        if (options.json && error.failure == OpenFailure::NoAdapter) {
            const OpenFailureText failure = ExplainOpenFailure(error);
            FailWith(options.json, failure.code, kExitNoDriver, failure.english, failure.shown);
        }
        return kExitNoDriver;
    }
    if (options.json) {
        nlohmann::ordered_json start = {{"event", "start"},      {"schema", kEventSchema}, {"all", true},
                                        {"adapters", count},     {"file", file},           {"dryRun", options.dryRun},
                                        {"driver", DriverJson()}};
        AddDigestsJson(start, digests);
        if (signer)
            start["signature"] = signer->json;
        PrintJson(start);
    } else {
        if (signer)
            std::puts(ShownText(signer->line).c_str());
        std::puts(DriverLine().c_str());
    }

    UpdateAll all(count, file, answers, options, signals, signer ? signer->json : Json());
    // One hold on sleep and shutdown for every adapter; the children take none.
    Message note;
    const std::shared_ptr<SleepInhibitor> inhibitor = SleepInhibitor::Take(note);
    if (!note.empty()) {
        all.View().Line(std::nullopt, stderr, ShownText(note), true);
        if (options.json)
            PrintJson(EventToJson({.kind = UpdateEventKind::Note, .message = note}));
    }
    all.Run();
    // The children keep their records; the parent removes what need not stay once all ended, so
    // that no child's record goes while a sibling still writes its own.
    if (!options.dryRun)
        PruneCallRecords();
    const int status = all.Summary();
    std::fflush(stdout);
    return CheckedOutput("update", status);
}
