/*
 * Recognises call-record file names by their fixed pattern, lists the regular files in a folder
 * descriptor that carry such a name, and prunes all but the newest few. PruneCallRecordsIn relies
 * on CallRecordsIn's sort: names start with a fixed-width time, so text order puts the oldest
 * first.
 */
#include "history/call_record_files.h"

#include "sys/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

// Each digit here stands for any digit; each other character must match exactly.
constexpr std::string_view kTimeDigits = "00000000T000000Z"; // the time's shape: digits, T and Z
constexpr std::string_view kAdapterPart = "-adapter";
constexpr std::string_view kSuffix = ".log";

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Skips a non-empty run of digits at text's start; false when there is none.
bool SkipNumber(std::string_view& text)
{
    std::size_t digits = 0;
    while (digits < text.size() && IsDigit(text[digits]))
        ++digits;
    text.remove_prefix(digits);
    return digits > 0;
}

bool SkipText(std::string_view& text, std::string_view expected)
{
    if (!text.starts_with(expected))
        return false;
    text.remove_prefix(expected.size());
    return true;
}

} // namespace

bool IsCallRecordName(std::string_view name)
{
    if (name.size() < kTimeDigits.size())
        return false;
    for (std::size_t i = 0; i < kTimeDigits.size(); ++i)
        if (IsDigit(kTimeDigits[i]) ? !IsDigit(name[i]) : name[i] != kTimeDigits[i])
            return false;
    name.remove_prefix(kTimeDigits.size());
    // "20260131T120000Z-adapter0-1234-1.log" passes as the time, "-adapter", "0", "-", "1234",
    // "-", "1" and finally exactly ".log"; anything after ".log" fails the last comparison.
    return SkipText(name, kAdapterPart) && SkipNumber(name) && SkipText(name, "-") && SkipNumber(name)
           && SkipText(name, "-") && SkipNumber(name) && name == kSuffix;
}

std::vector<std::string> CallRecordsIn(int folder)
{
    std::vector<std::string> names;
    // The listing gets a descriptor of its own: closedir closes it, and the caller keeps folder.
    const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listed), closedir);
    if (!entries) {
        // When fdopendir fails, listed still belongs to this function and has to be closed here.
        close(listed);
        return names;
    }
    while (const dirent* entry = readdir(entries.get())) {
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW makes a symbolic link report itself rather than its target, so
        // S_ISREG rejects it.
        if (IsCallRecordName(entry->d_name) && fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(status.st_mode))
            names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void PruneCallRecordsIn(int folder, std::size_t keep)
{
    const std::vector<std::string> records = CallRecordsIn(folder);
    // Written as i + keep so the unsigned subtraction cannot wrap: with 5 records and keep 2,
    // indices 0 to 2 are removed. keep 0 removes every record, and unlink failures are ignored.
    for (std::size_t i = 0; i + keep < records.size(); ++i)
        unlinkat(folder, records[i].c_str(), 0);
}
