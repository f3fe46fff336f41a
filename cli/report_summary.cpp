/*
 * Collects what a report archive holds and renders it either as text for a person or as ordered
 * JSON with the same sections. The archive's contents are its kept call records, each adapter's
 * info and error members, the library's error, and the journal's entry count. The Add and Set
 * methods only store. Text and Json read that stored state and change nothing, so they can be
 * called in either order and more than once. Records keep the order in which AddCallRecord was
 * called, and that order is what the text's "oldest first" heading shows.
 */
#include "cli/report_summary.h"

#include "sys/file_io.h"

#include "console/cli_support.h"
#include "history/kept_records.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kAdapterPrefix = "adapter-";
constexpr const char* kInfoMember = "/info.json";
constexpr const char* kErrorMember = "/error.txt";
constexpr const char* kLibraryErrorMember = "adapters-error.txt";
constexpr const char* kNotEnded = "not ended";
constexpr int kOffsetDigits = 5;

std::string Trimmed(std::string text)
{
    // Only trailing newlines and spaces are removed; leading whitespace stays.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "adapter-3/info.json" gives 3 and "/info.json"; false for any other name.
[[nodiscard]] bool AdapterMember(const std::string& name, std::uint32_t* index, std::string* rest)
{
    if (name.rfind(kAdapterPrefix, 0) != 0)
        return false;
    const std::size_t slash = name.find('/');
    // For "adapter-3/info.json", the slash is at 9, so digits is "3" and rest is "/info.json". At
    // most 9 digits keeps stoul below the uint32 limit.
    const std::string digits = name.substr(std::strlen(kAdapterPrefix), slash - std::strlen(kAdapterPrefix));
    if (slash == std::string::npos || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
        || digits.size() > 9)
        return false;
    *index = static_cast<std::uint32_t>(std::stoul(digits));
    *rest = name.substr(slash);
    return true;
}

std::string Offset(const Json& offset)
{
    // An offset that is missing, negative or not an integer shows as "?".
    return offset.is_number_unsigned() ? Hex(offset.get<std::uint32_t>(), kOffsetDigits) : "?";
}

// The version of the image at the current offset.
std::string CurrentVersion(const Json& info)
{
    // Returns the version of the slot whose offset equals "current". It returns an empty string
    // when no slot matches or the version is not a string.
    if (info.contains("slots"))
        for (const Json& slot : info["slots"])
            if (slot.value("offset", Json()) == info["current"] && slot["version"].is_string())
                return slot["version"];
    return {};
}

std::string FlashLine(std::uint32_t index, const Json& info, const std::string& error)
{
    std::string line = "  adapter " + std::to_string(index) + ": ";
    // Null info means the info member was absent or did not parse.
    if (info.is_null())
        return line + "not read: " + (error.empty() ? "unknown" : error);
    if (!info.contains("current") || info["current"].is_null())
        line += "no current image found";
    else
        line += "runs " + CurrentVersion(info) + " (the image at " + Offset(info["current"]) + ")";
    std::string images;
    if (info.contains("slots"))
        for (const Json& slot : info["slots"])
            if (slot.value("image", false))
                images += (images.empty() ? "" : ", ") + Offset(slot["offset"]) + " "
                          + slot.value("version", std::string("?"));
    line += "; images: " + (images.empty() ? std::string("none") : images);
    if (info.contains("loader") && info["loader"].value("found", false))
        line += "; loader " + info["loader"].value("version", std::string("?"));
    return line;
}

Json FlashJson(std::uint32_t index, const Json& info, const std::string& error)
{
    // Mirrors FlashLine: an unread adapter gets read false and its error, and missing fields
    // become null.
    Json flash = {{"adapter", index}};
    if (info.is_null()) {
        flash["read"] = false;
        flash["error"] = error;
        return flash;
    }
    flash["read"] = true;
    flash["current"] = info.value("current", Json());
    const std::string version = CurrentVersion(info);
    flash["version"] = version.empty() ? Json() : Json(version);
    Json images = Json::array();
    if (info.contains("slots"))
        for (const Json& slot : info["slots"])
            if (slot.value("image", false))
                images.push_back({{"offset", slot["offset"]}, {"version", slot["version"]}});
    flash["images"] = images;
    flash["loader"] = info.contains("loader") ? info["loader"].value("version", Json()) : Json();
    return flash;
}

std::string FailedCallText(const FailedCall& call)
{
    // For example, number 12, call "write", request "0x10", no address and result "-5" give "12,
    // write request 0x10, result -5".
    std::string text = std::to_string(call.number) + ", " + call.call;
    if (!call.request.empty())
        text += (call.registerCall ? " register " : " request ") + call.request;
    if (!call.address.empty())
        text += " at address " + call.address;
    return text + ", result " + call.result;
}

std::string AfterText(const CallRecordSummary& summary)
{
    const std::string later = std::to_string(summary.laterCalls);
    switch (summary.After()) {
    case AfterFailure::Nothing:
        return "no call to the adapter followed";
    case AfterFailure::AdapterStopped:
        return "every later call failed (" + later + " calls): the adapter stopped answering";
    case AfterFailure::IsolatedRefusal:
        return std::to_string(summary.laterFailed) + " of " + later
               + " later calls failed: the adapter went on answering (isolated refusals)";
    }
    return {};
}

} // namespace

void ReportSummary::AddCallRecord(const std::string& name, int fd, std::uint64_t size)
{
    Record record;
    record.name = name;
    // A record of another name is summarised all the same, without an outcome.
    KeptRecordName parsed;
    // The outcome taken from the file name wins; the summary's own outcome is used only when the
    // name does not parse.
    if (std::string other; ParseKeptRecordName(BaseName(name), &parsed, &other))
        record.outcome = parsed.outcome;
    std::string text(size, '\0');
    std::size_t got = 0;
    int readErrno = 0;
    // A short read counts as unread too. The reason is the errno text when there is one, or "it
    // ended early" otherwise.
    if (!ReadAt(fd, 0, text.data(), text.size(), &got, &readErrno) || got != text.size())
        record.unread = readErrno != 0 ? std::strerror(readErrno) : "it ended early";
    // Only a complete text is summarised, and SummarizeCallRecord may itself set the reason it
    // could not read it.
    if (record.unread.empty())
        record.read = SummarizeCallRecord(text, &record.summary, &record.unread);
    if (record.outcome.empty() && record.read)
        record.outcome = record.summary.outcome;
    m_records.push_back(std::move(record));
}

void ReportSummary::AddAdapterMember(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const std::string text(bytes.begin(), bytes.end());
    if (name == kLibraryErrorMember) {
        m_libraryError = Trimmed(text);
        return;
    }
    std::uint32_t index = 0;
    std::string rest;
    if (!AdapterMember(name, &index, &rest))
        return;
    // The entry is created even for a member that is neither info nor error. So "adapter-2/other"
    // alone still gives adapter 2 a line that says "not read: unknown".
    Adapter& adapter = m_adapters[index];
    if (rest == kInfoMember)
        adapter.info = Json::parse(text, nullptr, false);
    else if (rest == kErrorMember)
        adapter.error = Trimmed(text);
    // Discarded becomes null so both outputs report the adapter as not read.
    if (adapter.info.is_discarded())
        adapter.info = nullptr;
}

void ReportSummary::SetJournal(const std::string& member, std::size_t entries)
{
    m_journalMember = member;
    m_journalEntries = entries;
}

void ReportSummary::SetJournalUnread(const std::string& reason)
{
    m_journalUnread = reason;
}

std::string ReportSummary::Text() const
{
    std::string text = "VelFlash report summary\n\nKept call records, oldest first:\n";
    if (m_records.empty())
        text += "  none\n";
    for (const Record& record : m_records) {
        text += "  " + record.name + ": " + (record.outcome.empty() ? kNotEnded : record.outcome);
        if (!record.read) {
            text += "; not read: " + record.unread + "\n";
            continue;
        }
        const CallRecordSummary& summary = record.summary;
        // A record with no failed call takes one line; otherwise the failed call and what followed
        // get two indented lines.
        if (!summary.firstFailed) {
            text += "; " + std::to_string(summary.calls) + " calls, none failed\n";
            continue;
        }
        text += "; " + std::to_string(summary.calls) + " calls\n";
        text += "    first failed call: " + FailedCallText(*summary.firstFailed) + "\n";
        text += "    after it: " + AfterText(summary) + "\n";
    }
    text += "\nFlash now:\n";
    if (!m_libraryError.empty())
        text += "  no adapter read: " + m_libraryError + "\n";
    else if (m_adapters.empty())
        text += "  no adapter\n";
    for (const auto& [index, adapter] : m_adapters)
        text += FlashLine(index, adapter.info, adapter.error) + "\n";
    text += "\nJournal: ";
    // An unread reason takes the place of the entry count.
    if (!m_journalUnread.empty())
        text += "not read: " + m_journalUnread + "\n";
    else
        text += std::to_string(m_journalEntries) + " entries of VelFlash from the last 30 days, in " + m_journalMember
                + "\n";
    return text;
}

nlohmann::ordered_json ReportSummary::Json() const
{
    ::Json records = ::Json::array();
    for (const Record& record : m_records) {
        ::Json entry = {{"record", record.name},
                        {"outcome", record.outcome.empty() ? ::Json() : ::Json(record.outcome)},
                        {"read", record.read}};
        if (!record.read) {
            entry["error"] = record.unread;
            records.push_back(entry);
            continue;
        }
        const CallRecordSummary& summary = record.summary;
        entry["calls"] = summary.calls;
        if (summary.firstFailed) {
            const FailedCall& call = *summary.firstFailed;
            entry["firstFailed"] = {
                {"number", call.number},
                {"call", call.call},
                {"request", call.request.empty() || call.registerCall ? ::Json() : ::Json(call.request)},
                {"register", call.registerCall ? ::Json(call.request) : ::Json()},
                {"address", call.address.empty() ? ::Json() : ::Json(call.address)},
                {"result", call.result}};
            entry["after"] = AfterFailureName(summary.After());
            entry["laterCalls"] = summary.laterCalls;
            entry["laterFailed"] = summary.laterFailed;
        } else {
            // Without a failure, "after", "laterCalls" and "laterFailed" are left out.
            entry["firstFailed"] = nullptr;
        }
        records.push_back(entry);
    }
    ::Json flash = ::Json::array();
    for (const auto& [index, adapter] : m_adapters)
        flash.push_back(FlashJson(index, adapter.info, adapter.error));
    ::Json out = {{"records", records}, {"flash", flash}};
    out["adaptersError"] = m_libraryError.empty() ? ::Json() : ::Json(m_libraryError);
    // The journal holds either member and entries, or the error alone.
    out["journal"] = m_journalUnread.empty() ? ::Json({{"member", m_journalMember}, {"entries", m_journalEntries}})
                                             : ::Json({{"error", m_journalUnread}});
    return out;
}
