/*
 * Gives the test a mount namespace of its own. The constructor keeps a handle on the current
 * namespace, then moves into a new one whose mounts are all private. Cover and Replace mount
 * inside that namespace, and the destructor joins the kept namespace again.
 */
#include "tests/cli/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

PrivateMounts::PrivateMounts()
{
    // Held until destruction so setns can return here; when the open fails, the destructor does
    // nothing.
    m_original = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (m_original < 0) {
        m_failure = std::string("/proc/self/ns/mnt: ") + std::strerror(errno);
        return;
    }
    // Private all the way down: nothing mounted here reaches the system's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        m_failure = std::string("a mount namespace of the test's own: ") + std::strerror(errno);
}

PrivateMounts::~PrivateMounts()
{
    if (m_original < 0)
        return;
    // Joining a namespace moves to its root folder: the test's working folder is taken back too.
    const int working = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The destructor has no way to report a failure, so results are dropped.
    [[maybe_unused]] const int back = setns(m_original, CLONE_NEWNS);
    if (working >= 0) {
        [[maybe_unused]] const int moved = fchdir(working);
        close(working);
    }
    close(m_original);
}

bool PrivateMounts::Cover(const std::string& folder)
{
    // The first failure stays in Failure and every later call returns false without mounting.
    if (!m_failure.empty())
        return false;
    std::error_code ignored;
    // An error here is ignored; a folder that is still missing shows up as the mount's failure.
    std::filesystem::create_directories(folder, ignored);
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        m_failure = "tmpfs over " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PrivateMounts::Replace(const std::string& target, const std::string& source)
{
    if (!m_failure.empty())
        return false;
    // A bind mount needs an existing target of the same kind as source.
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        m_failure = source + " over " + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
