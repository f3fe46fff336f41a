#pragma once
// One child process of update --all: started with its standard output, standard error and event
// pipe read by the parent and its standard input on a socket the parent answers questions on.
// It has ended once it has been reaped, whoever else may still hold its pipes: what they hold
// then is read once and the pipes are closed.
#include "sys/descriptor.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

class ChildProcess {
public:
    enum Stream { kEvents, kOutput, kError, kStreamCount };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs this program with args (argv[0] first), the event pipe on eventsFd. answerSocket:
    // standard input is a socket for Answer, else /dev/null. False when it could not be started;
    // StartError() then names the failing call and why.
    [[nodiscard]] bool Start(const std::vector<std::string>& args, int eventsFd, bool answerSocket);
    const std::string& StartError() const { return m_startError; }

    [[nodiscard]] bool Running() const { return m_pid > 0 && !m_reaped; }
    // The read end of a stream, -1 once it has ended or was closed.
    int StreamFd(Stream stream) const { return m_streams[stream].Get(); }
    // Readable once the process has ended, -1 when the system gives no such descriptor (the
    // caller then calls Reap now and then).
    int ExitFd() const { return m_exitFd.Get(); }

    // Reads what the stream holds now, at most max bytes, into text, without waiting. False once
    // the stream has ended; its descriptor is then closed.
    [[nodiscard]] bool Read(Stream stream, std::string& text, std::size_t max);
    // Closes the read end of a stream.
    void CloseStream(Stream stream);

    // Collects the process's end when it has ended, without waiting; true once it has been
    // reaped (now or before).
    [[nodiscard]] bool Reap();
    int ExitStatus() const { return m_exitStatus; } // -1 unless it exited
    int TermSignal() const { return m_signal; }     // 0 unless a signal ended it

    // Sends a line with the answer to a question; nothing when the process is gone.
    void Answer(bool yes);
    // Sends SIGINT, the process's Cancel, while it runs.
    void Interrupt();
    // SIGTERM to the child while it runs: a child that was interrupted already ends at once.
    void Terminate();

private:
    void CloseAll();

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_exitStatus = -1;
    int m_signal = 0;
    std::array<Descriptor, kStreamCount> m_streams;
    Descriptor m_answers;
    Descriptor m_exitFd;
    std::string m_startError;
};
