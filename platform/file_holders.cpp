/*
 * Finds the other processes holding a file by its device and inode. Every numeric /proc entry
 * except this process is checked in ascending PID order, first in its memory maps and then in its
 * open descriptors. The scan stops once the requested count is reached. An entry that cannot be
 * opened counts as not holding the file.
 */
#include "platform/file_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// A process's maps may run to many thousand lines; past this many the rest is not read.
constexpr std::size_t kMostMapLines = 100000;
// The most open descriptors looked at in one process.
constexpr std::size_t kMostDescriptors = 4096;

// Comparing device and inode rather than the path lets any link or other path to the same file
// match.
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

[[nodiscard]] bool ParsePid(const char* text, pid_t& pid)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Names with trailing characters or a value of zero or below are rejected, so "self", "1a" and
    // "0" are skipped.
    if (end == text || *end != '\0' || value <= 0)
        return false;
    pid = static_cast<pid_t>(value);
    return true;
}

// A line of /proc/PID/maps: "address perms offset major:minor inode path".
[[nodiscard]] bool MapsLineIs(const std::string& line, const FileId& file)
{
    std::istringstream fields(line);
    std::string address, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> address >> perms >> offset >> device >> inode) || inode != file.inode)
        return false;
    unsigned major = 0, minor = 0;
    // The device field is hex "major:minor": "08:01" parses to 8 and 1 and is recombined with
    // makedev for comparison with st_dev.
    return std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2 && makedev(major, minor) == file.device;
}

[[nodiscard]] bool MapsHold(const std::string& proc, const FileId& file)
{
    std::ifstream maps(proc + "/maps");
    std::string line;
    for (std::size_t n = 0; n < kMostMapLines && std::getline(maps, line); ++n)
        if (MapsLineIs(line, file))
            return true;
    return false;
}

[[nodiscard]] bool DescriptorsHold(const std::string& proc, const FileId& file)
{
    const std::string folder = proc + "/fd";
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(folder.c_str()), closedir);
    if (!fds)
        return false;
    std::size_t n = 0;
    while (const dirent* entry = readdir(fds.get())) {
        // The count includes "." and "..", which are skipped only below.
        if (++n > kMostDescriptors)
            break;
        struct stat info {};
        // stat follows the descriptor's link to the open file, so the device and inode compared
        // are those of the file itself.
        if (entry->d_name[0] != '.' && stat((folder + "/" + entry->d_name).c_str(), &info) == 0
            && FileId{info.st_dev, info.st_ino} == file)
            return true;
    }
    return false;
}

std::string CommandName(const std::string& proc)
{
    std::ifstream comm(proc + "/comm");
    std::string name;
    // If comm cannot be read, getline fails and the name stays empty.
    std::getline(comm, name);
    return name;
}

} // namespace

std::vector<FileHolder> OtherProcessesHolding(const std::string& path, std::size_t most)
{
    struct stat info {};
    // A count of zero returns empty without scanning /proc at all.
    if (most == 0 || stat(path.c_str(), &info) != 0)
        return {};
    const FileId file{info.st_dev, info.st_ino};
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return {};
    std::vector<pid_t> pids;
    while (const dirent* entry = readdir(proc.get())) {
        pid_t pid = 0;
        if (ParsePid(entry->d_name, pid) && pid != getpid())
            pids.push_back(pid);
    }
    // readdir gives no order, so sorting makes the result, and the cut at most, take the lowest
    // PIDs.
    std::sort(pids.begin(), pids.end());
    std::vector<FileHolder> holders;
    for (const pid_t pid : pids) {
        const std::string folder = "/proc/" + std::to_string(pid);
        if (!MapsHold(folder, file) && !DescriptorsHold(folder, file))
            continue;
        holders.push_back({pid, CommandName(folder)});
        if (holders.size() == most)
            break;
    }
    return holders;
}
