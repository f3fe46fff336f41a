#include "history/kept_records.h"

#include "history/state_folder.h"

#include "sys/descriptor.h"
#include "sys/utc_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>

namespace {

constexpr std::string_view kRecordSuffix = ".log";
constexpr const char* kRecordNameTimeFormat = "%Y%m%dT%H%M%SZ";
constexpr std::size_t kRecordNameTimeLength = 16; // 20261213T183000Z
constexpr std::string_view kAdapterPart = "-adapter";
// The outcome words a name may end with: lowercase letters and '-'.
constexpr std::size_t kMaxOutcomeLength = 32;

[[nodiscard]] bool ParseNumber(std::string_view text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The next '-'-separated part of rest, taken off it.
std::string_view TakePart(std::string_view& rest)
{
    const std::size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    return part;
}

[[nodiscard]] bool IsOutcomeWord(std::string_view word)
{
    return !word.empty() && word.size() <= kMaxOutcomeLength && word.front() != '-'
           && std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Records of updates that ended with the new image on the adapter are kept for count alone.
[[nodiscard]] bool EndedWell(const KeptRecordName& name)
{
    return name.outcome == "updated" || name.outcome == "already-current";
}

} // namespace

std::string NewKeptRecordName(std::time_t began, std::uint32_t adapter)
{
    // A count tells apart the updates of one desktop session begun in the same second.
    static std::atomic<unsigned> updates{0};
    return UtcText(began, kRecordNameTimeFormat) + std::string(kAdapterPart) + std::to_string(adapter) + "-"
           + std::to_string(getpid()) + "-" + std::to_string(++updates) + std::string(kRecordSuffix);
}

std::string EndedKeptRecordName(const std::string& name, std::string_view outcome)
{
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
    return std::string(stem) + "-" + std::string(outcome) + std::string(kRecordSuffix);
}

[[nodiscard]] bool ParseKeptRecordName(std::string_view name, KeptRecordName* parsed, std::string* err)
{
    if (name.size() <= kRecordNameTimeLength + kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) {
        *err = "it does not end in " + std::string(kRecordSuffix) + " after a time";
        return false;
    }
    std::tm time{};
    const std::string stamp(name.substr(0, kRecordNameTimeLength));
    const char* end = strptime(stamp.c_str(), kRecordNameTimeFormat, &time);
    if (!end || *end != '\0') {
        *err = "it does not begin with a time";
        return false;
    }
    std::string_view rest =
        name.substr(kRecordNameTimeLength, name.size() - kRecordNameTimeLength - kRecordSuffix.size());
    std::uint64_t adapter = 0;
    std::uint64_t number = 0;
    const bool adapterPart = rest.starts_with(kAdapterPart);
    rest.remove_prefix(adapterPart ? kAdapterPart.size() : 0);
    if (!adapterPart || !ParseNumber(TakePart(rest), adapter) || adapter > UINT32_MAX
        || !ParseNumber(TakePart(rest), number) || !ParseNumber(TakePart(rest), number)) {
        *err = "it names no adapter, process and update number after its time";
        return false;
    }
    if (!rest.empty() && !IsOutcomeWord(rest)) {
        *err = "it ends in something that is no outcome word";
        return false;
    }
    parsed->began = timegm(&time);
    parsed->adapter = static_cast<std::uint32_t>(adapter);
    parsed->outcome = rest;
    return true;
}

std::vector<std::string> RecordsToPrune(std::vector<KeptRecord> records, std::time_t now,
                                        const std::set<std::string>& spared)
{
    std::sort(records.begin(), records.end(), [](const KeptRecord& a, const KeptRecord& b) { return a.name > b.name; });
    std::map<std::uint32_t, std::size_t> newerOfAdapter;
    std::vector<const KeptRecord*> trouble; // kept for trouble, newest first
    std::vector<std::string> removed;
    std::uint64_t troubleBytes = 0;
    for (const KeptRecord& record : records) {
        if (newerOfAdapter[record.parsed.adapter]++ < kKeptCallRecords || spared.contains(record.name))
            continue;
        if (!EndedWell(record.parsed) && now - record.parsed.began < kKeptTroubleSeconds) {
            trouble.push_back(&record);
            troubleBytes += record.bytes;
            continue;
        }
        removed.push_back(record.name);
    }
    while (troubleBytes > kKeptTroubleBytes && !trouble.empty()) {
        troubleBytes -= trouble.back()->bytes;
        removed.push_back(trouble.back()->name);
        trouble.pop_back();
    }
    return removed;
}

namespace {

// The call-records folder, opened only when it is the user's own (never through a link).
Descriptor OpenRecordFolder(const std::string& stateFolder)
{
    Descriptor folder;
    std::string reason;
    // A folder that is not the user's own stays closed, and callers find nothing in it to prune.
    [[maybe_unused]] const bool own = OpenOwnFolder(stateFolder + "/" + kCallRecordFolder, &folder, &reason);
    return folder;
}

} // namespace

std::vector<KeptRecord> ListKeptRecords(const std::string& stateFolder)
{
    std::vector<KeptRecord> records;
    const Descriptor folder = OpenRecordFolder(stateFolder);
    if (!folder.Valid())
        return records;
    // The listing gets a descriptor of its own, which closedir closes.
    Descriptor listed(dup(folder.Get()));
    DIR* const entries = listed.Valid() ? fdopendir(listed.Get()) : nullptr;
    if (!entries)
        return records;
    [[maybe_unused]] const int taken = listed.Release();
    while (const dirent* entry = readdir(entries)) {
        // A file of another name is not the program's to prune, whatever it is.
        KeptRecordName parsed;
        struct stat status {};
        if (std::string other; !ParseKeptRecordName(entry->d_name, &parsed, &other)
                               || fstatat(folder.Get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0
                               || !S_ISREG(status.st_mode))
            continue;
        records.push_back({entry->d_name, parsed, static_cast<std::uint64_t>(status.st_size)});
    }
    closedir(entries);
    std::sort(records.begin(), records.end(), [](const KeptRecord& a, const KeptRecord& b) { return a.name < b.name; });
    return records;
}

void PruneKeptRecords(const std::string& stateFolder, const std::set<std::string>& spared)
{
    const Descriptor folder = OpenRecordFolder(stateFolder);
    if (!folder.Valid())
        return;
    for (const std::string& name : RecordsToPrune(ListKeptRecords(stateFolder), std::time(nullptr), spared)) {
        // Looked at again through the folder just opened: only a regular file goes.
        struct stat status {};
        if (fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            unlinkat(folder.Get(), name.c_str(), 0);
    }
}
