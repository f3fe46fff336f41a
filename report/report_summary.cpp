/*
 * ReportSummary collects what a support report holds through its Add and Set methods, then renders
 * one summary as text and as JSON. The inputs are kept call records, history lines, adapter flash
 * info, the journal excerpt and the policy facts. Updates pairs each kept history line with the
 * call record it names and adds each record that no line names as an update of its own, ordered by
 * time. Text and Json each rebuild Updates, so they show whatever was added before they are
 * called.
 */
#include "report/report_summary.h"

#include "history/history_record.h"

#include "sys/file_io.h"

#include "history/kept_records.h"
#include "terminal/cli_support.h"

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

// Strips trailing newlines and spaces only; leading whitespace stays.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// "a/b/c" gives "c"; a name without a slash is returned whole.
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
    // For "adapter-3/info.json" the slash is at 9 and the prefix takes 8 characters, so digits is
    // substr(8, 1), that is "3"; a name with no slash is refused just below.
    const std::string digits = name.substr(std::strlen(kAdapterPrefix), slash - std::strlen(kAdapterPrefix));
    // The limit of nine digits keeps the number within std::uint32_t, so stoul cannot throw out of
    // range.
    if (slash == std::string::npos || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
        || digits.size() > 9)
        return false;
    *index = static_cast<std::uint32_t>(std::stoul(digits));
    *rest = name.substr(slash);
    return true;
}

std::string Offset(const Json& offset)
{
    // Only an unsigned JSON number is shown in hex; anything else, null included, shows as "?".
    return offset.is_number_unsigned() ? Hex(offset.get<std::uint32_t>(), kOffsetDigits) : "?";
}

// The version of the image at the current offset.
std::string CurrentVersion(const Json& info)
{
    // Picks the slot whose offset equals info's current value and has a string version; empty
    // otherwise.
    if (info.contains("slots"))
        for (const Json& slot : info["slots"])
            if (slot.value("offset", Json()) == info["current"] && slot["version"].is_string())
                return slot["version"];
    return {};
}

std::string FlashLine(std::uint32_t index, const Json& info, const std::string& error)
{
    std::string line = "  adapter " + std::to_string(index) + ": ";
    // info is null when the adapter's info.json was absent or did not parse; the error member's
    // text then stands as the reason.
    if (info.is_null())
        return line + "not read: " + (error.empty() ? "unknown" : error);
    if (!info.contains("current") || info["current"].is_null())
        line += "no current image found";
    else
        line += "runs " + CurrentVersion(info) + " (the image at " + Offset(info["current"]) + ")";
    std::string images;
    // Lists only the slots whose image flag is true, each as its offset and version.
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
    Json flash = {{"adapter", index}};
    // JSON form of FlashLine: read false with the error, or the current offset, its version, the
    // images and the loader version.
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
    // Unlike the text line, this does not check loader.found, so a loader version appears even
    // when none was found.
    flash["loader"] = info.contains("loader") ? info["loader"].value("version", Json()) : Json();
    return flash;
}

std::string Quoted(const Json& value)
{
    // A non-string, null included, shows as none.
    return value.is_string() ? "\"" + value.get<std::string>() + "\"" : "none";
}

// The policy files and trusted keys as SetPolicy was given them.
std::string PolicyText(const Json& policy)
{
    std::string text = "Install policy:\n";
    // Policy facts that are not an object, as when none were set, give "not read".
    if (!policy.is_object())
        return text + "  not read\n";
    for (const Json& file : policy.value("files", Json::array())) {
        text += "  " + file.value("file", std::string("?")) + ": ";
        // A string member means the file was read; a string error means reading failed; neither
        // means the file was not there.
        if (file["member"].is_string())
            text += "in " + file["member"].get<std::string>() + "\n";
        else
            text += file["error"].is_string() ? "not read: " + file["error"].get<std::string>() + "\n" : "none\n";
    }
    text += "Trusted keys:\n";
    const Json keys = policy.value("trustedKeys", Json::array());
    if (keys.empty())
        text += "  none\n";
    for (const Json& key : keys)
        text += "  " + key.value("keyId", std::string("?")) + " " + Quoted(key["comment"]) + " in "
                + key.value("file", std::string("?")) + "\n";
    // Lines of passedOver, then conflicts, follow the keys, each labelled by its list.
    for (const char* list : {"passedOver", "conflicts"})
        for (const Json& line : policy.value(list, Json::array()))
            text += "  " + std::string(list == std::string("conflicts") ? "conflict: " : "passed over: ")
                    + (line.is_string() ? line.get<std::string>() : "?") + "\n";
    return text;
}

} // namespace

void ReportSummary::AddCallRecord(const std::string& name, int fd, std::uint64_t size)
{
    Record record;
    record.member = name;
    // A record of another name is summarised all the same, without an outcome.
    KeptRecordName parsed;
    // The outcome comes from the record's file name when that name parses as a kept record's name.
    if (std::string other; ParseKeptRecordName(BaseName(name), &parsed, &other))
        record.outcome = parsed.outcome;
    std::string text(size, '\0');
    std::size_t got = 0;
    int readErrno = 0;
    // A failed or short read leaves the record unread: the reason is strerror when errno was set,
    // otherwise "it ended early".
    if (!ReadAt(fd, 0, text.data(), text.size(), &got, &readErrno) || got != text.size())
        record.unread = readErrno != 0 ? std::strerror(readErrno) : "it ended early";
    if (record.unread.empty())
        record.read = SummarizeCallRecord(text, &record.summary, &record.unread);
    // The outcome from the name takes precedence; the record's own result line is used only when
    // the name gave none.
    if (record.outcome.empty() && record.read)
        record.outcome = record.summary.outcome;
    m_records.push_back(std::move(record));
}

void ReportSummary::AddHistory(int fd, std::uint64_t size)
{
    std::string text(size, '\0');
    std::size_t got = 0;
    int readErrno = 0;
    // A history that cannot be read whole adds nothing.
    if (!ReadAt(fd, 0, text.data(), text.size(), &got, &readErrno) || got != text.size())
        return;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        ::Json parsed;
        std::string damage;
        const bool isRecord = ParseHistoryLine(text.substr(at, end - at), &parsed, &damage);
        // Moving past the newline also moves past the end after the last line, which ends the
        // loop.
        at = end + 1;
        // Damaged and non-object lines are skipped and not counted.
        if (!isRecord || !parsed.is_object())
            continue;
        ++m_historyLines;
        // Names are recorded for every parsed line, including lines later dropped from m_history,
        // so a record named only by a dropped line is not shown as an update of its own either.
        if (const ::Json named = parsed.value("callRecord", ::Json()); named.is_string())
            m_historyRecords.insert(BaseName(named));
        m_history.push_back(std::move(parsed));
        // m_history keeps only the newest kMaxUpdateBlocks lines, while m_historyLines counts
        // every parsed line.
        if (m_history.size() > kMaxUpdateBlocks)
            m_history.pop_front();
    }
}

void ReportSummary::SetEnvironment(std::string kernel, std::function<std::string(const std::string&)> driverSha256)
{
    m_kernel = std::move(kernel);
    m_driverSha256 = std::move(driverSha256);
}

nlohmann::ordered_json ReportSummary::Updates() const
{
    std::vector<::Json> blocks;
    UpdateBlockSources sources{nullptr, nullptr, m_kernel, m_driverSha256};
    for (const ::Json& line : m_history) {
        sources.line = &line;
        sources.record = nullptr;
        const ::Json named = line.value("callRecord", ::Json());
        // When several kept records share this base name, the last one in m_records is paired.
        if (named.is_string())
            for (const Record& record : m_records)
                if (BaseName(record.member) == BaseName(named))
                    sources.record = &record;
        blocks.push_back(UpdateBlockJson(sources));
    }
    // A kept record that no history line names (its program ended before it wrote one) is an
    // update of its own.
    sources.line = nullptr;
    for (const Record& record : m_records) {
        if (m_historyRecords.contains(BaseName(record.member)))
            continue;
        sources.record = &record;
        blocks.push_back(UpdateBlockJson(sources));
    }
    // A block without a string time sorts first, under the empty string; stable_sort keeps history
    // order among equal times.
    const auto time = [](const ::Json& block) {
        return block["time"].is_string() ? block["time"].get<std::string>() : "";
    };
    std::stable_sort(blocks.begin(), blocks.end(), [&](const ::Json& a, const ::Json& b) { return time(a) < time(b); });
    return ::Json(blocks);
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
    // operator[] creates the adapter's entry on first sight, so an adapter with only error.txt
    // still gets a line.
    Adapter& adapter = m_adapters[index];
    // Parsing without exceptions gives a discarded value on bad JSON, which is turned into null
    // below.
    if (rest == kInfoMember)
        adapter.info = Json::parse(text, nullptr, false);
    else if (rest == kErrorMember)
        adapter.error = Trimmed(text);
    // Null makes FlashLine and FlashJson treat the adapter as not read.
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

nlohmann::ordered_json ReportSummary::RecordJson(const Record& record) const
{
    ::Json entry = {{"record", record.member},
                    {"outcome", record.outcome.empty() ? ::Json() : ::Json(record.outcome)},
                    {"read", record.read}};
    // An unread record carries only its error.
    if (!record.read) {
        entry["error"] = record.unread;
        return entry;
    }
    const CallRecordSummary& summary = record.summary;
    entry["calls"] = summary.calls;
    // A record with no failed call gets firstFailed null and no after fields.
    if (!summary.firstFailed) {
        entry["firstFailed"] = nullptr;
        return entry;
    }
    entry["firstFailed"] = FirstFailedJson(*summary.firstFailed);
    entry["after"] = AfterFailureName(summary.After());
    entry["laterCalls"] = summary.laterCalls;
    entry["laterFailed"] = summary.laterFailed;
    return entry;
}

std::string ReportSummary::Text() const
{
    const ::Json updates = Updates();
    // The count is of the blocks shown, which can exceed kMaxUpdateBlocks when unnamed records add
    // blocks; the history count is of every parsed line.
    std::string text = "VelFlash report summary\n\nUpdates, oldest first (" + std::to_string(updates.size())
                       + "; the history holds " + std::to_string(m_historyLines)
                       + (m_historyLines == 1 ? " line" : " lines") + ", the newest " + std::to_string(kMaxUpdateBlocks)
                       + " are shown):\n";
    if (updates.empty())
        text += "  none\n";
    for (std::size_t i = 0; i < updates.size(); ++i)
        text += "\n" + UpdateBlockText(updates[i], "Update " + std::to_string(i + 1));
    text += "\nKept call records, oldest first:\n";
    if (m_records.empty())
        text += "  none\n";
    for (const Record& record : m_records) {
        const ::Json entry = RecordJson(record);
        // A record with an empty outcome shows as "not ended".
        text += "  " + record.member + ": " + (record.outcome.empty() ? kNotEnded : record.outcome);
        if (!record.read)
            text += "; not read: " + record.unread + "\n";
        else if (entry["firstFailed"].is_null())
            text += "; " + std::to_string(record.summary.calls) + " calls, none failed\n";
        else
            text += "; " + std::to_string(record.summary.calls) + " calls\n    first failed call: "
                    + FailedCallText(entry["firstFailed"]) + "\n    after it: " + AfterFailureText(entry) + "\n";
    }
    text += "\nFlash now:\n";
    // A library error replaces the "no adapter" line, but any adapters that were added are still
    // listed after it.
    if (!m_libraryError.empty())
        text += "  no adapter read: " + m_libraryError + "\n";
    else if (m_adapters.empty())
        text += "  no adapter\n";
    for (const auto& [index, adapter] : m_adapters)
        text += FlashLine(index, adapter.info, adapter.error) + "\n";
    text += "\n" + PolicyText(m_policy) + "\nJournal: ";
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
    for (const Record& record : m_records)
        records.push_back(RecordJson(record));
    ::Json flash = ::Json::array();
    for (const auto& [index, adapter] : m_adapters)
        flash.push_back(FlashJson(index, adapter.info, adapter.error));
    ::Json out = {{"records", records}, {"flash", flash}};
    out["adaptersError"] = m_libraryError.empty() ? ::Json() : ::Json(m_libraryError);
    // The journal entry gives either the member and entry count or only the error.
    out["journal"] = m_journalUnread.empty() ? ::Json({{"member", m_journalMember}, {"entries", m_journalEntries}})
                                             : ::Json({{"error", m_journalUnread}});
    // Updates is rebuilt here, as in Text.
    out["updates"] = Updates();
    out["policy"] = m_policy;
    return out;
}
