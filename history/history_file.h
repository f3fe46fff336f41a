#pragma once
// The history file itself: lines of text appended whole, rotated when large, read back newest
// first. C++ and POSIX only; what a line holds is history_record.h's business.
#include "sys/descriptor.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kHistoryFileName = "history.jsonl";
inline constexpr const char* kHistoryOlderSuffix = ".1";
// Past this size the file becomes history.jsonl.1 (replacing an older one) and a new one begins.
inline constexpr std::uint64_t kHistoryRotateBytes = 1024 * 1024;
// How long an append waits for another process's lock on the history before it gives up.
inline constexpr std::chrono::milliseconds kHistoryLockWait{2000};
// The longest line the reader takes; a longer one is skipped and counted. A record is well under
// a kilobyte and its file name under 4 KiB, escaped at most six times over.
inline constexpr std::size_t kMaxHistoryLineBytes = 64 * 1024;

// Appends line (which ends in a line feed) to folder's history with a single write to a file
// opened with O_APPEND, under a lock that rotation takes too, so that processes writing at once
// never mix their lines; once it returns the line is the kernel's, and a crash of the program
// cannot lose it. A write cut short is taken back. The file is opened without waiting and without
// following a symbolic link, and taken only when it is a regular file; its lock is waited for at
// most kHistoryLockWait. False with the reason in *err (the line is then not written).
// underLock, when not empty, runs after the line is written, while the lock is still held.
[[nodiscard]] bool AppendHistoryLine(const std::string& folder, const std::string& line,
                                     const std::function<void()>& underLock, std::string* err);
// Runs work under the lock of folder's history (made when missing), opened and waited for as
// AppendHistoryLine does; false with the reason in *err when the lock cannot be had, and work
// did not run.
[[nodiscard]] bool UnderHistoryLock(const std::string& folder, const std::function<void()>& work, std::string* err);

// One history file read backwards, a line at a time, in memory bounded by kMaxHistoryLineBytes
// whatever the file's size or its lines' lengths.
class HistoryLineReader {
public:
    // Opens path without waiting and without following a symbolic link; a missing file is an
    // empty one. False with the reason in *err when it exists and is not a regular file that
    // can be read.
    [[nodiscard]] bool Open(const std::string& path, std::string* err);
    // The next line towards the file's start, without its line feed, in *line; a last line
    // without one is returned too. At the start of the file *line is left empty. False with the
    // reason in *err when a read fails.
    [[nodiscard]] bool Previous(std::optional<std::string>* line, std::string* err);
    // Lines passed over because they were longer than kMaxHistoryLineBytes.
    std::uint64_t Oversized() const { return m_oversized; }
    // The opened file's identity, to tell whether two names reach one file.
    [[nodiscard]] bool SameFile(const HistoryLineReader& other) const;

private:
    [[nodiscard]] bool Fill(std::string* err);

    Descriptor m_file;
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::uint64_t m_unread = 0; // bytes before this offset are not yet in m_chunk
    std::string m_chunk;        // bytes read but not yet returned, ending where the last line began
    bool m_started = false;     // the file's last line feed has been passed
    std::uint64_t m_oversized = 0;
};

// Every line of the history and its rotated part, newest first, without line feeds; a last line
// without its line feed is returned too. Missing files are an empty history. False with the
// reason in *err when a file exists but cannot be read. For the tests and small histories: the
// lines are all held at once.
[[nodiscard]] bool ReadHistoryLines(const std::string& folder, std::vector<std::string>* newestFirst, std::string* err);
