/*
 * Reads VelFlash's own entries from the local system journal by matching each of its message IDs.
 * It walks back from the newest entry until it reaches the time bound or the entry limit. The
 * result comes back oldest first, one compact JSON object per line. EntryJson turns the journal's
 * current entry into JSON with its UTC time and whichever kept fields it carries.
 */
#include "report/journal_excerpt.h"

#include "session/journal_entry.h"
#include "sys/utc_time.h"

#include <systemd/sd-journal.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Journal timestamps are in microseconds.
constexpr std::uint64_t kMicroseconds = 1000000;
// What the entry itself says, and what journald adds about who sent it.
constexpr const char* kTakenFields[] = {"MESSAGE",
                                        "MESSAGE_ID",
                                        "PRIORITY",
                                        "SYSLOG_IDENTIFIER",
                                        kJournalFieldAdapter,
                                        kJournalFieldVersionBefore,
                                        kJournalFieldVersionAfter,
                                        kJournalFieldOutcome,
                                        kJournalFieldImageSha256,
                                        kJournalFieldCallRecord,
                                        kJournalFieldError,
                                        "_HOSTNAME",
                                        "_UID",
                                        "_PID",
                                        "_COMM"};

// Deleter for the unique_ptr, so every return path closes the journal.
struct JournalCloser {
    void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};

std::string Reason(const char* what, int result)
{
    // sd-journal calls return a negated errno, so it is negated back for strerror.
    return std::string(what) + ": " + std::strerror(-result);
}

nlohmann::ordered_json EntryJson(sd_journal* journal, std::uint64_t usec)
{
    nlohmann::ordered_json entry;
    entry["time"] = UtcText(static_cast<std::time_t>(usec / kMicroseconds), kUtcIsoFormat);
    for (const char* field : kTakenFields) {
        const void* data = nullptr;
        std::size_t size = 0;
        // A field the entry lacks is left out of its object.
        if (sd_journal_get_data(journal, field, &data, &size) < 0)
            continue;
        // The data comes as NAME=value, and the name and '=' are skipped: for PRIORITY, strlen
        // gives 8, plus 1 skips the 9 bytes of "PRIORITY=".
        const std::size_t name = std::strlen(field) + 1; // "NAME="
        if (size >= name)
            entry[field] = std::string(static_cast<const char*>(data) + name, size - name);
    }
    return entry;
}

} // namespace

[[nodiscard]] bool ReadJournalExcerpt(std::time_t since, std::size_t maxEntries, std::string* lines, std::size_t* count,
                                      std::string* err)
{
    sd_journal* opened = nullptr;
    int result = sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY);
    if (result < 0) {
        *err = Reason("opening the journal", result);
        return false;
    }
    const std::unique_ptr<sd_journal, JournalCloser> journal(opened);
    // Each MESSAGE_ID match is followed by a disjunction, so an entry carrying any one of the IDs
    // matches rather than only one carrying all.
    for (const JournalOutcome& row : kJournalOutcomes) {
        const std::string match = std::string("MESSAGE_ID=") + row.messageId;
        if ((result = sd_journal_add_match(journal.get(), match.data(), match.size())) < 0
            || (result = sd_journal_add_disjunction(journal.get())) < 0) {
            *err = Reason("matching the journal's entries", result);
            return false;
        }
    }
    // The newest first, back to the bound in time or count; then put oldest first.
    if ((result = sd_journal_seek_tail(journal.get())) < 0) {
        *err = Reason("reading the journal", result);
        return false;
    }
    // since is in seconds; for example, 1000 s gives a bound of 1,000,000,000 µs.
    const std::uint64_t from = static_cast<std::uint64_t>(since) * kMicroseconds;
    std::vector<std::string> newestFirst;
    // sd_journal_previous returns 0 past the oldest entry and a negative value on error. The size
    // test stops the walk at maxEntries, so a maxEntries of 0 reads nothing.
    while (newestFirst.size() < maxEntries && (result = sd_journal_previous(journal.get())) > 0) {
        std::uint64_t usec = 0;
        // An entry whose time cannot be read is passed over rather than ending the walk.
        if (sd_journal_get_realtime_usec(journal.get(), &usec) < 0)
            continue;
        // Entries come newest first, so the first one older than the bound ends the walk.
        if (usec < from)
            break;
        newestFirst.push_back(
            EntryJson(journal.get(), usec).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    // result holds the last previous() return. It is negative only when a step failed; stopping at
    // the count or the time bound leaves it positive.
    if (result < 0) {
        *err = Reason("reading the journal", result);
        return false;
    }
    lines->clear();
    // Reversed so the oldest entry comes first.
    for (auto line = newestFirst.rbegin(); line != newestFirst.rend(); ++line)
        *lines += *line;
    *count = newestFirst.size();
    return true;
}
