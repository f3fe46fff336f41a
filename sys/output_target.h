#pragma once
// Where an output file's bytes may go. Outputs are written as cp writes them: a target that
// does not exist becomes a new file in an existing folder; an existing regular file, or the
// regular file a symbolic link leads to, is written and keeps its mode. A target that is a
// folder, FIFO, socket or device, a dangling symbolic link, a file the user may not write, or a
// file in a missing folder is refused and left as it is. A symbolic link is followed only where
// the kernel's protected-symlinks rule would follow it: not in a sticky world-writable folder
// when the link belongs to neither the caller nor the folder's owner, so that another user's
// link there cannot redirect the output.
#include "sys/descriptor.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

struct OutputTarget {
    std::string file; // the path, or the file its symbolic links lead to
    bool exists = false;
    struct stat status {}; // file's, when it exists
};

// For a file that is replaced whole: the folder must also let a new file be made beside it.
// False with the reason in *err (the path shown terminal-safe).
[[nodiscard]] bool ResolveOutputTarget(const std::string& path, OutputTarget& target, std::string* err);
// The same check, when only the verdict is needed.
[[nodiscard]] bool CheckOutputTarget(const std::string& path, std::string* err);

// What a log must leave alone: the other files its command names (an image, an output), and a
// file that holds something other than an earlier log of its kind.
struct LogGuard {
    std::vector<std::string> others;
    std::string_view ownStart; // an existing log begins with these bytes
};

// Why a log that could be written was refused.
enum class LogClash {
    None,
    OtherFile,      // it is one of guard.others (the same file, after following links)
    ForeignContents // a non-empty file that does not begin with guard.ownStart, or cannot be read
};

// Why a log could not be opened: a clash with a file the guard protects (clashingWith names the
// other file), or, with clash None, the reason.
struct LogOutputError {
    LogClash clash = LogClash::None;
    std::string clashingWith;
    std::string reason;
};

// A log written as it goes: created or emptied in place, opened without waiting, so that a FIFO
// cannot block, and taken only when it is a regular file or the null device. A regular file is
// checked against the guard on the opened file before it is emptied; a refused one is left as it
// was. False with why in *err.
[[nodiscard]] bool OpenLogOutput(const std::string& path, const LogGuard& guard, Descriptor* file, LogOutputError* err);
// True when both paths name one existing regular file, after following their links.
[[nodiscard]] bool SameRegularFile(const std::string& a, const std::string& b);
