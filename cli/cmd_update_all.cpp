#include "cli/adapter_summary.h"
#include "cli/cancel_signals.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/global_options.h"
#include "cli/update_all.h"
#include "update/update_texts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kPrompt = "[y/N] ";
constexpr int kPollMs = 100;
constexpr int kBarWidth = 30;
// Without a terminal, a percentage line for every tenth of an adapter's update.
constexpr int kPlainStep = 10;
constexpr const char* kCancellingAll = "Cancelling every update: each stops after the piece in progress.";

struct Child {
    std::uint32_t index = 0;
    pid_t pid = -1;
    int out = -1, err = -1, in = -1;
    std::string outText, errText;
    int percent = 0;
    std::string lastLine;
    bool identical = false;
    bool asking = false;
    int exitStatus = -1;
    bool busy = false;
    bool reported = false;
    std::string before, after;
};

bool IsPercent(const std::string& line, int& percent)
{
    if (line.size() < 2 || line.size() > 4 || line.back() != '%')
        return false;
    percent = 0;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        percent = percent * 10 + (line[i] - '0');
    }
    return percent <= 100;
}

class AllView {
public:
    explicit AllView(std::vector<Child>& children) : m_children(children), m_terminal(isatty(STDOUT_FILENO) != 0) {}

    // A line of adapter i's, or of the tool's own (index empty), above the progress lines.
    void Line(std::optional<std::uint32_t> index, std::FILE* stream, const std::string& text)
    {
        std::string line = index ? "[" + std::to_string(*index) + "]" + (text.empty() ? "" : " ") + text : text;
        // A question waiting on the terminal stays the last thing shown; the others wait.
        if (m_prompting) {
            m_held.push_back({stream, std::move(line)});
            return;
        }
        ClearBars();
        std::fprintf(stream, "%s\n", line.c_str());
        std::fflush(stream);
        DrawBars();
    }
    void Prompt(std::uint32_t index)
    {
        ClearBars();
        std::printf("[%u] Answer for adapter %u %s", index, index, kPrompt);
        std::fflush(stdout);
        m_prompting = true;
    }
    void Answered()
    {
        m_prompting = false;
        for (const auto& [stream, line] : m_held)
            std::fprintf(stream, "%s\n", line.c_str());
        m_held.clear();
        std::fflush(stdout);
        std::fflush(stderr);
        DrawBars();
    }
    void Progress(Child& child, int percent)
    {
        if (percent <= child.percent && percent != 0)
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
        if (!m_terminal || !m_drawn)
            return;
        std::printf("\033[%zuA\r\033[J", m_children.size());
        m_drawn = false;
    }

private:
    void DrawBars()
    {
        if (!m_terminal || m_prompting)
            return;
        for (const Child& c : m_children) {
            std::printf("[%u] %s %3d%%  %s\033[K\n", c.index, ProgressBar(c.percent, kBarWidth).c_str(), c.percent,
                        c.lastLine.c_str());
        }
        std::fflush(stdout);
        m_drawn = true;
    }

    std::vector<Child>& m_children;
    bool m_terminal;
    bool m_drawn = false;
    bool m_prompting = false;
    std::vector<std::pair<std::FILE*, std::string>> m_held;
};

bool Spawn(Child& child, const std::string& file, TerminalView::Answer answer, bool askParent)
{
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || (askParent && pipe2(in, O_CLOEXEC) != 0))
        return false;
    std::vector<std::string> args = {kSelf, "--adapter", std::to_string(child.index)};
    if (!Options().logPath.empty()) {
        args.push_back("--log");
        args.push_back(Options().logPath + "." + std::to_string(child.index));
    }
    args.insert(args.end(), {"update", file, "--for-all"});
    if (answer == TerminalView::Answer::Yes)
        args.push_back("--yes");
    else if (answer == TerminalView::Answer::No)
        args.push_back("--no");
    else if (askParent)
        args.push_back("--ask-on-stdin");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (askParent)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The children take Ctrl-C and a closed pipe as their own Cancel.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&child.pid, kSelf, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (askParent)
        close(in[0]);
    child.out = out[0];
    child.err = err[0];
    child.in = in[1];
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
    return n < 0 && errno == EINTR;
}

std::string Column(const Child& child, const std::string& version)
{
    if (child.busy)
        return "busy";
    return version.empty() ? "-" : version;
}

// Takes "versions<TAB>before<TAB>after" from a child; false for any other line.
bool TakeVersions(Child& child, const std::string& line)
{
    const std::string prefix = kVersionsLine;
    if (line.rfind(prefix, 0) != 0)
        return false;
    const std::string rest = line.substr(prefix.size());
    const std::size_t tab = rest.find('\t');
    child.before = rest.substr(0, tab);
    child.after = tab == std::string::npos ? std::string() : rest.substr(tab + 1);
    child.reported = true;
    return true;
}

} // namespace

int RunUpdateAll(const std::string& file, TerminalView::Answer answer)
{
    // Only the count: each child reads its own adapter, all at once.
    std::uint32_t count = 0;
    if (!CountAdapters(count))
        return kExitNoDriver;

    std::vector<Child> children(count);
    RunningFlag running{1};
    CancelSignals signals(running);
    const bool askParent = answer == TerminalView::Answer::Ask && isatty(STDIN_FILENO);
    AllView view(children);
    for (std::size_t i = 0; i < children.size(); ++i) {
        children[i].index = static_cast<std::uint32_t>(i);
        if (!Spawn(children[i], file, answer, askParent))
            view.Line(children[i].index, stderr, "cannot start the update: " + std::string(std::strerror(errno)));
    }

    std::deque<std::size_t> questions;
    constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t asking = kNobody; // the child whose question is on the terminal
    std::string typed;
    bool cancelled = false;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> owners; // child, its standard error
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (children[i].out >= 0) {
                fds.push_back({children[i].out, POLLIN, 0});
                owners.push_back({i, false});
            }
            if (children[i].err >= 0) {
                fds.push_back({children[i].err, POLLIN, 0});
                owners.push_back({i, true});
            }
        }
        if (fds.empty())
            break;
        const std::size_t streams = fds.size();
        fds.push_back({signals.WakeFd(), POLLIN, 0});
        if (asking != kNobody)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR)
            break;

        if (signals.TakeSignals() > 0 && !cancelled) {
            cancelled = true;
            for (const Child& c : children)
                if (c.pid > 0)
                    kill(c.pid, SIGINT);
            view.Line(std::nullopt, stderr, kCancellingAll);
        }
        for (std::size_t f = 0; f < streams; ++f) {
            if (!fds[f].revents)
                continue;
            auto [i, isErr] = owners[f];
            Child& c = children[i];
            std::string& text = isErr ? c.errText : c.outText;
            if (!ReadInto(fds[f].fd, text)) {
                close(fds[f].fd);
                (isErr ? c.err : c.out) = -1;
                if (!text.empty())
                    text.push_back('\n');
            }
            for (std::size_t end; (end = text.find('\n')) != std::string::npos;) {
                const std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                int percent = 0;
                if (!isErr && IsPercent(line, percent)) {
                    view.Progress(c, percent);
                    continue;
                }
                if (!isErr && TakeVersions(c, line))
                    continue;
                if (isErr && line == kTextIdentical)
                    c.identical = true;
                if (isErr && line == kTextAdapterBusy)
                    c.busy = true;
                c.lastLine = line;
                view.Line(c.index, isErr ? stderr : stdout, line);
            }
            if (!isErr && text == kPrompt) {
                text.clear();
                questions.push_back(i);
            }
        }
        if (asking == kNobody && !questions.empty()) {
            asking = questions.front();
            questions.pop_front();
            typed.clear();
            view.Prompt(children[asking].index);
        }
        if (asking != kNobody && fds.back().fd == STDIN_FILENO && fds.back().revents) {
            char ch = 0;
            const ssize_t n = read(STDIN_FILENO, &ch, 1);
            if (n <= 0 || ch == '\n') {
                const std::string answerLine = (n <= 0 ? std::string("n") : typed) + "\n";
                [[maybe_unused]] const ssize_t w = write(children[asking].in, answerLine.data(), answerLine.size());
                asking = kNobody;
                view.Answered();
            } else {
                typed.push_back(ch);
            }
        }
    }
    for (Child& c : children) {
        if (c.in >= 0)
            close(c.in);
        int status = 0;
        if (c.pid > 0 && waitpid(c.pid, &status, 0) == c.pid)
            c.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    view.ClearBars();

    bool allCurrent = true;
    std::printf("%-8s %-16s %-16s %s\n", "Adapter", "Before", "After", "Result");
    for (const Child& c : children) {
        const char* result = c.exitStatus == kExitOk         ? "updated"
                             : c.identical                   ? "up to date"
                             : c.busy                        ? "busy"
                             : c.exitStatus == kExitNoDriver ? "not opened"
                             : cancelled                     ? "cancelled"
                                                             : "failed";
        allCurrent = allCurrent && (c.exitStatus == kExitOk || c.identical);
        std::printf("%-8u %-16s %-16s %s\n", c.index, Column(c, c.before).c_str(), Column(c, c.after).c_str(), result);
    }
    std::fflush(stdout);
    return allCurrent ? kExitOk : kExitFailed;
}
