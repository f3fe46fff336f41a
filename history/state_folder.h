#pragma once
// The folder that holds a user's record of updates: $XDG_STATE_HOME/velflash/, or
// ~/.local/state/velflash/ when that variable is unset or not an absolute path. For root without
// that variable, the machine's folder /var/lib/velflash/, which every root run shares.
#include "sys/descriptor.h"

#include <string>
#include <vector>

// Why there is no state folder: neither the variable nor a home folder gives one.
inline constexpr const char* kNoStateFolder = "no home folder is known";

// Empty when neither the variable nor a home folder gives one.
std::string StateFolder();
// Whether folder is the machine's, which root's runs share.
bool IsMachineStateFolder(const std::string& folder);
// The state folders the machine's other users' own runs keep their records in, where the user
// database gives each a home: at the default place under it (a state home a user names in the
// environment of a session is not known here). Each once, in the database's order.
std::vector<std::string> UsersStateFolders();
// The folder, made with its missing parents (for the user alone) when needed, in *made; false
// with the reason in *err when it cannot be made or is not fit for records (see OpenOwnFolder).
[[nodiscard]] bool MakeStateFolder(std::string* made, std::string* err);

// Opens path as a folder fit to keep the user's records in, the way a login's strict modes judge
// one: a folder reached without following a symbolic link at its last step, owned by the user
// the program runs as, and writable by no group or other user. False with the reason in *err
// (naming path) when it is not one: nothing may then be written or removed there.
[[nodiscard]] bool OpenOwnFolder(const std::string& path, Descriptor* folder, std::string* err);
// The same for name inside the folder open as parent; shown names it in the reason.
[[nodiscard]] bool OpenOwnFolderAt(int parent, const std::string& name, const std::string& shown, Descriptor* folder,
                                   std::string* err);
