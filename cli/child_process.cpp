#include "cli/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

constexpr const char* kSelf = "/proc/self/exe";

// Both ends of a pipe or socket pair, closed when it goes unless taken.
struct Pair {
    int fd[2] = {-1, -1};
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    int Take(int end)
    {
        const int taken = fd[end];
        fd[end] = -1;
        return taken;
    }
};

std::string CallFailed(const char* call, int error)
{
    return std::string(call) + ": " + std::strerror(error);
}

} // namespace

ChildProcess::~ChildProcess()
{
    CloseAll();
}

void ChildProcess::CloseAll()
{
    for (int s = 0; s < kStreamCount; ++s)
        CloseStream(static_cast<Stream>(s));
    for (int* fd : {&m_answers, &m_exitFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool ChildProcess::Start(const std::vector<std::string>& args, int eventsFd, bool answerSocket)
{
    Pair pipes[kStreamCount];
    Pair answer;
    for (Pair& p : pipes) {
        if (pipe2(p.fd, O_CLOEXEC) != 0) {
            m_startError = CallFailed("pipe2", errno);
            return false;
        }
        // The parent's end only: the child writes as to any pipe, waiting when it is full.
        fcntl(p.fd[0], F_SETFL, O_NONBLOCK);
    }
    // A socket rather than a pipe: an answer sent to a child that has died fails with EPIPE
    // and no SIGPIPE, which would cancel every other adapter.
    if (answerSocket && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer.fd) != 0) {
        m_startError = CallFailed("socketpair", errno);
        return false;
    }
    std::vector<std::string> argText = args;
    std::vector<char*> argv;
    for (std::string& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (answerSocket)
        posix_spawn_file_actions_adddup2(&actions, answer.fd[1], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[kOutput].fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[kError].fd[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[kEvents].fd[1], eventsFd);
    // The children take Ctrl-C and a closed pipe as their own Cancel, whatever the parent
    // ignores or blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&m_pid, kSelf, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        m_pid = -1;
        m_startError = CallFailed("posix_spawn", rc);
        return false;
    }
    for (int s = 0; s < kStreamCount; ++s)
        m_streams[s] = pipes[s].Take(0);
    m_answers = answer.Take(0);
    // Without a descriptor for its end the loop still reaps it, at its poll interval.
    m_exitFd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    return true;
}

bool ChildProcess::Read(Stream stream, std::string& text, std::size_t max)
{
    int& fd = m_streams[stream];
    if (fd < 0)
        return false;
    const std::size_t before = text.size();
    text.resize(before + max);
    ssize_t n = 0;
    do
        n = read(fd, text.data() + before, max);
    while (n < 0 && errno == EINTR);
    text.resize(before + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0 || (n < 0 && errno == EAGAIN))
        return true;
    CloseStream(stream);
    return false;
}

void ChildProcess::CloseStream(Stream stream)
{
    int& fd = m_streams[stream];
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool ChildProcess::Reap()
{
    if (m_pid <= 0 || m_reaped)
        return m_reaped;
    int status = 0;
    pid_t got = 0;
    do
        got = waitpid(m_pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == 0)
        return false;
    m_reaped = true;
    if (got == m_pid && WIFEXITED(status))
        m_exitStatus = WEXITSTATUS(status);
    else if (got == m_pid && WIFSIGNALED(status))
        m_signal = WTERMSIG(status);
    // Questions can no longer be answered, and the end is known.
    for (int* fd : {&m_answers, &m_exitFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    return true;
}

void ChildProcess::Answer(bool yes)
{
    if (m_answers < 0)
        return;
    const char* line = yes ? "y\n" : "n\n";
    // A child that has gone is told nothing; its end is seen when it is reaped.
    [[maybe_unused]] const ssize_t n = send(m_answers, line, std::strlen(line), MSG_NOSIGNAL);
}

void ChildProcess::Interrupt()
{
    if (Running())
        kill(m_pid, SIGINT);
}

void ChildProcess::Terminate()
{
    if (Running())
        kill(m_pid, SIGTERM);
}
