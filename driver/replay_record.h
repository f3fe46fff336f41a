#pragma once
// A call record as the host's --log writes it, read back for replaying: the first line names
// the format, each other line that does not begin with '#' is one call to the library.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

inline constexpr const char* kReplayFormat = "velflash-call-record";
inline constexpr const char* kReplayVersion = "1";

struct ReplayCall {
    std::size_t line = 0;                                    // in the file, 1-based
    std::string name;                                        // the export
    std::vector<std::pair<std::string, std::string>> fields; // key=value, in order

    // The value of a field; empty when the call has none.
    std::string Field(const std::string& key) const;
    bool Has(const std::string& key) const;
};

struct ReplayRecord {
    std::vector<ReplayCall> calls;

    // Reads the record at path. False with a message naming the file and line when it cannot be
    // read, is not a call record of this version, or holds a line that is not a call.
    static bool Load(const std::string& path, ReplayRecord& record, std::string& error);
    // The same from text already in memory; `name` stands for the file in messages.
    static bool Parse(const std::string& text, const std::string& name, ReplayRecord& record, std::string& error);
};

} // namespace sim
