#pragma once
// A private message bus with a stand-in logind on it, for testing what the program asks of
// logind: dbus-daemon on a socket in a temporary folder, and python3-dbusmock's logind template
// claiming the system bus name there.
#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

inline const char* const kDbusDaemonPath = VELFLASH_DBUS_DAEMON_PATH;
inline const char* const kDbusmockPython = VELFLASH_DBUSMOCK_PYTHON_PATH;

// A child process ended with SIGTERM when the object goes.
class Child {
public:
    // Standard output goes to stdoutFd when >= 0, else with standard error to logPath.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& logPath,
          int stdoutFd = -1);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

class PrivateBus {
public:
    explicit PrivateBus(const TempDir& dir);
    // The bus's address, empty when the daemon did not come up.
    const std::string& Address() const { return m_address; }

private:
    std::optional<Child> m_daemon;
    std::string m_address;
};

// A socket that takes connections and never says a word: a bus that hangs.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path);
    ~SilentSocket();
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

private:
    int m_fd = -1;
};

struct Inhibitor {
    std::string what, who, why, mode;
};

// logind's ListInhibitors on the bus at address; nullopt when the call fails.
std::optional<std::vector<Inhibitor>> ListInhibitors(const std::string& address);

// Sets an environment variable for the life of the object and restores the old state after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};
