#pragma once
// The history file itself: lines of text appended whole, rotated when large, read back newest
// first. C++ and POSIX only; what a line holds is history_record.h's business.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr const char* kHistoryFileName = "history.jsonl";
inline constexpr const char* kHistoryOlderSuffix = ".1";
// Past this size the file becomes history.jsonl.1 (replacing an older one) and a new one begins.
inline constexpr std::uint64_t kHistoryRotateBytes = 1024 * 1024;

// Appends line (which ends in a line feed) to folder's history with a single write to a file
// opened with O_APPEND, under a lock that rotation takes too, so that processes writing at once
// never mix their lines; once it returns the line is the kernel's, and a crash of the program
// cannot lose it. A write cut short is taken back. False with the reason in error.
// underLock, when given, runs after the line is written, while the lock is still held.
bool AppendHistoryLine(const std::string& folder, const std::string& line, std::string& error,
                       const std::function<void()>& underLock = {});
// Runs work under the lock of folder's history (made when missing); false with the reason in
// error when the lock cannot be had, and work did not run.
bool UnderHistoryLock(const std::string& folder, const std::function<void()>& work, std::string& error);

// Every line of the history and its rotated part, newest first, without line feeds; a last line
// without its line feed is returned too. Missing files are an empty history. False with the
// reason in error when a file exists but cannot be read.
bool ReadHistoryLines(const std::string& folder, std::vector<std::string>& newestFirst, std::string& error);
