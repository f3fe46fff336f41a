/*
 * Runs a private D-Bus for tests. Child spawns a process with redirected standard streams and ends
 * it with SIGTERM. PrivateBus writes a config naming a socket in the temporary folder, then starts
 * dbus-daemon through a Child whose standard output is a pipe, and reads the address the daemon
 * prints. SilentSocket plays a bus that never answers, ListInhibitors asks logind over sd-bus, and
 * ScopedEnv sets a variable for one scope.
 */
#include "bus_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

constexpr int kAddressWaitMs = 10000;

// PrivateBus replaces @SOCKET@ with the socket path, and the policy lets any connection own any
// name.
const char* const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Reads up to the first line feed, waiting at most kAddressWaitMs in all.
std::string ReadLine(int fd)
{
    // Each poll waits up to kAddressWaitMs for the next byte; a timeout, end of file or failed
    // read returns empty and drops any partial line.
    std::string line;
    char c = 0;
    while (true) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, kAddressWaitMs) <= 0)
            return {};
        if (read(fd, &c, 1) != 1)
            return {};
        if (c == '\n')
            return line;
        line += c;
    }
}

} // namespace

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& logPath,
             int stdoutFd)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // File actions run in order: fd 2 is opened on logPath before the dup2 onto fd 1, so the
    // fallback sends standard output into the log too.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // argv[0] is taken as the path, with no PATH search; on failure m_pid stays -1, so Started is
    // false and the destructor does nothing.
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
}

PrivateBus::PrivateBus(const TempDir& dir)
{
    std::string config = kBusConfig;
    config.replace(config.find("@SOCKET@"), 8, dir.File("bus"));
    std::ofstream(dir.File("bus.conf")) << config;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    m_daemon.emplace(std::vector<std::string>{kDbusDaemonPath, "--nofork", "--nopidfile", "--print-address",
                                              "--config-file=" + dir.File("bus.conf")},
                     std::vector<std::string>{}, dir.File("dbus-daemon.log"), pipeFds[1]);
    // Closing the parent's write end lets ReadLine see end of file if the daemon exits before
    // printing its address.
    close(pipeFds[1]);
    if (m_daemon->Started())
        m_address = ReadLine(pipeFds[0]);
    close(pipeFds[0]);
}

SilentSocket::SilentSocket(const std::string& path)
{
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Nothing ever accepts, so connections wait in the backlog and a client's handshake gets no
    // reply.
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(m_fd, 8) != 0)
        throw std::runtime_error("cannot listen on " + path);
}

SilentSocket::~SilentSocket()
{
    close(m_fd);
}

std::optional<std::vector<Inhibitor>> ListInhibitors(const std::string& address)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return std::nullopt;
    std::optional<std::vector<Inhibitor>> result;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The call times out after 5 s; result is engaged only once the reply's array is entered, so
    // an empty list stays distinct from a failed call.
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0
        && sd_bus_set_method_call_timeout(bus, 5000000) >= 0 && sd_bus_start(bus) >= 0
        && sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "")
               >= 0
        && sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        result.emplace();
        const char *what, *who, *why, *mode;
        std::uint32_t uid = 0, pid = 0;
        // uid and pid are read and dropped; the strings point into reply and are copied into the
        // result before reply is released.
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            result->push_back({what, who, why, mode});
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_close_unref(bus);
    return result;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name)
{
    // m_old stays empty when the variable was unset, so the destructor unsets it rather than
    // setting it to an empty value.
    if (const char* old = std::getenv(name))
        m_old = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}
