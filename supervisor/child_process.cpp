#include "supervisor/child_process.h"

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
    Descriptor end[2];
    // Made by call, which fills two descriptors; false (errno set) when it failed.
    template <class Call>
    bool Make(Call make)
    {
        int fd[2] = {-1, -1};
        if (make(fd) != 0)
            return false;
        end[0] = Descriptor(fd[0]);
        end[1] = Descriptor(fd[1]);
        return true;
    }
};

std::string CallFailed(const char* call, int error)
{
    return std::string(call) + ": " + std::strerror(error);
}

// Gives a descriptor up. The child's streams are only read, and an answer sent before reached the
// child or went with it: a close that fails has nothing left to report.
void GiveUp(Descriptor& descriptor)
{
    static_cast<void>(descriptor.Close());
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
    GiveUp(m_answers);
    GiveUp(m_exitFd);
}

bool ChildProcess::Start(const std::vector<std::string>& args, int eventsFd, bool answerSocket)
{
    Pair pipes[kStreamCount];
    Pair answer;
    for (Pair& p : pipes) {
        if (!p.Make([](int* fd) { return pipe2(fd, O_CLOEXEC); })) {
            m_startError = CallFailed("pipe2", errno);
            return false;
        }
        // The parent's end only: the child writes as to any pipe, waiting when it is full.
        fcntl(p.end[0].Get(), F_SETFL, O_NONBLOCK);
    }
    // A socket rather than a pipe: an answer sent to a child that has died fails with EPIPE
    // and no SIGPIPE, which would cancel every other adapter.
    if (answerSocket && !answer.Make([](int* fd) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); })) {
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
        posix_spawn_file_actions_adddup2(&actions, answer.end[1].Get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[kOutput].end[1].Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[kError].end[1].Get(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[kEvents].end[1].Get(), eventsFd);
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
        m_streams[s] = std::move(pipes[s].end[0]);
    m_answers = std::move(answer.end[0]);
    // Without a descriptor for its end the loop still reaps it, at its poll interval.
    m_exitFd = Descriptor(static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0)));
    return true;
}

bool ChildProcess::Read(Stream stream, std::string& text, std::size_t max)
{
    const int fd = m_streams[stream].Get();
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
    GiveUp(m_streams[stream]);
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
    GiveUp(m_answers);
    GiveUp(m_exitFd);
    return true;
}

void ChildProcess::Answer(bool yes)
{
    if (!m_answers.Valid())
        return;
    const char* line = yes ? "y\n" : "n\n";
    // A child that has gone is told nothing; its end is seen when it is reaped.
    [[maybe_unused]] const ssize_t n = send(m_answers.Get(), line, std::strlen(line), MSG_NOSIGNAL);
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
