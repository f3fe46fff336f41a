#pragma once
// The other processes that hold a file: have it open or mapped, as /proc tells it to a user who
// may read their entries. A process of another user stays unseen unless the caller may read it.
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

struct FileHolder {
    pid_t pid = 0;
    std::string name; // the process's command name, as the kernel keeps it (at most 15 bytes)
};

// At most `most` processes other than this one that hold path, lowest process ID first; none
// when path does not exist.
[[nodiscard]] std::vector<FileHolder> OtherProcessesHolding(const std::string& path, std::size_t most);
