/*
 * Works out where the policy and trusted keys are, from the VELFLASH_CONFIG_DIR variable and the
 * folders built in. ConfigFolderOnlyAdds checks the environment and the file system again on every
 * call. It decides whether the named folder replaces the system's or only adds a policy.
 * PolicyFile, AddedPolicyFile and AdministratorKeysFolder each call it, so each answer follows the
 * state at the moment of its own call.
 */
#include "signing/config_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* kPolicyName = "/velflash.conf";
constexpr const char* kKeysName = "/trusted-keys";
constexpr std::string_view kKeySuffix = ".pub";

// The files are named inside a folder: "conf/" gives "conf/velflash.conf", not "conf//velflash.conf".
std::string WithoutTrailingSlashes(std::string folder)
{
    // The size check keeps "/" itself rather than emptying it.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string NamedFolder()
{
    const char* named = std::getenv(kConfigFolderVariable);
    return named && *named ? WithoutTrailingSlashes(named) : std::string();
}

// A folder that holds a key file, or that is there and cannot be read (which may hide one).
[[nodiscard]] bool HoldsKeys(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    // Only a folder that is not there counts as holding no keys; any other failure, such as no
    // permission, counts as holding some.
    if (!dir)
        return errno != ENOENT;
    bool found = false;
    while (const dirent* entry = readdir(dir))
        found = found || std::string_view(entry->d_name).ends_with(kKeySuffix);
    closedir(dir);
    return found;
}

[[nodiscard]] bool SystemHasPolicyOrKeys()
{
    struct stat policy {};
    const std::string system = SystemConfigFolder();
    // lstat does not follow links, so a policy file in any form, even a link to nothing, counts as
    // present.
    return lstat((system + kPolicyName).c_str(), &policy) == 0 || HoldsKeys(system + kKeysName)
           || HoldsKeys(MakerKeysFolder());
}

} // namespace

std::string SystemConfigFolder()
{
    return WithoutTrailingSlashes(VELFLASH_CONFIG_FOLDER);
}

std::string ConfigFolder()
{
    const std::string named = NamedFolder();
    return named.empty() ? SystemConfigFolder() : named;
}

[[nodiscard]] bool ConfigFolderOnlyAdds()
{
    const std::string named = NamedFolder();
    return !named.empty() && named != SystemConfigFolder() && SystemHasPolicyOrKeys();
}

std::string PolicyFile()
{
    return (ConfigFolderOnlyAdds() ? SystemConfigFolder() : ConfigFolder()) + kPolicyName;
}

std::string AddedPolicyFile()
{
    return ConfigFolderOnlyAdds() ? ConfigFolder() + kPolicyName : std::string();
}

std::string AdministratorKeysFolder()
{
    return (ConfigFolderOnlyAdds() ? SystemConfigFolder() : ConfigFolder()) + kKeysName;
}

std::string MakerKeysFolder()
{
    return VELFLASH_MAKER_KEYS_FOLDER;
}
