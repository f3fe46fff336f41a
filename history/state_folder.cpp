#include "history/state_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

constexpr const char* kStateHomeDefault = "/.local/state";
// The machine's state folder, where root's runs (an administrator's, a fleet tool's) keep one
// history for all: the place a system service's StateDirectory=velflash names.
constexpr const char* kMachineStateFolder = "/var/lib/velflash";
constexpr const char* kFolderName = "/velflash";
constexpr mode_t kFolderMode = 0700;

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Group or others may add or remove files in a folder of this mode.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Why the folder open as fd may not keep records; empty when it may. openError and isLink tell
// why it could not be opened.
std::string FolderUnfit(const Descriptor& folder, int openError, bool isLink, const std::string& shown)
{
    if (!folder.Valid()) {
        if (isLink)
            return shown + ": it is a symbolic link, not a folder";
        return shown + ": " + std::strerror(openError);
    }
    struct stat status {};
    if (fstat(folder.Get(), &status) != 0)
        return shown + ": " + std::strerror(errno);
    if (status.st_uid != geteuid())
        return shown + ": it belongs to user " + std::to_string(status.st_uid) + ", not to you (user "
               + std::to_string(geteuid()) + ")";
    if (status.st_mode & kWritableByOthers)
        return shown + ": other users may write in it";
    return {};
}

// Opens name in parent (AT_FDCWD for a path) as a folder and judges it.
[[nodiscard]] bool OpenChecked(int parent, const std::string& name, const std::string& shown, Descriptor* opened,
                               std::string* err)
{
    Descriptor folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int openError = errno;
    struct stat status {};
    const bool isLink =
        !folder.Valid() && fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
    *err = FolderUnfit(folder, openError, isLink, shown);
    if (!err->empty())
        return false;
    *opened = std::move(folder);
    return true;
}

std::string HomeFolder()
{
    std::string home = Variable("HOME");
    if (!home.empty())
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

} // namespace

std::string StateFolder()
{
    // A relative value would depend on the folder the program was started in: it is ignored.
    std::string base = Variable("XDG_STATE_HOME");
    const bool named = !base.empty() && base.front() == '/';
    // root's home is no user's: its runs go to the machine's folder. A root that names a state
    // home of its own explicitly (a test, a private experiment) still gets it.
    if (!named && geteuid() == 0)
        return kMachineStateFolder;
    if (!named) {
        const std::string home = HomeFolder();
        if (home.empty())
            return {};
        base = home + kStateHomeDefault;
    }
    return base + kFolderName;
}

bool IsMachineStateFolder(const std::string& folder)
{
    return folder == kMachineStateFolder;
}

std::vector<std::string> UsersStateFolders()
{
    std::vector<std::string> folders;
    std::set<std::string> seen;
    // Not thread-safe: called once, from the command's thread alone.
    setpwent();
    while (const passwd* entry = getpwent()) {
        if (entry->pw_uid == 0 || !entry->pw_dir || entry->pw_dir[0] != '/')
            continue;
        std::string folder = std::string(entry->pw_dir) + kStateHomeDefault + kFolderName;
        if (seen.insert(folder).second)
            folders.push_back(std::move(folder));
    }
    endpwent();
    return folders;
}

[[nodiscard]] bool MakeStateFolder(std::string* made, std::string* err)
{
    const std::string folder = StateFolder();
    if (folder.empty()) {
        *err = kNoStateFolder;
        return false;
    }
    // Each parent in turn, then the folder itself.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            *err = part + ": " + std::strerror(errno);
            return false;
        }
        if (end == std::string::npos)
            break;
    }
    // Only a folder of the user's own takes records: not one a link leads to, nor one another
    // user owns or may write in (as when sudo -E passes on another user's XDG_STATE_HOME).
    if (Descriptor checked; !OpenOwnFolder(folder, &checked, err))
        return false;
    *made = folder;
    return true;
}

[[nodiscard]] bool OpenOwnFolder(const std::string& path, Descriptor* folder, std::string* err)
{
    return OpenChecked(AT_FDCWD, path, path, folder, err);
}

[[nodiscard]] bool OpenOwnFolderAt(int parent, const std::string& name, const std::string& shown, Descriptor* folder,
                                   std::string* err)
{
    return OpenChecked(parent, name, shown, folder, err);
}
