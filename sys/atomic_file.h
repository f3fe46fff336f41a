#pragma once
// Output files written whole or not at all. The bytes go to a file that has no name yet (an
// O_TMPFILE file in the target's folder), which is synced and then linked into place; the
// signals that end a program are held back while the name changes, so that SIGTERM or Ctrl-C at
// any moment leaves either the old target or the complete new one, and no temporary file.
// Where the file system cannot make a file without a name, a named temporary beside the target
// takes its place and those signals are held back from its creation to its rename.
// The target is checked as ResolveOutputTarget checks it, before and again just before the
// rename. A new file gets mode 0666 less the umask; a replaced one keeps its mode (and, where
// allowed, its owner).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

// False with the reason in *err; the target is then as it was.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size,
                                       std::string* err);

// The named-temporary way on its own, for a file system without O_TMPFILE.
[[nodiscard]] bool WriteFileThroughNamedTemporary(const std::string& path, const std::uint8_t* data, std::size_t size,
                                                  std::string* err);

// Writes the new file's bytes to fd; false with the reason (without the path) in *err.
using FileWriter = std::function<bool(int fd, std::string* err)>;

// The same, with the bytes written by write as it goes, so that they need not be held in memory
// at once; a new file gets newFileMode less the umask.
[[nodiscard]] bool WriteFileAtomicallyWith(const std::string& path, mode_t newFileMode, const FileWriter& write,
                                           std::string* err);
