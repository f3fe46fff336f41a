#include "kit/driver_host_client.h"

#include "sys/terminal_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

// The end of the library's output kept for the evidence, as the programs keep a child's.
constexpr std::size_t kTailBytes = 2048;
constexpr std::size_t kReadBytes = 16384;
// How often a wait looks whether the host ended although its pipe did not (a process the
// library started may hold it open).
constexpr int kLookMs = 50;
// How long a host that was asked to end may take before it is killed.
constexpr auto kEndWait = std::chrono::seconds(2);
// The pipes' ends sit above the descriptors the host is given, so that no dup2 overwrites one.
constexpr int kFirstFreeFd = 10;

using Clock = std::chrono::steady_clock;

[[nodiscard]] bool Pipe(int fds[2], std::string* err)
{
    int made[2];
    if (pipe2(made, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        fds[i] = fcntl(made[i], F_DUPFD_CLOEXEC, kFirstFreeFd);
        close(made[i]);
    }
    if (fds[0] < 0 || fds[1] < 0) {
        *err = std::string("fcntl: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kLookMs));
}

std::string Seconds(std::chrono::milliseconds bound)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(bound.count()) / 1000.0);
    return text;
}

} // namespace

DriverHost::~DriverHost()
{
    Stop();
}

bool DriverHost::Start(const std::string& program, std::string* err)
{
    Stop();
    int requests[2] = {-1, -1};
    int answers[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (!Pipe(requests, err) || !Pipe(answers, err) || !Pipe(output, err)) {
        for (int* fds : {requests, answers, output})
            for (int i = 0; i < 2; ++i)
                CloseFd(fds[i]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, requests[0], kHostRequestFd);
    posix_spawn_file_actions_adddup2(&actions, answers[1], kHostAnswerFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: Ctrl-C on the terminal is the kit's to handle, and the group is ended
    // with every process the library started in it.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string name = program;
    char* args[] = {name.data(), nullptr};
    const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    CloseFd(requests[0]);
    CloseFd(answers[1]);
    CloseFd(output[1]);
    m_requests = requests[1];
    m_answers = answers[0];
    m_output = output[0];
    m_tail.clear();
    m_pending.clear();
    if (spawned != 0) {
        m_pid = -1;
        Stop();
        *err = "cannot start " + program + ": " + std::strerror(spawned);
        return false;
    }
    fcntl(m_answers, F_SETFL, O_NONBLOCK);
    fcntl(m_output, F_SETFL, O_NONBLOCK);
    return true;
}

bool DriverHost::DrainOutput()
{
    // One read a wake: a library that writes without pause must not keep the answer waiting.
    char buffer[kReadBytes];
    ssize_t n = -1;
    do
        n = read(m_output, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN;
    if (n == 0)
        return false;
    m_tail.append(buffer, static_cast<std::size_t>(n));
    if (m_tail.size() > kTailBytes)
        m_tail.erase(0, m_tail.size() - kTailBytes);
    return true;
}

std::string DriverHost::Ended()
{
    int status = 0;
    pid_t got = 0;
    do
        got = waitpid(m_pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got != m_pid)
        return {};
    // Whatever the library started stays no longer than the host did.
    kill(-m_pid, SIGKILL);
    m_pid = -1;
    if (WIFEXITED(status))
        return "the process ended with exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return "the process was killed by signal " + std::to_string(WTERMSIG(status))
               + (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "the process ended";
}

bool DriverHost::Call(const HostRequest& request, std::chrono::milliseconds bound, HostAnswer* answer,
                      std::string* fault)
{
    if (m_pid <= 0) {
        *fault = "the process had ended before";
        return false;
    }
    std::string error;
    if (!WriteAll(m_requests, Framed(EncodeRequest(request)), &error)) {
        const std::string ended = Ended();
        *fault = ended.empty() ? "the request could not be sent (" + error + ")" : ended;
        Kill();
        return false;
    }
    const Clock::time_point deadline = Clock::now() + bound;
    bool outputOpen = true;
    for (;;) {
        if (m_pending.size() >= 4) {
            const std::uint32_t size =
                m_pending[0] | m_pending[1] << 8 | m_pending[2] << 16 | static_cast<std::uint32_t>(m_pending[3]) << 24;
            if (size > kMaxHostFrame) {
                *fault = "the host answered a frame of " + std::to_string(size) + " bytes";
                Kill();
                return false;
            }
            if (m_pending.size() >= 4 + size) {
                const std::vector<std::uint8_t> body(m_pending.begin() + 4, m_pending.begin() + 4 + size);
                m_pending.erase(m_pending.begin(), m_pending.begin() + 4 + size);
                if (DecodeAnswer(body, answer, &error))
                    return true;
                *fault = "the host gave " + error;
                Kill();
                return false;
            }
        }
        pollfd waits[2] = {{m_answers, POLLIN, 0}, {outputOpen ? m_output : -1, POLLIN, 0}};
        const int ready = poll(waits, 2, MsLeft(deadline));
        if (ready < 0 && errno != EINTR) {
            *fault = std::string("poll: ") + std::strerror(errno);
            Kill();
            return false;
        }
        if (waits[1].revents)
            outputOpen = DrainOutput();
        bool answersEnded = false;
        if (waits[0].revents) {
            std::uint8_t buffer[kReadBytes];
            const ssize_t n = read(m_answers, buffer, sizeof buffer);
            if (n > 0)
                m_pending.insert(m_pending.end(), buffer, buffer + n);
            answersEnded = n == 0;
            if (n > 0)
                continue;
        }
        if (std::string ended = Ended(); !ended.empty() || answersEnded) {
            // A process that is ending closes its pipes a moment before it can be waited for.
            const Clock::time_point until = Clock::now() + kEndWait;
            while (ended.empty() && Clock::now() < until) {
                poll(nullptr, 0, 1);
                ended = Ended();
            }
            // One piece of its last words is taken, whether or not more would follow.
            [[maybe_unused]] const bool more = DrainOutput();
            *fault = ended.empty() ? "the process closed its answers" : ended;
            Kill();
            return false;
        }
        if (Clock::now() >= deadline) {
            // One piece of its last words is taken, whether or not more would follow.
            [[maybe_unused]] const bool more = DrainOutput();
            *fault = "no answer within " + Seconds(bound) + ": the call was taken for a hang and the process ended";
            Kill();
            return false;
        }
    }
}

void DriverHost::Kill()
{
    if (m_pid > 0) {
        kill(-m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    CloseFd(m_requests);
    CloseFd(m_answers);
    CloseFd(m_output);
}

void DriverHost::Stop()
{
    CloseFd(m_requests);
    if (m_pid > 0) {
        // Its requests ended, the host ends by itself; what the library started ends with it.
        const Clock::time_point deadline = Clock::now() + kEndWait;
        while (Clock::now() < deadline && Ended().empty()) {
            pollfd waits[2] = {{m_answers, POLLIN, 0}, {m_output, POLLIN, 0}};
            if (poll(waits, 2, kLookMs) > 0 && waits[1].revents && !DrainOutput())
                CloseFd(m_output);
            if (waits[0].revents & (POLLHUP | POLLERR))
                CloseFd(m_answers);
        }
    }
    Kill();
}

std::string DriverHost::OutputTail() const
{
    return TerminalSafe(m_tail);
}
