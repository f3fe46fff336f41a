/*
 * Runs one update per adapter at the same time by starting this same executable as "update
 * --events-fd" for each adapter index, then reads each child's JSON events, standard output and
 * standard error through pipes in a single poll loop. Lines are shown prefixed with the adapter's
 * index, and on a terminal there is also a progress bar for each adapter. When the parent's
 * standard input is a terminal and answers are asked for, the children's questions go through a
 * QuestionRelay to one prompt, and the answers go back over a socket on each child's standard
 * input. A first signal sends SIGINT to every child and a second one sends SIGTERM. Once every
 * pipe has closed, the children are reaped and a table or a JSON summary is printed.
 */
#include "cli/adapter_summary.h"
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/event_json.h"
#include "cli/final_message.h"
#include "cli/question_relay.h"
#include "cli/terminal_view.h"
#include "cli/update_all.h"
#include "i18n/i18n.h"
#include "power/sleep_inhibitor.h"
#include "sys/terminal_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// Passed to posix_spawn so that each child gets the parent's environment.
extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

// Each child runs the very executable the parent runs, through the Linux path for the running
// program.
constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kPrompt = "[y/N/a] ";
// The upper bound on each wait in the main loop, in milliseconds.
constexpr int kPollMs = 100;
// The widest a bar gets; DrawBars narrows it to fit the terminal.
constexpr int kBarWidth = 30;
// Room a bar line keeps for its prefix, percentage and spacing besides the bar and the last line.
constexpr int kBarLineFixed = 14;
// Used when TIOCGWINSZ fails or reports zero for a dimension, for instance when standard output is
// not a terminal.
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// Without a terminal, a percentage line for every tenth of an adapter's update.
constexpr int kPlainStep = 10;
constexpr const char* kCancellingAll = N_("Cancelling every update: each stops after the piece in progress.");
constexpr const char* kAnsweredForAll = N_("Yes (answered for every adapter)");
constexpr const char* kQuestionDropped =
    N_("The update ended while its question was waiting; the question is dropped.");
constexpr const char* kFormatAnswerFor = N_("Answer for adapter %s %s");
constexpr const char* kFormatCannotStart = N_("cannot start the update: %s");
// The result word for a child that reported Committed but sent no Result, so the flash may have
// been written.
constexpr const char* kStateUnknown = "state unknown: check with list";

// One adapter's update: its process, its pipes and what its events said.
struct Child {
    // The adapter passed as --adapter, equal to the child's position in the vector.
    std::uint32_t index = 0;
    // Stays -1 when spawning failed; such a child is neither signalled nor waited for.
    pid_t pid = -1;
    // The read ends of the events, output and error pipes, and the parent's end of the answer
    // socket; each is -1 once closed or if it was never made.
    int events = -1, out = -1, err = -1, answers = -1;
    // Text read but not yet ended by a line feed, one buffer for each stream.
    std::string eventText, outText, errText;
    // The highest overall percentage seen; Progress never lowers it.
    int percent = 0;
    // The first line of the latest Status or Error event, drawn after the bar.
    std::string lastLine;
    bool committed = false;
    // The child's Result event; it stays empty when the child ends without sending one.
    std::optional<ParsedEvent> result;
    int exitStatus = -1; // when it exited
    int signal = 0;      // when a signal ended it
};

// The terminal's size, read at every draw so that a resized window is followed.
struct TerminalSize {
    int columns = kDefaultColumns;
    int rows = kDefaultRows;
};

TerminalSize CurrentTerminalSize()
{
    TerminalSize current;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        if (size.ws_col > 0)
            current.columns = size.ws_col;
        if (size.ws_row > 0)
            current.rows = size.ws_row;
    }
    return current;
}

// Cuts a line to the given number of columns, counting each UTF-8 sequence as one.
std::string Clip(const std::string& text, int columns)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "héllo" with columns
    // 2: the 'h' makes shown 1, the lead byte of 'é' makes it 2, its continuation byte is skipped,
    // and at 'l' shown equals 2, so "hé" is returned.
    int shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cut always falls before a lead byte, so a multi-byte sequence is never split.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && shown++ == columns)
            return text.substr(0, i);
    }
    return text;
}

// What the parent shows: each adapter's lines prefixed [N], and on a terminal one progress line
// per adapter below them.
class AllView {
public:
    // Bars are drawn only when the view is not quiet and standard output is a terminal; the caller
    // makes the view quiet under --json.
    AllView(std::vector<Child>& children, bool quiet)
        : m_children(children), m_terminal(!quiet && isatty(STDOUT_FILENO) != 0), m_quiet(quiet)
    {
    }

    // A line of adapter index's (escaped), or of the tool's own (no index), above the bars.
    // safe: text of the tool's own making, in which text from outside is escaped already.
    void Line(std::optional<std::uint32_t> index, std::FILE* stream, const std::string& text, bool safe = false)
    {
        if (m_quiet)
            return;
        const std::string shown = safe ? text : TerminalSafe(text);
        // Index 3 with "Done" gives "[3] Done"; with empty text it gives just "[3]".
        std::string line = index ? "[" + std::to_string(*index) + "]" + (shown.empty() ? "" : " ") + shown : shown;
        // A question waiting on the terminal stays the last thing shown; the others wait.
        if (m_prompting) {
            // Held lines keep their stream and are printed by PromptEnded once the question ends.
            m_held.push_back({stream, std::move(line)});
            return;
        }
        // The bars are erased before the line and redrawn after it, so printed lines stay above
        // the bars.
        ClearBars();
        std::fprintf(stream, "%s\n", line.c_str());
        std::fflush(stream);
        DrawBars();
    }
    // A text of the tool's own making, one prefixed line for each of its lines.
    // A text of several lines, each prefixed; a final line feed starts no line of its own.
    void Lines(std::uint32_t index, std::FILE* stream, std::string text, bool safe)
    {
        // Dropping the final line feed stops SplitLines from making an empty last line: "a\nb\n"
        // gives "a" and "b".
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        for (const std::string& line : SplitLines(text))
            Line(index, stream, line, safe);
    }
    // question: as ShownText gives it.
    void Prompt(std::uint32_t index, const std::string& question)
    {
        // The bars stay off screen while prompting, because DrawBars returns early until
        // PromptEnded.
        ClearBars();
        // When quiet (--json), the prompt goes to standard error so that standard output holds
        // only JSON.
        std::FILE* stream = m_quiet ? stderr : stdout;
        for (const std::string& part : SplitLines(question))
            std::fprintf(stream, "[%u] %s\n", index, part.c_str());
        // This line ends without a line feed, so the typed answer follows it on the same line.
        std::fprintf(stream, "[%u] %s", index,
                     TranslateFormat(kFormatAnswerFor, std::to_string(index), kPrompt).c_str());
        std::fflush(stream);
        m_prompting = true;
    }
    // The question on the terminal has ended, whichever way: the held lines follow it.
    void PromptEnded()
    {
        if (!m_prompting)
            return;
        m_prompting = false;
        std::fflush(stdout);
        for (const auto& [stream, line] : m_held) {
            std::fprintf(stream, "%s\n", line.c_str());
            std::fflush(stream);
        }
        m_held.clear();
        DrawBars();
    }
    // Leaves a prompt line that was not answered.
    void EndPromptLine()
    {
        if (!m_prompting)
            return;
        // Ends the open prompt line before the held lines are printed.
        std::fputc('\n', m_quiet ? stderr : stdout);
        PromptEnded();
    }
    void Progress(Child& child, int percent)
    {
        // A percentage not above the last one is ignored, except 0. A 0 that arrives after 40
        // passes this check, leaves the stored percentage at 40 and redraws the bars, or prints a
        // "0%" line when there is no terminal.
        if (m_quiet || (percent <= child.percent && percent != 0))
            return;
        child.percent = std::max(child.percent, percent);
        if (m_terminal) {
            ClearBars();
            DrawBars();
        } else if (percent % kPlainStep == 0) {
            Line(child.index, stdout, std::to_string(percent) + "%");
        }
    }
    void ClearBars()
    {
        if (!m_terminal || m_drawnLines == 0)
            return;
        // Moves the cursor up by the number of bar lines last drawn, returns to column 0 and
        // clears to the end of the screen.
        std::printf("\033[%dA\r\033[J", m_drawnLines);
        // The cursor must have moved before anything reaches standard error.
        std::fflush(stdout);
        m_drawnLines = 0;
    }

private:
    static std::vector<std::string> SplitLines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Always gives at least one element: "" gives {""} and "a\n" gives {"a", ""}.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        lines.push_back(text.substr(start));
        return lines;
    }
    void DrawBars()
    {
        if (!m_terminal || m_prompting)
            return;
        const TerminalSize size = CurrentTerminalSize();
        const int columns = size.columns;
        // With more adapters than rows, the bars that fit and one line for the rest.
        const std::size_t room = static_cast<std::size_t>(std::max(2, size.rows - 2));
        // With 30 adapters and 24 rows: room is 22, so 21 bars plus one summary line are drawn,
        // which makes 22 lines.
        const std::size_t shown = m_children.size() <= room ? m_children.size() : room - 1;
        for (std::size_t i = 0; i < shown; ++i) {
            const Child& c = m_children[i];
            // 80 columns give min(66, 30) = 30; 20 columns give 6; 10 columns clamp to 1.
            const int barWidth = std::clamp(columns - kBarLineFixed, 1, kBarWidth);
            char head[64];
            // snprintf truncates rather than writing past the 64 bytes.
            std::snprintf(head, sizeof head, "[%u] %s %3d%%  ", c.index, ProgressBar(c.percent, barWidth).c_str(),
                          c.percent);
            // Clipped one column short of the width so that each entry takes one row, as the count
            // kept for ClearBars assumes.
            std::printf("%s\033[K\n", Clip(head + TerminalSafe(c.lastLine), columns - 1).c_str());
        }
        if (shown < m_children.size()) {
            // Of the adapters without a bar, counts those at 100%.
            int done = 0;
            for (std::size_t i = shown; i < m_children.size(); ++i)
                done += m_children[i].percent == 100 ? 1 : 0;
            const std::string rest =
                "... and " + std::to_string(m_children.size() - shown) + " more (" + std::to_string(done) + " done)";
            std::printf("%s\033[K\n", Clip(rest, columns - 1).c_str());
        }
        std::fflush(stdout);
        // Equals the lines printed above: all the bars, or room - 1 bars plus the summary line.
        m_drawnLines = static_cast<int>(std::min(m_children.size(), room));
    }

    std::vector<Child>& m_children;
    bool m_terminal;
    bool m_quiet;
    int m_drawnLines = 0;
    bool m_prompting = false;
    // Lines that arrived while a question was shown, with the stream each belongs to.
    std::vector<std::pair<std::FILE*, std::string>> m_held;
};

// The log file each child writes: FILE.N for a regular file (or a new one), FILE itself for
// anything else (such as /dev/null), which every child can share.
std::string ChildLogPath(const std::string& log, std::uint32_t index)
{
    struct stat info {};
    // An existing path that is not a regular file is shared. "run.log", whether it exists or not,
    // becomes "run.log.2" for adapter 2.
    if (stat(log.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return log;
    return log + "." + std::to_string(index);
}

bool Spawn(Child& child, const std::string& file, const AnswerPolicy& answers, const CliOptions& options,
           bool askParent)
{
    // answer starts at -1 so that child.answers stays -1 when no socket is made.
    int events[2], out[2], err[2], answer[2] = {-1, -1};
    // Close-on-exec keeps every other child's pipe ends out of each spawned child; the copies made
    // by dup2 do not carry the flag, so the child keeps its own.
    if (pipe2(events, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return false;
    // A socket rather than a pipe: an answer sent to a child that has died fails with EPIPE
    // and no SIGPIPE, which would cancel every other adapter.
    if (askParent && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer) != 0)
        return false;
    // For adapter 2 with --log run.log, --yes and --dry-run this builds: /proc/self/exe --adapter
    // 2 --log run.log.2 update --events-fd N --yes --dry-run -- FILE, where the "--" keeps a file
    // name starting with '-' from being read as an option.
    std::vector<std::string> args = {kSelf, "--adapter", std::to_string(child.index)};
    if (!options.logPath.empty()) {
        args.push_back("--log");
        args.push_back(ChildLogPath(options.logPath, child.index));
    }
    args.insert(args.end(), {"update", "--events-fd", std::to_string(kChildEventsFd)});
    // Ask mode adds neither --yes nor --no.
    if (answers.mode == AnswerPolicy::Mode::Yes)
        args.push_back("--yes");
    else if (answers.mode == AnswerPolicy::Mode::No)
        args.push_back("--no");
    if (answers.allowOlder)
        args.push_back("--allow-older");
    if (options.dryRun)
        args.push_back("--dry-run");
    args.insert(args.end(), {"--", file});
    // argv points into the strings in args, which must outlive the posix_spawn call.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (askParent)
        posix_spawn_file_actions_adddup2(&actions, answer[1], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, events[1], kChildEventsFd);
    // The children take Ctrl-C and a closed pipe as their own Cancel.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Resetting these signals to their default handling undoes any ignore the parent would
    // otherwise pass on across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&child.pid, kSelf, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent closes the child's ends, so end-of-file arrives once the child has closed its
    // copies.
    close(events[1]);
    close(out[1]);
    close(err[1]);
    if (askParent)
        close(answer[1]);
    child.events = events[0];
    child.out = out[0];
    child.err = err[0];
    child.answers = answer[0];
    // posix_spawn returns its error rather than setting errno; it is copied to errno for the
    // caller's strerror.
    if (rc != 0) {
        child.pid = -1;
        errno = rc;
    }
    return rc == 0;
}

// Reads what the descriptor has; false once it has ended.
bool ReadInto(int fd, std::string& text)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted or not-ready read keeps the descriptor; end-of-file and every other error
    // report the stream as ended.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void SendAnswer(Child& child, bool yes)
{
    if (child.answers < 0)
        return;
    const char* line = yes ? "y\n" : "n\n";
    // A child that has gone is told nothing; its end is seen on its pipes.
    [[maybe_unused]] const ssize_t n = send(child.answers, line, std::strlen(line), MSG_NOSIGNAL);
}

// Without a result, the checks run in order: committed, then killed by a signal, then exited with
// a status, and otherwise never started. A result with an error code reads "busy" or "not opened".
std::string ResultWord(const Child& c)
{
    if (!c.result) {
        if (c.committed)
            return kStateUnknown;
        if (c.signal != 0)
            return "failed: ended by signal " + std::to_string(c.signal);
        if (c.exitStatus >= 0)
            return "failed: ended with status " + std::to_string(c.exitStatus) + " and no result";
        return "failed: not started";
    }
    const std::string& code = c.result->errorCode;
    if (code == kErrorAdapterBusy)
        return "busy";
    if (!code.empty())
        return "not opened";
    switch (c.result->event.outcome.outcome) {
    case OutcomeClass::Updated:
        return "updated";
    case OutcomeClass::AlreadyCurrent:
        return "up to date";
    case OutcomeClass::Declined:
        return "declined";
    case OutcomeClass::Cancelled:
        return "cancelled";
    case OutcomeClass::WouldUpdate:
        return "would update";
    case OutcomeClass::Unconfirmed:
        return "unconfirmed";
    case OutcomeClass::Failed:
        break;
    }
    return "failed";
}

bool HoldsNewImage(const Child& c)
{
    // True only for a result with no error code whose outcome maps to exit status 0.
    return c.result && c.result->errorCode.empty() && UpdateExitStatus(c.result->event.outcome) == kExitOk;
}

std::string Column(const Child& c, bool after)
{
    // A busy adapter shows "busy" in both version columns; with no result or an empty version the
    // column shows "-".
    if (c.result && c.result->errorCode == kErrorAdapterBusy)
        return "busy";
    if (!c.result)
        return "-";
    const UpdateOutcome& o = c.result->event.outcome;
    const std::string& version = after ? o.VersionAfter() : o.previousVersion;
    return version.empty() ? "-" : TerminalSafe(version);
}

} // namespace

int RunUpdateAll(const std::string& file, const AnswerPolicy& answers, const CliOptions& options)
{
    // Only the count: each child reads its own adapter, all at once.
    std::uint32_t count = 0;
    if (!CountAdapters(count))
        return kExitNoDriver;
    const bool json = options.json;
    const auto emit = [json](Json object) {
        if (json)
            PrintJson(object);
    };
    emit({{"event", "start"},
          {"schema", kEventSchema},
          {"all", true},
          {"adapters", count},
          {"file", file},
          {"dryRun", options.dryRun}});

    std::vector<Child> children(count);
    RunningFlag running{1};
    CancelSignals signals(running);
    // The parent asks only in Ask mode with a terminal on standard input; otherwise each question
    // is settled by its preset words.
    const bool askParent = answers.mode == AnswerPolicy::Mode::Ask && isatty(STDIN_FILENO);
    AllView view(children, json);

    // One hold on sleep and shutdown for every adapter; the children take none.
    std::string note;
    // The shared pointer keeps the hold until RunUpdateAll returns, after every child has been
    // reaped.
    const std::shared_ptr<SleepInhibitor> inhibitor = SleepInhibitor::Take(note);
    if (!note.empty()) {
        view.Line(std::nullopt, stderr, note);
        emit({{"event", "note"}, {"text", note}});
    }

    for (std::size_t i = 0; i < children.size(); ++i) {
        children[i].index = static_cast<std::uint32_t>(i);
        // A failed spawn leaves pid at -1; its pipe read ends, if made, reach end-of-file at once,
        // and the adapter's result reads "failed: not started".
        if (!Spawn(children[i], file, answers, options, askParent))
            view.Line(children[i].index, stderr, TranslateFormat(kFormatCannotStart, std::strerror(errno)));
    }

    QuestionRelay relay;
    // children.size() means no question is shown.
    std::size_t shownQuestionChild = children.size(); // none
    // Characters typed at the prompt since it was shown.
    std::string typed;
    bool cancelled = false;
    bool insisted = false;

    const auto handleEvent = [&](Child& c, const ParsedEvent& parsed, Json object) {
        const UpdateEvent& event = parsed.event;
        if (json) {
            object["adapter"] = c.index;
            // Under --json every event except StepPercent is printed, with the adapter's index
            // added.
            if (event.kind != UpdateEventKind::StepPercent)
                PrintJson(object);
        }
        switch (event.kind) {
        case UpdateEventKind::Status:
        case UpdateEventKind::Error: {
            const std::string shown = ShownText(event);
            c.lastLine = shown.substr(0, shown.find('\n'));
            // Status lines go to standard output and Error lines to standard error.
            view.Lines(c.index, event.kind == UpdateEventKind::Status ? stdout : stderr, shown, true);
            break;
        }
        case UpdateEventKind::Note:
            view.Lines(c.index, stderr, TerminalSafe(event.text, true), true);
            break;
        case UpdateEventKind::OverallPercent:
            view.Progress(c, event.percent);
            break;
        case UpdateEventKind::Question:
            // A preset answer is only shown; nothing is sent back to the child from here.
            if (const std::optional<bool> preset = answers.Preset(event.question)) {
                view.Lines(c.index, stdout, ShownText(event), true);
                view.Line(c.index, stdout, Translate(answers.PresetWords(event.question, true)));
            } else if (!askParent) {
                view.Lines(c.index, stdout, ShownText(event), true);
                view.Line(c.index, stdout, Translate(answers.PresetWords(event.question, false)));
            } else if (relay.Ask(static_cast<std::size_t>(&c - children.data()), event.question, ShownText(event))) {
                view.Lines(c.index, stdout, ShownText(event), true);
                view.Line(c.index, stdout, Translate(kAnsweredForAll));
                SendAnswer(c, true);
            }
            break;
        case UpdateEventKind::Committed:
            c.committed = true;
            break;
        case UpdateEventKind::Result:
            c.result = parsed;
            // The final lines, or why the adapter could not be opened, each line prefixed.
            if (parsed.errorCode.empty()) {
                for (const FinalLine& line : FinalLines(event.outcome, c.index))
                    view.Lines(c.index, line.error ? stderr : stdout, line.shown, true);
            } else {
                // Here the text is passed as not yet escaped, so Line escapes it.
                view.Lines(c.index, stderr, event.outcome.lastError, false);
            }
            break;
        case UpdateEventKind::StepPercent:
        case UpdateEventKind::Answer:
        case UpdateEventKind::Complete:
            break;
        }
    };

    for (;;) {
        // The poll list is rebuilt on each pass from the descriptors still open, and sources maps
        // each entry back to its child and stream.
        std::vector<pollfd> fds;
        struct Source {
            std::size_t child;
            int which; // 0 events, 1 standard output, 2 standard error
        };
        std::vector<Source> sources;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const int descriptors[] = {children[i].events, children[i].out, children[i].err};
            for (int which = 0; which < 3; ++which) {
                if (descriptors[which] >= 0) {
                    fds.push_back({descriptors[which], POLLIN, 0});
                    sources.push_back({i, which});
                }
            }
        }
        // The loop ends when every stream of every child has closed.
        if (fds.empty())
            break;
        const std::size_t streams = fds.size();
        // The wake descriptor and standard input come after the child streams, so standard input,
        // when present, is the last entry.
        fds.push_back({signals.WakeFd(), POLLIN, 0});
        const bool readAnswer = relay.Current() != nullptr;
        if (readAnswer)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR)
            break;

        // On the first signal each spawned child gets SIGINT, every waiting question is dropped
        // and any open prompt line is ended.
        if (signals.TakeSignals() > 0 && !cancelled) {
            cancelled = true;
            for (const Child& c : children)
                if (c.pid > 0)
                    kill(c.pid, SIGINT);
            relay.DropAll();
            shownQuestionChild = children.size();
            view.EndPromptLine();
            view.Line(std::nullopt, stderr, Translate(kCancellingAll));
        }
        // A second signal: every child still running ends at once.
        if (cancelled && !insisted && signals.Insisted()) {
            insisted = true;
            for (const Child& c : children)
                if (c.pid > 0)
                    kill(c.pid, SIGTERM);
        }
        for (std::size_t f = 0; f < streams; ++f) {
            if (!fds[f].revents)
                continue;
            const auto [i, which] = sources[f];
            Child& c = children[i];
            int& fd = which == 0 ? c.events : which == 1 ? c.out : c.err;
            std::string& text = which == 0 ? c.eventText : which == 1 ? c.outText : c.errText;
            // On end or error the descriptor is closed and set to -1, and an unfinished last line
            // gets a line feed so that it is still handled.
            if (!ReadInto(fd, text)) {
                close(fd);
                fd = -1;
                if (!text.empty())
                    text.push_back('\n');
            }
            for (std::size_t end; (end = text.find('\n')) != std::string::npos;) {
                const std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                if (which != 0) {
                    // Whatever the child printed itself (a driver library's own lines, say) is
                    // shown as it is and never read for meaning.
                    view.Line(c.index, stderr, line);
                    continue;
                }
                // Parsing never throws; an unreadable line gives a discarded value, which is
                // neither an event nor an object.
                const Json object = Json::parse(line, nullptr, false);
                ParsedEvent parsed;
                // Under --json, a JSON object that is not a known event is still passed on with
                // the adapter's index.
                if (EventFromJson(object, parsed))
                    handleEvent(c, parsed, object);
                else if (json && object.is_object())
                    emit([&] {
                        Json copy = object;
                        copy["adapter"] = c.index;
                        return copy;
                    }());
            }
            // When all three streams of a child have closed, its question is dropped from the
            // relay; if Drop reports that it held one, that is said.
            if (c.events < 0 && c.out < 0 && c.err < 0 && relay.Drop(i)) {
                // Its question is no longer anyone's: say so and go on with the others.
                view.EndPromptLine();
                view.Line(c.index, stderr, Translate(kQuestionDropped));
                shownQuestionChild = children.size();
            } else if (c.events < 0 && c.out < 0 && c.err < 0) {
                relay.Drop(i);
            }
        }
        // A new current question is prompted once, and typing starts over.
        if (const QuestionRelay::Question* current = relay.Current(); current && shownQuestionChild != current->child) {
            shownQuestionChild = current->child;
            typed.clear();
            view.Prompt(children[current->child].index, current->text);
        }
        if (readAnswer && relay.Current() && fds.back().fd == STDIN_FILENO && fds.back().revents) {
            char ch = 0;
            // One byte is read per pass. A line feed submits what was typed, and end-of-file or an
            // error answers "n".
            const ssize_t n = read(STDIN_FILENO, &ch, 1);
            if (n <= 0 || ch == '\n') {
                // One answer can settle questions from several children; the children other than
                // the one prompted get a line saying they were answered for all.
                for (const QuestionRelay::Decision& decision : relay.AnswerCurrent(n <= 0 ? std::string("n") : typed)) {
                    Child& answered = children[decision.child];
                    SendAnswer(answered, decision.yes);
                    if (decision.child != shownQuestionChild)
                        view.Line(answered.index, stdout, Translate(kAnsweredForAll));
                }
                shownQuestionChild = children.size();
                if (n <= 0)
                    view.EndPromptLine();
                else
                    view.PromptEnded();
            } else {
                typed.push_back(ch);
            }
        }
    }
    view.EndPromptLine();
    for (Child& c : children) {
        // Closing the answer sockets first lets a child still waiting for an answer read
        // end-of-file.
        if (c.answers >= 0)
            close(c.answers);
        int status = 0;
        // Blocks until each spawned child ends, recording its exit status or terminating signal
        // for ResultWord.
        if (c.pid > 0 && waitpid(c.pid, &status, 0) == c.pid) {
            if (WIFEXITED(status))
                c.exitStatus = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                c.signal = WTERMSIG(status);
        }
    }
    view.ClearBars();

    bool allCurrent = true;
    Json summary = Json::array();
    if (!json)
        std::printf("%-8s %-16s %-16s %s\n", "Adapter", "Before", "After", "Result");
    for (const Child& c : children) {
        // Every adapter must hold the new image for status 0; with zero adapters allCurrent stays
        // true.
        allCurrent = allCurrent && HoldsNewImage(c);
        const std::string result = ResultWord(c);
        if (!json) {
            std::printf("%-8u %-16s %-16s %s\n", c.index, Column(c, false).c_str(), Column(c, true).c_str(),
                        result.c_str());
            continue;
        }
        Json entry = {{"adapter", c.index}, {"result", result}};
        if (c.result) {
            // The adapter's own result event, as it was sent, gives the values.
            const Json sent = EventToJson(c.result->event, c.result->errorCode);
            for (const char* key : {"outcome", "before", "after", "committed", "flashWritten", "lastError", "error"})
                entry[key] = sent[key];
        } else {
            // Without a result, only what the parent itself saw is reported, with null for
            // whatever is unknown.
            entry["outcome"] = nullptr;
            entry["committed"] = c.committed;
            entry["exitStatus"] = c.exitStatus >= 0 ? Json(c.exitStatus) : Json();
            entry["signal"] = c.signal != 0 ? Json(c.signal) : Json();
        }
        summary.push_back(entry);
    }
    const int status = allCurrent ? kExitOk : kExitFailed;
    emit({{"event", "summary"}, {"adapters", summary}, {"exitStatus", status}});
    std::fflush(stdout);
    return CheckedOutput("update", status);
}
