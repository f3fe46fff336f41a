#include "report/package_query.h"

#include "sys/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// The answer for a handful of paths is a few lines; more than this is not read.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr std::size_t kReadPiece = 4096;
// /lib, /bin and /sbin are links into /usr on a merged system, and a package may name either.
constexpr std::string_view kUsrPrefix = "/usr";
// Characters the query reads as a pattern rather than as part of a file name.
constexpr std::string_view kPatternCharacters = "*?[]\\";
// Lines the query gives for a diverted file, which name no owner.
constexpr std::string_view kDiversionPrefix = "diversion by ";

// The names the package may give the file as.
std::set<std::string> NamesOf(const std::string& path)
{
    std::set<std::string> names{path};
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (real)
        names.insert(real.get());
    for (const std::string& name : std::set<std::string>(names)) {
        if (name.compare(0, kUsrPrefix.size() + 1, std::string(kUsrPrefix) + "/") == 0)
            names.insert(name.substr(kUsrPrefix.size()));
        else
            names.insert(std::string(kUsrPrefix) + name);
    }
    return names;
}

// Runs program with args, its output read until it ends or the deadline passes. False with the
// reason when it could not be started or did not end in time.
bool RunBounded(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                std::string* output, std::string* err)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writer.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        *err = program + ": " + std::strerror(spawned);
        return false;
    }
    writer = Descriptor();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    char piece[kReadPiece];
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{reader.Get(), POLLIN, 0};
        if (left.count() <= 0 || (poll(&ready, 1, static_cast<int>(left.count())) == 0))
            break;
        const ssize_t got = read(reader.Get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        ended = got <= 0;
        if (got > 0 && output->size() < kMaxAnswerBytes)
            output->append(piece, static_cast<std::size_t>(got));
    }
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended)
        *err = program + " did not answer within " + std::to_string(timeout.count()) + " ms";
    return ended;
}

} // namespace

bool OwningPackage(const std::string& program, const std::string& path, std::chrono::milliseconds timeout,
                   std::string* package, std::string* err)
{
    const std::set<std::string> names = NamesOf(path);
    for (const std::string& name : names)
        if (name.empty() || name.front() != '/' || name.find_first_of(kPatternCharacters) != std::string::npos
            || name.find('\n') != std::string::npos) {
            *err = name + ": not a plain absolute path";
            return false;
        }
    std::string answer;
    std::vector<std::string> args{"-S"};
    args.insert(args.end(), names.begin(), names.end());
    // The query fails for each name no package holds, which some of them always are: its
    // answer is read whatever its status.
    if (!RunBounded(program, args, timeout, &answer, err))
        return false;
    for (std::size_t at = 0; at < answer.size();) {
        std::size_t end = answer.find('\n', at);
        if (end == std::string::npos)
            end = answer.size();
        const std::string_view line = std::string_view(answer).substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || line.starts_with(kDiversionPrefix)
            || !names.contains(std::string(line.substr(colon + 2))))
            continue;
        *package = std::string(line.substr(0, colon));
        return true;
    }
    *err = "no installed package holds " + path;
    return false;
}
