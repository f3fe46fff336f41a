#pragma once
// The driver library in replay mode: every call is answered from a call record, in order, and
// checked against it. At the first call that is not the record's next one, that call and every
// later one is refused, and one line says which call differed and how.
#include "driver/replay_record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim {

// What a replay refuses with once the host has left the record.
inline constexpr std::int32_t kResultNotInRecord = 5;

class ReplayDriver {
public:
    // name: the record's file, for messages; complain: receives each message (one line, no
    // line feed).
    ReplayDriver(ReplayRecord record, std::string name, std::function<void(const std::string&)> complain);

    std::int32_t Open(void* block);
    std::int32_t GetNumAvailAdapters(std::uint32_t* count);
    std::int32_t AdapterGetHandle(std::int32_t index, std::int32_t* handle);
    // What the record says a second program was told; false when it does not say.
    [[nodiscard]] bool SecondProgram(std::int32_t* result, std::int32_t* handle) const
    {
        return m_record.SecondProgram(result, handle);
    }
    std::int32_t AdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size);
    std::int32_t HwRegisterSet(std::int32_t handle, void* record, std::uint32_t size);
    std::int32_t Close();

    // The host is done: says so when calls of the record were left over. Once.
    void Finish();

    [[nodiscard]] bool Diverged() const { return m_diverged; }
    std::size_t CallsMade() const { return m_next; }

private:
    // The record's next call when it is the one described (the export and the fields the host
    // sends, in the log's words); otherwise reports the difference and gives none.
    std::optional<ReplayCall> Take(const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& sent);
    std::int32_t ResultOf(const ReplayCall& call);

    ReplayRecord m_record;
    std::string m_name;
    std::function<void(const std::string&)> m_complain;
    std::size_t m_next = 0;
    bool m_diverged = false;
    bool m_finished = false;
};

} // namespace sim
