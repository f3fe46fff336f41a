#pragma once
// Where the administrator's policy and trusted keys are, and where a maker's package puts its keys.
#include <string>

// The environment variable that names another configuration folder, for tests and staging.
inline constexpr const char* kConfigFolderVariable = "VELFLASH_CONFIG_DIR";

// The configuration folder: VELFLASH_CONFIG_DIR when set and not empty, else the one under the
// install prefix (/etc/velflash for a package).
std::string ConfigFolder();
// The policy file and the administrator's keys in it.
std::string PolicyFile();
std::string AdministratorKeysFolder();
// The keys a maker's package installs (/usr/share/velflash/trusted-keys for a package).
std::string MakerKeysFolder();
