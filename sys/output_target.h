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

struct OutputTarget {
    std::string file; // the path, or the file its symbolic links lead to
    bool exists = false;
    struct stat status {}; // file's, when it exists
};

// For a file that is replaced whole: the folder must also let a new file be made beside it.
// False with the reason in error (the path shown terminal-safe).
bool ResolveOutputTarget(const std::string& path, OutputTarget& target, std::string& error);
// The same check, when only the verdict is needed.
bool CheckOutputTarget(const std::string& path, std::string& error);

// A log written as it goes: created or emptied in place, opened without waiting, so that a FIFO
// cannot block, and taken only when it is a regular file or the null device.
Descriptor OpenLogOutput(const std::string& path, std::string& error);
