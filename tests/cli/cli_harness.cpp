/*
 * Starts a program as a child with posix_spawn, its standard output and error on two separate
 * non-blocking pipes, and collects both while a test waits for text or for the end. CliProcess
 * owns the child and both read ends: Pump polls and drains them into m_outcome, WaitFor repeats
 * Pump until a stream holds the text or time runs out, and Finish pumps until both pipes end,
 * reaps the child and records its exit code or signal. Finish comes last: it sets the pid to -1,
 * after which Signal and the destructor leave the child alone. Free helpers split text into lines,
 * read files, pick fields from call records and list a process's children through /proc.
 */
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

// Matches only " key=" with a space before it, so a key at the very start of the line is not found
// and "xkey=" is not taken for "key". from skips the space, the key and the "=". With no later
// space, find gives npos and substr takes the rest of the line. Example: in "Op a=1 b=22", key "b"
// gives "22".
std::string Field(const std::string& line, const std::string& key)
{
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

std::vector<std::string> FileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path)
{
    // One read of the whole file: byte by byte is slow for large files in a sanitizer build.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at the end, so tellg gives the file's size; a file that cannot be opened gives an
    // empty vector, and the read below then reads nothing.
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

bool FileExists(const std::string& path)
{
    // F_OK asks only whether the path exists, not whether it can be read.
    return access(path.c_str(), F_OK) == 0;
}

namespace {

// False for the entries the child must not inherit: any name starting with VELFLASH_SIM_ or
// VELREC_, and exactly VELFLASH_CONFIG_DIR, LD_LIBRARY_PATH and LD_PRELOAD, whose prefixes end in
// "=" so longer names are kept.
bool Inherited(const char* entry)
{
    for (const char* prefix : {"VELFLASH_SIM_", "VELREC_", "VELFLASH_CONFIG_DIR=", "LD_LIBRARY_PATH=", "LD_PRELOAD="})
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0)
            return false;
    return true;
}

// Drains the descriptor until it would block. At end of file it closes fd and sets it to -1
// through the reference, which is how Pump and Finish learn that a stream ended. Any other read
// error returns with fd still open.
void ReadInto(int& fd, std::string& text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            close(fd);
            fd = -1;
        }
        return; // EAGAIN: nothing more for now
    }
}

} // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const Environment& env, const char* program, int stdinFd,
                       int closedStream, int absentStream)
{
    int out[2];
    int err[2];
    // O_CLOEXEC keeps these pipe ends out of the child and any other process started meanwhile;
    // only the dup2 copies on 1 and 2 survive the exec. A stray copy of a write end would hold the
    // pipe open and Pump would never see its end.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // The reader of a closed stream is gone before the child starts, so its first write fails.
    if (closedStream == STDOUT_FILENO || closedStream == STDERR_FILENO) {
        // Once the read end is closed here, m_out or m_err becomes -1, so Pump never polls that
        // stream and the child's writes to it fail.
        int& reader = closedStream == STDOUT_FILENO ? out[0] : err[0];
        close(reader);
        reader = -1;
    }

    std::vector<std::string> envText;
    // A variable the test sets replaces the inherited one: the child would read whichever
    // came first.
    for (char** e = environ; *e; ++e)
        if (Inherited(*e) && !env.contains(std::string(*e, std::strcspn(*e, "="))))
            envText.emplace_back(*e);
    // The test's variables come after the filtered inherited ones; inherited entries with the same
    // name were skipped above, so each name appears once.
    for (const auto& [name, value] : env)
        envText.push_back(name + "=" + value);
    // envp and argv point into envText and argText, which are not changed again and outlive
    // posix_spawn.
    std::vector<char*> envp;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // argv[0] is the program path itself.
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without a given descriptor the child reads /dev/null and sees end of input at once instead
    // of the test's own standard input.
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // File actions run in order, so closing 1 or 2 here undoes the dup2 above; with the parent's
    // write end also closed below, that pipe ends at once and nothing is collected from it.
    if (absentStream >= 0)
        posix_spawn_file_actions_addclose(&actions, absentStream);
    // The child starts with the signals it is tested with at their defaults and unblocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Signals ignored in the test process would stay ignored in the child; setsigdefault resets
    // these four to their default action and the empty mask unblocks everything.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn takes program as a path and does no PATH search; rc is an error number, not
    // errno, hence strerror(rc) below.
    const int rc = posix_spawn(&m_pid, program, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copies of the write ends must go: otherwise the read ends never reach end of
    // file and Finish would always run into its timeout.
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
    // Non-blocking, so ReadInto can read until EAGAIN without hanging on a stream that has nothing
    // more yet.
    fcntl(m_out, F_SETFL, O_NONBLOCK);
    fcntl(m_err, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error(std::string("posix_spawn of ") + program + " failed: " + std::strerror(rc));
    }
}

// m_pid is still positive only when Finish was not called; the child is killed and reaped so no
// zombie is left.
CliProcess::~CliProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        close(m_out);
    if (m_err >= 0)
        close(m_err);
}

// Polls the open streams, then reads both whatever poll reported, since ReadInto stops at EAGAIN
// anyway. A timeout with nothing to read still returns true while a stream is open; a poll error
// other than EINTR returns false.
bool CliProcess::Pump(int timeoutMs)
{
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {m_out, m_err})
        if (fd >= 0)
            fds[count++] = {fd, POLLIN, 0};
    // Both streams ended: returns at once instead of waiting out the timeout.
    if (count == 0)
        return false;
    const int ready = poll(fds, count, timeoutMs);
    if (ready < 0 && errno != EINTR)
        return false;
    if (m_out >= 0)
        ReadInto(m_out, m_outcome.out);
    if (m_err >= 0)
        ReadInto(m_err, m_outcome.err);
    return m_out >= 0 || m_err >= 0;
}

bool CliProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitFor(m_outcome.out, text, timeout);
}

bool CliProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitFor(m_outcome.err, text, timeout);
}

// stream is a reference to m_outcome.out or err, so it grows as Pump appends. Pump waits at most
// 100 ms per round, so the deadline is checked often: a 250 ms timeout polls for 100, 100 and then
// 50 ms. When both streams have ended, the last check sees whatever arrived.
bool CliProcess::WaitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stream.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Pump(static_cast<int>(std::min<long long>(left.count(), 100))))
            return stream.find(text) != std::string::npos;
    }
    return true;
}

void CliProcess::Signal(int signal)
{
    if (m_pid > 0)
        kill(m_pid, signal);
}

// Pumps in 100 ms rounds until both streams end or the deadline passes; the child is reaped only
// after its output is drained.
Outcome CliProcess::Finish(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && Pump(100)) {
    }
    // A stream still open at the deadline counts as a timeout; SIGKILL ensures the blocking
    // waitpid below returns.
    if (m_out >= 0 || m_err >= 0) {
        m_outcome.timedOut = true;
        kill(m_pid, SIGKILL);
    }
    int status = 0;
    // Retries only on EINTR; the wait blocks until the child has ended.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid is cleared once reaped, so the destructor and Signal never act on a pid that may
    // have been reused.
    m_pid = -1;
    // exitCode keeps its -1 when the child ended by a signal.
    if (WIFEXITED(status))
        m_outcome.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_outcome.termSignal = WTERMSIG(status);
    // In a sanitizer build a finding in the child fails the test, whatever else it checks.
    for (const char* finding : {"Sanitizer", "runtime error:"})
        if (m_outcome.err.find(finding) != std::string::npos)
            ADD_FAILURE() << "sanitizer finding in the child:\n" << m_outcome.err;
    // The update's own lines are what the tests compare; the note that sleep could not be held
    // off (there is no system bus here) is counted apart.
    m_outcome.rawErr = m_outcome.err;
    std::string kept;
    for (const std::string& line : Lines(m_outcome.err)) {
        if (line.rfind(kSleepNotePrefix, 0) == 0)
            ++m_outcome.sleepNotes;
        else
            kept += line + "\n";
    }
    // err is rewritten only when a note was found, so output without notes keeps its exact text,
    // including a missing final line feed that kept would add.
    if (m_outcome.sleepNotes > 0)
        m_outcome.err = kept;
    return m_outcome;
}

// Uses the default program, /dev/null as standard input and Finish's default timeout.
Outcome RunCli(const std::vector<std::string>& args, const Environment& env)
{
    CliProcess process(args, env);
    return process.Finish();
}

// Reads the Linux children list of the main thread of pid, then each child's cmdline, whose
// arguments are separated by NUL bytes. A child that is gone before its cmdline is read gives no
// arguments and is skipped; two children naming the same index leave the later one; a non-numeric
// value makes stoul throw.
std::map<std::uint32_t, pid_t> AdapterChildren(pid_t pid)
{
    std::map<std::uint32_t, pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; list >> child;) {
        std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
        std::vector<std::string> args;
        for (std::string arg; std::getline(cmdline, arg, '\0');)
            args.push_back(arg);
        const auto adapter = std::find(args.begin(), args.end(), "--adapter");
        if (adapter != args.end() && adapter + 1 != args.end())
            children[static_cast<std::uint32_t>(std::stoul(*(adapter + 1)))] = child;
    }
    return children;
}

Pty::Pty()
{
    // O_NOCTTY keeps the test process from taking the pseudo-terminal as its controlling terminal;
    // grantpt and unlockpt must succeed before the terminal side can be opened.
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal: " + std::string(std::strerror(errno)));
    const char* name = ptsname(m_master);
    m_terminal = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (m_terminal < 0)
        throw std::runtime_error("cannot open the pseudo-terminal's terminal side");
}

Pty::~Pty()
{
    close(m_terminal);
    close(m_master);
}

// One write; a partial write counts as failure.
void Pty::Type(const std::string& text) const
{
    if (write(m_master, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot type on the pseudo-terminal");
}

// Example: "a\n\nb\n" gives "a", "" and "b"; "a\nb" gives "a" and "b"; an empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One to three digits and a percent sign: "0%", "40%" and "100%" pass, and so do "00%" and "999%";
// "%" and "1000%" do not.
bool IsPercentLine(const std::string& line)
{
    if (line.size() < 2 || line.size() > 4 || line.back() != '%')
        return false;
    return std::all_of(line.begin(), line.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the remaining lines in their order.
std::vector<std::string> WithoutPercentages(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const std::string& l) { return !IsPercentLine(l); });
    return kept;
}
