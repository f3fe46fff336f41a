#pragma once
// Where the administrator's policy and trusted keys are, and where a maker's package puts its keys.
// VELFLASH_CONFIG_DIR names another configuration folder for tests and staging; where the system
// has a policy or trusted keys of its own, that folder can only add refusals: its policy applies
// on top of the system's and its keys are not trusted, so that setting a variable is no way
// around the administrator's rules.
#include <string>
#include <vector>

// The environment variable that names another configuration folder, for tests and staging.
inline constexpr const char* kConfigFolderVariable = "VELFLASH_CONFIG_DIR";

// The system's configuration folder, under the install prefix (/etc/velflash for a package).
std::string SystemConfigFolder();
// The configuration folder: VELFLASH_CONFIG_DIR when set and not empty, else the system's.
std::string ConfigFolder();
// VELFLASH_CONFIG_DIR names a folder other than the system's while the system has a policy file
// (in any form) or a trusted key: the named folder then only adds its policy.
[[nodiscard]] bool ConfigFolderOnlyAdds();
// The policy file whose rules hold: the system's when ConfigFolderOnlyAdds, else the
// configuration folder's.
std::string PolicyFile();
// The policy applied on top of PolicyFile's: the named folder's when ConfigFolderOnlyAdds, else empty.
std::string AddedPolicyFile();
// The administrator's keys: the system's folder when ConfigFolderOnlyAdds, else the
// configuration folder's.
std::string AdministratorKeysFolder();
// The keys a maker's package installs (/usr/share/velflash/trusted-keys for a package).
std::string MakerKeysFolder();
