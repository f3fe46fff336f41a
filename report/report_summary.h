#pragma once
// The report's summary, which a support desk reads first: one block per update (from the history
// and the kept call records) that explains it alone; per kept call record the update's outcome,
// its first failed call and what followed; per adapter the flash as it is now; the install policy
// and trusted keys; and how many of VelFlash's journal entries the report holds. In English, as
// the rest of the report.
#include "report/update_block.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class ReportSummary {
public:
    // The kept record of the member named name, open as fd, of size bytes.
    void AddCallRecord(const std::string& name, int fd, std::uint64_t size);
    // A history file of the bundle, open as fd, of size bytes: the rotated part first. Only the
    // newest kMaxUpdateBlocks updates get a block of their own.
    void AddHistory(int fd, std::uint64_t size);
    // What each block says of the driver and kernel: the running kernel, and the SHA-256 of the
    // driver library file at a path as it is now (empty when unreadable).
    void SetEnvironment(std::string kernel, std::function<std::string(const std::string&)> driverSha256);
    // The install policy and the trusted keys, as the bundle holds them.
    void SetPolicy(nlohmann::ordered_json policy) { m_policy = std::move(policy); }
    // A member made from the adapters: an adapter's info.json or error.txt, or the library's
    // adapters-error.txt; others are not summarized.
    void AddAdapterMember(const std::string& name, const std::vector<std::uint8_t>& bytes);
    void SetJournal(const std::string& member, std::size_t entries);
    void SetJournalUnread(const std::string& reason);

    std::string Text() const;
    nlohmann::ordered_json Json() const;
    // The blocks alone, oldest first, as Json() gives them under "updates".
    nlohmann::ordered_json Updates() const;

    static constexpr std::size_t kMaxUpdateBlocks = 20;

private:
    using Record = KeptRecordFacts;
    nlohmann::ordered_json RecordJson(const Record& record) const;
    struct Adapter {
        nlohmann::ordered_json info; // null when the adapter gave none
        std::string error;
    };
    std::vector<Record> m_records;
    std::map<std::uint32_t, Adapter> m_adapters;
    std::string m_libraryError;
    std::string m_journalMember;
    std::size_t m_journalEntries = 0;
    std::string m_journalUnread;
    std::deque<nlohmann::ordered_json> m_history; // the newest lines, oldest first
    std::size_t m_historyLines = 0;
    std::set<std::string> m_historyRecords; // every line's kept record, by file name
    std::string m_kernel;
    std::function<std::string(const std::string&)> m_driverSha256;
    nlohmann::ordered_json m_policy;
};
