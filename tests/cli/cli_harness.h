#pragma once
// Runs velflash-cli as a child process with its standard output and error kept apart, in a
// temporary folder of its own.
#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

inline const char* const kCliPath = VELFLASH_CLI_PATH;
inline const char* const kMakeSamplesPath = VELFLASH_MAKE_SAMPLES_PATH;

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
// The file's lines, without their line feeds; none for a file that cannot be read.
std::vector<std::string> FileLines(const std::string& path);
// A call record line's value for key ("key=value", up to the next space); empty without one.
std::string Field(const std::string& line, const std::string& key);
bool FileExists(const std::string& path);

// Variables set for the child; everything the simulator, the replacement library or the loader
// search would read is removed from the inherited environment first.
using Environment = std::map<std::string, std::string>;

struct Outcome {
    int exitCode = -1; // -1 when the child did not exit normally
    int termSignal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;    // without the note that sleep could not be held off
    std::string rawErr; // as written
    int sleepNotes = 0;
};

inline constexpr const char* kSleepNotePrefix = "Sleep and shutdown are not blocked during the update: ";

class CliProcess {
public:
    // stdinFd: what the child reads as standard input (a terminal, say); /dev/null when -1.
    // closedStream: STDOUT_FILENO or STDERR_FILENO for a stream whose reader is gone at once (a
    // pipe into a program that ended); -1 keeps both. absentStream: a standard descriptor the
    // child starts without (as after ">&-"); its output is then not collected.
    CliProcess(const std::vector<std::string>& args, const Environment& env, const char* program = kCliPath,
               int stdinFd = -1, int closedStream = -1, int absentStream = -1);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Reads the child's output until its standard output holds text; false on timeout or end.
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The same for standard error, where a question is asked when standard output is a pipe.
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Signal(int signal);
    pid_t Pid() const { return m_pid; }
    // What the child has written to standard output so far.
    const std::string& StdoutSoFar() const { return m_outcome.out; }
    const std::string& StderrSoFar() const { return m_outcome.err; }
    // Waits for the child to end (killing it after the timeout) and returns what it did.
    Outcome Finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    // Reads what is available, waiting at most the given time; false once both streams ended.
    bool Pump(int timeoutMs);
    bool WaitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    Outcome m_outcome;
};

Outcome RunCli(const std::vector<std::string>& args, const Environment& env);

// The processes whose parent is pid, by the adapter index their command line names
// ("--adapter N"), for the children of update --all.
std::map<std::uint32_t, pid_t> AdapterChildren(pid_t pid);

// A pseudo-terminal: the child gets the terminal side as standard input, the test types on the other.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int TerminalFd() const { return m_terminal; }
    void Type(const std::string& text) const;

private:
    int m_master = -1;
    int m_terminal = -1;
};

// The text split at line feeds; a final line feed does not start another line.
std::vector<std::string> Lines(const std::string& text);
// The lines that are not plain progress percentages ("40%").
std::vector<std::string> WithoutPercentages(const std::vector<std::string>& lines);
bool IsPercentLine(const std::string& line);
