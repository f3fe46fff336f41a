#pragma once
// The report's summary, which a support desk reads first: per kept call record the update's
// outcome, its first failed call and what followed; per adapter the flash as it is now; and how
// many of VelFlash's journal entries the report holds. In English, as the rest of the report.
#include "report/call_record_summary.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ReportSummary {
public:
    // The kept record of the member named name, open as fd, of size bytes.
    void AddCallRecord(const std::string& name, int fd, std::uint64_t size);
    // A member made from the adapters: an adapter's info.json or error.txt, or the library's
    // adapters-error.txt; others are not summarized.
    void AddAdapterMember(const std::string& name, const std::vector<std::uint8_t>& bytes);
    void SetJournal(const std::string& member, std::size_t entries);
    void SetJournalUnread(const std::string& reason);

    std::string Text() const;
    nlohmann::ordered_json Json() const;

private:
    struct Record {
        std::string name;
        std::string outcome; // empty when the update never ended
        bool read = false;
        std::string unread; // why it could not be read
        CallRecordSummary summary;
    };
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
};
