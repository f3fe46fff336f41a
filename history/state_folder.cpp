#include "history/state_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kStateHomeDefault = "/.local/state";
constexpr const char* kFolderName = "/velflash";
constexpr mode_t kFolderMode = 0700;

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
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
    if (base.empty() || base.front() != '/') {
        const std::string home = HomeFolder();
        if (home.empty())
            return {};
        base = home + kStateHomeDefault;
    }
    return base + kFolderName;
}

std::string MakeStateFolder(std::string& error)
{
    const std::string folder = StateFolder();
    if (folder.empty()) {
        error = kNoStateFolder;
        return {};
    }
    // Each parent in turn, then the folder itself.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            error = part + ": " + std::strerror(errno);
            return {};
        }
        if (end == std::string::npos)
            break;
    }
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        error = folder + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISDIR(status.st_mode)) {
        error = folder + ": " + std::strerror(ENOTDIR);
        return {};
    }
    return folder;
}
