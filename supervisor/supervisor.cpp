#include "supervisor/supervisor.h"

#include "history/update_history.h"
#include "i18n/mark.h"
#include "power/sleep_inhibitor.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace {

using Json = nlohmann::ordered_json;

// The name the children run under, in their own messages.
constexpr const char* kChildName = "velflash-cli";
constexpr int kPollMs = 100;
// What one read takes from a child's stream, and what is read at most from a stream that another
// process still holds open after the child has ended.
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr const char* kTextCancellingAll = N_("Cancelling every update: each stops after the piece in progress.");
constexpr const char* kTextWriteAll = N_("Write the new image to these adapters?");
constexpr const char* kQuestionDropped =
    N_("The update ended while its question was waiting; the question is dropped.");
constexpr const char* kFormatCannotStart = N_("cannot start the update: %s");
constexpr const char* kFormatLineCut = N_("protocol error: a line longer than %s bytes was cut");
constexpr const char* kTextSecondResult = N_("protocol error: a second result was ignored");

} // namespace

std::string ChildLogPath(const std::string& log, std::uint32_t index)
{
    struct stat info {};
    if (stat(log.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return log;
    return log + "." + std::to_string(index);
}

Supervisor::Supervisor(SupervisorSetup setup, SupervisorView& view)
    : m_setup(std::move(setup)), m_view(view), m_runs(m_setup.adapters)
{
    for (std::size_t i = 0; i < m_runs.size(); ++i)
        m_runs[i].index = static_cast<std::uint32_t>(i);
}

std::vector<std::string> Supervisor::ChildArgs(std::uint32_t index) const
{
    std::vector<std::string> args = {kChildName, "--adapter", std::to_string(index)};
    if (!m_setup.logPath.empty()) {
        args.push_back("--log");
        args.push_back(ChildLogPath(m_setup.logPath, index));
    }
    args.insert(args.end(), {"update", "--events-fd", std::to_string(kChildEventsFd)});
    args.insert(args.end(), m_setup.updateArgs.begin(), m_setup.updateArgs.end());
    return args;
}

void Supervisor::Run()
{
    Message note;
    const std::shared_ptr<SleepInhibitor> inhibitor = SleepInhibitor::Take(note);
    if (!note.empty())
        m_view.OnHoldNote(note);
    Loop();
    m_view.PromptEnded(true);
    m_view.OnAllEnded();
    if (!m_setup.dryRun)
        PruneCallRecords();
}

void Supervisor::StartMore()
{
    for (; !m_cancelled && m_next < m_runs.size() && m_running < kMaxRunningChildren; ++m_next) {
        AdapterRun& run = m_runs[m_next];
        run.started = run.process.Start(ChildArgs(run.index), kChildEventsFd, m_setup.relayQuestions);
        if (run.started) {
            ++m_running;
        } else {
            run.startError = run.process.StartError();
            m_view.OnNotice(run.index, MessageWith(kFormatCannotStart, run.startError));
        }
    }
}

void Supervisor::TakeCancel()
{
    if (m_view.TakeCancelRequests() > 0 && !m_cancelled)
        Cancel();
    // Insisted: every child still running ends at once, as a single update would.
    if (m_cancelled && !m_insisted && m_view.Insisted()) {
        m_insisted = true;
        // A child counts a SIGINT from its parent as the Ctrl-C it saw itself; SIGTERM is the second.
        for (AdapterRun& run : m_runs)
            run.process.Terminate();
    }
}

void Supervisor::Cancel()
{
    m_cancelled = true;
    for (AdapterRun& run : m_runs)
        run.process.Interrupt();
    m_relay.DropAll();
    m_shownQuestion = SIZE_MAX;
    m_view.PromptEnded(true);
    m_view.OnNotice(std::nullopt, kTextCancellingAll);
}

void Supervisor::ProtocolError(AdapterRun& run, const Message& message)
{
    if (run.protocolErrorCount++ >= kKeptProtocolErrors)
        return;
    run.protocolErrors.push_back(EnglishText(message));
    m_view.OnNotice(run.index, message);
}

void Supervisor::ReadStream(AdapterRun& run, ChildProcess::Stream stream, std::size_t budget)
{
    std::string chunk;
    const auto take = [&](const std::string& line, bool cut) { TakeLine(run, stream, line, cut); };
    for (std::size_t taken = 0; taken < budget;) {
        chunk.clear();
        const bool open = run.process.Read(stream, chunk, kReadBytes);
        taken += chunk.size();
        run.lines[stream].Feed(chunk, take);
        if (!open) {
            run.lines[stream].Finish(take);
            return;
        }
        if (chunk.empty())
            return;
    }
}

void Supervisor::TakeLine(AdapterRun& run, ChildProcess::Stream stream, const std::string& line, bool cut)
{
    if (cut)
        ProtocolError(run, MessageWith(kFormatLineCut, std::to_string(kMaxChildLine)));
    if (stream != ChildProcess::kEvents) {
        // Whatever the child printed itself (a driver library's own lines, say) is shown as it
        // is and never read for meaning; the last lines of its standard error are kept.
        m_view.OnChildLine(run, line);
        if (stream == ChildProcess::kError) {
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
    if (EventFromJson(object, parsed))
        HandleEvent(run, parsed, object);
    else if (object.is_object())
        m_view.OnOtherObject(run, object);
}

void Supervisor::HandleEvent(AdapterRun& run, const ParsedEvent& parsed, const Json& object)
{
    const UpdateEvent& event = parsed.event;
    if (event.kind == UpdateEventKind::Result && run.result) {
        ProtocolError(run, kTextSecondResult);
        return;
    }
    run.began = true;
    if (event.kind == UpdateEventKind::Committed)
        run.committed = true;
    else if (event.kind == UpdateEventKind::Result)
        run.result = parsed;
    m_view.OnEvent(run, parsed, object);
    if (event.kind == UpdateEventKind::Question)
        Relay(run, event);
}

// A child's question: settled by the front end's answers (No where nobody is asked), Yes where an
// answer for all gave it, or asked in its turn.
void Supervisor::Relay(AdapterRun& run, const UpdateEvent& question)
{
    if (question.question == QuestionId::Write && m_setup.relayQuestions) {
        RelayWrite(run, question);
        return;
    }
    if (m_view.ShowSettledQuestion(run, question))
        return;
    if (m_relay.Ask(Child(run), question.question, question.message)) {
        m_view.ShowAnsweredForAll(run, &question, true);
        run.process.Answer(true);
    }
}

// A child's Write question: its first line (the adapter, its versions, the slot) is shown now; the
// question waits for the others' and is answered with them, or at once by the answer given.
void Supervisor::RelayWrite(AdapterRun& run, const UpdateEvent& question)
{
    m_view.ShowAnsweredForAll(run, &question, m_writeAnswer);
    if (m_writeAnswer) {
        run.process.Answer(*m_writeAnswer);
        return;
    }
    m_writeWaiting.push_back(Child(run));
}

void Supervisor::AskWriteOnce()
{
    if (m_writeWaiting.empty() || m_writeAnswer || m_relay.Current())
        return;
    for (std::size_t i = 0; i < m_runs.size(); ++i)
        if (m_runs[i].process.Running()
            && std::find(m_writeWaiting.begin(), m_writeWaiting.end(), i) == m_writeWaiting.end())
            return;
    [[maybe_unused]] const std::optional<bool> preset =
        m_relay.Ask(m_writeWaiting.front(), QuestionId::Write, kTextWriteAll);
}

void Supervisor::ShowQuestion()
{
    const QuestionRelay::Question* current = m_relay.Current();
    if (!current || m_shownQuestion == current->child)
        return;
    m_shownQuestion = current->child;
    m_view.Prompt(current->id == QuestionId::Write ? nullptr : &m_runs[current->child], current->message);
}

// The child has been reaped: what its streams hold is read, and they are closed, whoever else
// still holds them (a process the driver library started, say).
void Supervisor::Ended(AdapterRun& run)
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
    const std::size_t i = Child(run);
    m_writeWaiting.erase(std::remove(m_writeWaiting.begin(), m_writeWaiting.end(), i), m_writeWaiting.end());
    if (m_relay.Drop(i)) {
        // Its question is no longer anyone's: say so and go on with the others.
        m_view.PromptEnded(true);
        m_view.OnNotice(run.index, kQuestionDropped);
        m_shownQuestion = SIZE_MAX;
    }
}

void Supervisor::ReadAnswer()
{
    const std::optional<SupervisorView::Answer> answer = m_view.ReadAnswer();
    if (!answer)
        return;
    const bool writeQuestion = m_relay.Current() && m_relay.Current()->id == QuestionId::Write;
    // The end of the input answers No.
    std::vector<QuestionRelay::Decision> decisions =
        m_relay.AnswerCurrent(answer->ended ? TypedAnswer::No : answer->answer);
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
            m_view.ShowAnsweredForAll(answered, nullptr, true);
    }
    m_shownQuestion = SIZE_MAX;
    m_view.PromptEnded(answer->ended);
}

void Supervisor::Loop()
{
    for (;;) {
        TakeCancel();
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
        fds.push_back({m_view.CancelFd(), POLLIN, 0});
        const int answerFd = m_relay.Current() != nullptr ? m_view.AnswerFd() : -1;
        if (answerFd >= 0)
            fds.push_back({answerFd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR)
            break;

        TakeCancel();
        for (std::size_t f = 0; f < sources.size(); ++f)
            if (fds[f].revents)
                ReadStream(*sources[f].run, sources[f].stream, kReadBytes);
        for (AdapterRun& run : m_runs)
            if (run.process.Running() && run.process.Reap())
                Ended(run);
        if (!m_cancelled)
            AskWriteOnce();
        ShowQuestion();
        if (answerFd >= 0 && m_relay.Current() && fds.back().revents)
            ReadAnswer();
    }
}
