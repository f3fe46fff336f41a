/*
 * Starts this program again as a child, with the check-driver arguments for one adapter and an
 * environment that can name the driver library, and collects what the child writes to standard
 * output. RunSecondProgram builds the arguments and environment (ChildEnvironment, Pointers) and
 * spawns the child with stdin and stderr on /dev/null and stdout on a pipe. ReadUntilEnd then
 * drains the pipe under one 30-second deadline. A child that has not closed its output by then is
 * killed, and a started child is waited for before the result is returned.
 */
#include "cli/second_program.h"

#include "device/driver_api.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

// The process's environment, walked by ChildEnvironment to build the child's.
extern char** environ;

namespace {

// How long the second program may take to open the library and ask for the adapter.
constexpr auto kSecondProgramTimeout = std::chrono::seconds(30);
// Size of each read from the pipe; the output grows by at most this much per read.
constexpr std::size_t kReadBytes = 4096;

// This process's environment, with VELFLASH_DRIVER naming the library when one is given.
std::vector<std::string> ChildEnvironment(const std::string& library)
{
    // With a library given, every inherited entry starting with the variable's name and "=" is
    // dropped, so the child sees only the one appended at the end; with an empty library the
    // environment passes unchanged, inherited value included.
    std::vector<std::string> env;
    const std::string prefix = std::string(kDriverPathVariable) + "=";
    for (char** entry = environ; *entry; ++entry)
        if (library.empty() || std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            env.emplace_back(*entry);
    if (!library.empty())
        env.push_back(prefix + library);
    return env;
}

// An argv/envp-style array of pointers into texts, ended by nullptr; the pointers are valid only
// while texts lives unchanged, which is why args and env outlive the posix_spawn call.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads the pipe until it ends or the time is up; false on timeout.
bool ReadUntilEnd(int fd, std::string& output)
{
    // One deadline for the whole read, so many small reads together still get no more than 30
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + kSecondProgramTimeout;
    char buffer[kReadBytes];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is truncated to milliseconds, so under one millisecond left counts as
        // expired.
        if (left.count() <= 0)
            return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left.count()));
        // A signal interrupted the wait; go round again with the time recomputed.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes is end of file: every write end is closed, so the child has ended or closed
        // its stdout. Other read errors also end the loop as true.
        if (n <= 0)
            return true;
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

SecondProgramRun RunSecondProgram(const std::string& program, const std::string& library, std::uint32_t adapter)
{
    SecondProgramRun run;
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe's original descriptors out of the child; only the dup2'd stdout
    // copy survives the exec there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.why = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{program, "check-driver", "--adapter", std::to_string(adapter),
                                  "--probe-second-program"};
    std::vector<std::string> env = ChildEnvironment(library);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, Pointers(args).data(), Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once; while it held one, the read end would never see end
    // of file.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        run.why = "cannot start " + program + ": " + std::strerror(spawned);
        return run;
    }
    const bool ended = ReadUntilEnd(pipeFds[0], run.output);
    close(pipeFds[0]);
    // Killed before waiting, so that waitpid cannot block on a child that is still running.
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        run.why = "the second program did not end within " + std::to_string(kSecondProgramTimeout.count()) + " s";
        return run;
    }
    run.ran = true;
    // A child ended by a signal reports -1 here, though ran is still true.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
