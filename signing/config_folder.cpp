#include "signing/config_folder.h"

#include <cstdlib>

std::string ConfigFolder()
{
    const char* named = std::getenv(kConfigFolderVariable);
    std::string folder = named && *named ? std::string(named) : std::string(VELFLASH_CONFIG_FOLDER);
    // The files are named inside it: "conf/" gives "conf/velflash.conf", not "conf//velflash.conf".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string PolicyFile()
{
    return ConfigFolder() + "/velflash.conf";
}

std::string AdministratorKeysFolder()
{
    return ConfigFolder() + "/trusted-keys";
}

std::string MakerKeysFolder()
{
    return VELFLASH_MAKER_KEYS_FOLDER;
}
