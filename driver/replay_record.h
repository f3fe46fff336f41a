#pragma once
// A call record as the host's --log writes it, read back for replaying: the first line names
// the format, each other line that does not begin with '#' is one call to the library.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

inline constexpr const char* kReplayFormat = "velflash-call-record";
inline constexpr const char* kReplayVersion = "1";
// A record of every call of 256 adapters listed is about 26 MB, a single update's under 1 MB.
inline constexpr std::size_t kMaxReplayRecordBytes = 64 * 1024 * 1024;
// A call line is under 300 bytes; the first line and the '#' lines may quote file names.
inline constexpr std::size_t kMaxReplayLineBytes = 64 * 1024;

// One call of a record: views into the record's text, valid as long as the record.
struct ReplayCall {
    std::size_t line = 0;    // in the file, 1-based
    std::string_view name;   // the export
    std::string_view fields; // "key=value key=value", in the record's order

    // The value of a field; empty when the call has none.
    std::string_view Field(std::string_view key) const;
    [[nodiscard]] bool Has(std::string_view key) const;
    std::vector<std::pair<std::string_view, std::string_view>> Fields() const;

private:
    [[nodiscard]] bool Find(std::string_view key, std::string_view& value) const;
};

// The record's text as it was read, and where each call stands in it: a record takes little
// more memory than its file.
class ReplayRecord {
public:
    // Reads the record at path, a regular file of at most kMaxReplayRecordBytes. False with a
    // message naming the file (and the line) when it cannot be read, is not a call record of this
    // version, or holds a line that is not a call.
    [[nodiscard]] static bool Load(const std::string& path, ReplayRecord& record, std::string& error);
    // The same from text already in memory; `name` stands for the file in messages.
    [[nodiscard]] static bool Parse(std::string text, const std::string& name, ReplayRecord& record,
                                    std::string& error);

    std::size_t Size() const { return m_calls.size(); }
    ReplayCall Call(std::size_t index) const;
    // What a second program was told when it asked for the adapter while the recorded program
    // held it, as the kit notes it in the record ("second program: VelAdapterGetHandle result=R
    // handle=H"); false when the record holds no such note.
    [[nodiscard]] bool SecondProgram(std::int32_t* result, std::int32_t* handle) const;

private:
    struct Entry {
        std::uint32_t line;
        std::uint32_t offset; // of the line in m_text
    };
    std::string m_text;
    std::vector<Entry> m_calls;
};

} // namespace sim
