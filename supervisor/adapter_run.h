#pragma once
// One adapter's part in update --all: its child process, what the child's events said, and what
// the parent saw of it besides; and the adapter's result word and its entry in the JSON summary.
#include "supervisor/child_process.h"
#include "supervisor/event_json.h"
#include "supervisor/line_splitter.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// The longest line the parent takes from a child's stream; a longer one is cut there and counted
// as a protocol error of that child.
inline constexpr std::size_t kMaxChildLine = 64 * 1024;
// Under --json, the last lines of a child's standard error that its summary entry keeps, and the
// bytes kept of each.
inline constexpr std::size_t kKeptErrorLines = 16;
inline constexpr std::size_t kKeptErrorLineBytes = 1024;
// The protocol errors of a child that are told and kept; more are only counted.
inline constexpr std::size_t kKeptProtocolErrors = 8;

struct AdapterRun {
    std::uint32_t index = 0;
    ChildProcess process;
    LineSplitter lines[ChildProcess::kStreamCount] = {LineSplitter(kMaxChildLine), LineSplitter(kMaxChildLine),
                                                      LineSplitter(kMaxChildLine)};
    bool started = false;
    std::string startError; // why it could not be started
    bool began = false;     // an event of the update itself came: the child had its Cancel in place
    bool committed = false;
    std::optional<ParsedEvent> result;
    std::deque<std::string> errorLines; // the last lines of its standard error
    std::size_t errorLinesDropped = 0;
    std::vector<std::string> protocolErrors; // in English
    std::size_t protocolErrorCount = 0;
};

// The "Result" column: updated, up to date, declined, busy, cancelled, failed: ..., and so on.
std::string ResultWord(const AdapterRun& run);
// True when the adapter ends with the new image current (or already held it, or a dry run would
// go ahead), as its own result says, and nothing in its stream was amiss.
[[nodiscard]] bool HoldsNewImage(const AdapterRun& run);
// The adapter's entry in the summary event.
nlohmann::ordered_json SummaryEntry(const AdapterRun& run);
