#pragma once
// The folder that holds a user's record of updates: $XDG_STATE_HOME/velflash/, or
// ~/.local/state/velflash/ when that variable is unset or not an absolute path.
#include <string>

// Why there is no state folder: neither the variable nor a home folder gives one.
inline constexpr const char* kNoStateFolder = "no home folder is known";

// Empty when neither the variable nor a home folder gives one.
std::string StateFolder();
// The folder, made with its missing parents (for the user alone) when needed; empty with the
// reason in error when it cannot be made.
std::string MakeStateFolder(std::string& error);
