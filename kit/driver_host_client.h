#pragma once
// The conformance kit's side of a driver host: starts the host in a process group of its own,
// makes one call at a time within a time bound, and ends the host and whatever the library
// started in its group. What the library writes on standard output and error is read as it comes
// and only its end is kept.
#include "kit/driver_host_protocol.h"

#include <sys/types.h>

#include <chrono>
#include <string>

class DriverHost {
public:
    DriverHost() = default;
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Starts the host program, with this process's environment (VELFLASH_DRIVER included).
    [[nodiscard]] bool Start(const std::string& program, std::string* err);
    // One call. False when the host gave no answer within bound: *fault then says what happened
    // (no answer in time, the host's end and how), and the host and its group are ended.
    [[nodiscard]] bool Call(const HostRequest& request, std::chrono::milliseconds bound, HostAnswer* answer,
                            std::string* fault);
    // Ends the host (its pipes closed, then its whole group killed) and waits for it.
    void Stop();
    [[nodiscard]] bool Running() const { return m_pid > 0; }
    // The end of what the library wrote on standard output and error, escaped for one line.
    std::string OutputTail() const;

private:
    // Reads a piece of what is there of the output; false at its end.
    [[nodiscard]] bool DrainOutput();
    // How the host ended, once it has: "exited with status N" or "was killed by signal N (NAME)".
    std::string Ended();
    void Kill();

    pid_t m_pid = -1;
    int m_requests = -1;
    int m_answers = -1;
    int m_output = -1;
    std::string m_tail;
    std::vector<std::uint8_t> m_pending;
};
