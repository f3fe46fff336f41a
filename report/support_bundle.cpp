#include "report/support_bundle.h"

#include "device/adapter.h"
#include "device/driver_library_path.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "digest/sha256.h"
#include "history/history_file.h"
#include "history/kept_records.h"
#include "history/state_folder.h"
#include "history/update_history.h"
#include "report/driver_identity.h"
#include "report/flash_report.h"
#include "report/journal_excerpt.h"
#include "report/policy_facts.h"
#include "report/report_summary.h"
#include "report/tar_gz.h"
#include "sys/file_io.h"
#include "sys/terminal_text.h"
#include "sys/utc_time.h"
#include "terminal/adapter_summary.h"
#include "terminal/cancel_signals.h"
#include "terminal/cli_support.h"
#include "terminal/driver_line.h"
#include "velflash_version.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "velflash-cli";
constexpr const char* kOsReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};
// What the bundle takes from the state folder, at most: a history rotates at 1 MB and a call
// record is about 0.5 MB, so these leave room for ordinary use and a bound on anything else.
constexpr std::uint64_t kMaxMemberBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxCallRecords = 20;
constexpr std::uint64_t kMaxStateBytes = 64 * 1024 * 1024;
// What was left out of the state folder, and why, as a member of its own.
constexpr const char* kStateNotesMember = "history-skipped.txt";
constexpr std::uint16_t kReadSteps = 100;
// The summary of all the rest, first in the archive, and VelFlash's entries of the journal.
constexpr const char* kSummaryTextMember = "summary.txt";
constexpr const char* kSummaryJsonMember = "summary.json";
constexpr const char* kJournalMember = "journal.jsonl";

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The archive as it is written, and the list of what it holds.
class Bundle {
public:
    bool Open(int fd, std::string& error) { return m_writer.Open(fd, error); }
    bool Add(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string& error)
    {
        m_members.push_back({name, bytes.size()});
        return m_writer.AddBytes(name, bytes, error);
    }
    bool AddFile(const std::string& name, int fd, std::uint64_t size, std::string& error)
    {
        m_members.push_back({name, size});
        return m_writer.AddFile(name, fd, size, error);
    }
    bool Close(std::string& error) { return m_writer.Close(error); }
    const std::vector<BundleMember>& Members() const { return m_members; }
    std::uint64_t Written() const { return m_writer.Written(); }

private:
    TarGzWriter m_writer;
    std::vector<BundleMember> m_members;
};

// Members made before the archive is begun (the adapters' dumps), held until the summary that
// goes before them is written; an Add that cannot fail, so that the steps that make them keep
// the archive's form.
class PendingMembers {
public:
    bool Add(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string&)
    {
        m_members.push_back({name, bytes});
        return true;
    }
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& Members() const { return m_members; }

private:
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> m_members;
};

// DriverJson with what tells the library's file from another: its size, SHA-256, soname and the
// package that installed it (null each when unknown).
Json DriverFileJson()
{
    Json driver = DriverJson();
    const std::string path = LoadedDriverLibraryPath();
    DriverLibraryFile file;
    std::string reason;
    const bool known = !path.empty() && IdentifyDriverLibrary(path, &file, &reason);
    const auto orNull = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
    driver["size"] = known ? Json(file.size) : Json();
    driver["sha256"] = known ? Json(file.sha256) : Json();
    driver["soname"] = known ? orNull(file.soname) : Json();
    driver["package"] = known ? orNull(file.package) : Json();
    if (!path.empty() && !known)
        driver["unreadable"] = reason;
    return driver;
}

// A system file taken whole under name, when it is a regular file; true when it was.
bool AddSystemFile(Bundle& bundle, const std::string& name, const std::string& path, std::string& error, bool& failed)
{
    InputFile file = ReadInputFile(path, kMaxMemberBytes);
    if (!file.opened || !file.complete)
        return false;
    failed = !bundle.Add(name, file.bytes, error);
    return true;
}

// A file of the state folder, open and measured, waiting for its turn in the archive.
struct StateMember {
    std::string name;
    Descriptor file;
    std::uint64_t size = 0;
};

// The regular files the bundle takes from the state folder, opened without following a link,
// within the bounds on their size; what is left out is noted.
class StateFiles {
public:
    // Opens name in the folder open as folder, to be the member named member; nullopt when it is
    // missing or left out.
    std::optional<StateMember> Open(int folder, const std::string& name, const std::string& member)
    {
        Descriptor file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (!file.Valid()) {
            if (errno != ENOENT)
                Note(member, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
            return std::nullopt;
        }
        if (fstat(file.Get(), &status) != 0) {
            Note(member, std::strerror(errno));
            return std::nullopt;
        }
        if (!S_ISREG(status.st_mode)) {
            Note(member, "it is not a regular file");
            return std::nullopt;
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        if (size > kMaxMemberBytes) {
            Note(member, std::to_string(size) + " bytes, more than the " + std::to_string(kMaxMemberBytes)
                             + " a file may take");
            return std::nullopt;
        }
        if (m_taken + size > kMaxStateBytes) {
            Note(member, "the bundle holds " + std::to_string(m_taken) + " bytes of records already, of at most "
                             + std::to_string(kMaxStateBytes));
            return std::nullopt;
        }
        m_taken += size;
        return StateMember{member, std::move(file), size};
    }
    void Note(const std::string& member, const std::string& why) { m_notes += member + ": " + why + "\n"; }
    const std::string& Notes() const { return m_notes; }

private:
    std::uint64_t m_taken = 0;
    std::string m_notes;
};

bool Missing(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// The kept call records to take, newest first within the bounds, then put oldest first.
void OpenCallRecords(StateFiles& files, int state, const std::string& folder, std::vector<StateMember>& members)
{
    const std::string recordsPath = folder + "/" + kCallRecordFolder;
    if (Missing(recordsPath))
        return;
    std::string reason;
    Descriptor records;
    if (!OpenOwnFolderAt(state, kCallRecordFolder, recordsPath, &records, &reason)) {
        files.Note(kCallRecordFolder, reason);
        return;
    }
    // Regular files of the programs' own naming, oldest first.
    std::vector<std::string> names;
    for (const KeptRecord& kept : ListKeptRecords(folder))
        names.push_back(kept.name);
    if (names.size() > kMaxCallRecords)
        files.Note(kCallRecordFolder, std::to_string(names.size() - kMaxCallRecords)
                                          + " older records left out; the newest " + std::to_string(kMaxCallRecords)
                                          + " are taken");
    std::vector<StateMember> newestFirst;
    for (std::size_t i = names.size(); i > 0 && names.size() - i < kMaxCallRecords; --i)
        if (auto member = files.Open(records.Get(), names[i - 1], std::string(kCallRecordFolder) + "/" + names[i - 1]))
            newestFirst.push_back(std::move(*member));
    std::move(newestFirst.rbegin(), newestFirst.rend(), std::back_inserter(members));
}

// The history, its rotated part and the newest kept call records, as they are in the state
// folder, when it is the user's own (the machine's, for root): opened and measured, and what is
// left out noted in files.
std::vector<StateMember> OpenHistory(StateFiles& files)
{
    const std::string folder = StateFolder();
    std::vector<StateMember> members;
    if (folder.empty() || Missing(folder))
        return members;
    std::string reason;
    Descriptor state;
    if (!OpenOwnFolder(folder, &state, &reason)) {
        files.Note("history", reason);
        return members;
    }
    for (const std::string& name : {std::string(kHistoryFileName), std::string(kHistoryFileName) + kHistoryOlderSuffix})
        if (auto member = files.Open(state.Get(), name, "history/" + name))
            members.push_back(std::move(*member));
    OpenCallRecords(files, state.Get(), folder, members);
    return members;
}

// The members OpenHistory opened, then what was left out. False when the archive failed.
bool AddHistory(Bundle& bundle, const std::vector<StateMember>& members, const StateFiles& files, std::string& error)
{
    for (const StateMember& member : members)
        if (!bundle.AddFile(member.name, member.file.Get(), member.size, error))
            return false;
    return files.Notes().empty() || bundle.Add(kStateNotesMember, Bytes(files.Notes()), error);
}

// info --json and a flash dump of the switched-to adapter, or why it could not be read. False
// when Cancel came (cancelled set) or the archive failed.
bool AddAdapter(PendingMembers& bundle, std::uint32_t index, RunningFlag& running, bool& cancelled, std::string& error)
{
    const std::string folder = "adapter-" + std::to_string(index) + "/";
    OpenError openError;
    if (SwitchToAdapter(index, &openError) == -1) {
        const std::string why = openError.failure == OpenFailure::AdapterBusy
                                    ? std::string("busy: in use by another program")
                                    : "could not be opened: " + openError.detail;
        return bundle.Add(folder + "error.txt", Bytes(why + "\n"), error);
    }
    if (!bundle.Add(folder + "info.json",
                    Bytes(ReadInfoJson().dump(2, ' ', false, Json::error_handler_t::replace) + "\n"), error))
        return false;
    std::vector<std::uint8_t> flash;
    switch (ReadWholeFlash(flash, kReadSteps, running)) {
    case WholeFlashRead::Stopped:
        cancelled = true;
        return false;
    case WholeFlashRead::Read:
        return bundle.Add(folder + "flash.bin", flash, error);
    case WholeFlashRead::Failed:
        break;
    }
    return bundle.Add(folder + "error.txt", Bytes("reading the flash failed\n"), error);
}

// The versions, then every adapter the library counts, in turn. False when Cancel came or the
// archive failed.
bool AddVersionsAndAdapters(PendingMembers& bundle, bool& cancelled, std::string& error)
{
    RunningFlag running{1};
    CancelSignals signals(running);
    std::uint32_t count = 0;
    OpenError openError;
    const bool opened = OpenDriverLibrary(count, &openError);
    const Json versions = {{"program", kProgram},
                           {"version", kVelFlashVersion},
                           {"kernel", KernelRelease()},
                           {"driver", DriverFileJson()}};
    if (!bundle.Add("versions.json", Bytes(versions.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"), error))
        return false;
    if (!opened)
        return bundle.Add("adapters-error.txt", Bytes(ExplainOpenFailure(openError).english + "\n"), error);
    bool whole = true;
    for (std::uint32_t i = 0; i < std::min(count, kMaxAdapters) && whole; ++i)
        whole = AddAdapter(bundle, i, running, cancelled, error);
    CloseDriverLibrary();
    return whole;
}

// The SHA-256 of the file at a path, each path read once; empty when it cannot be read.
std::function<std::string(const std::string&)> CachedFileSha256()
{
    auto known = std::make_shared<std::map<std::string, std::string>>();
    return [known](const std::string& path) {
        const auto found = known->find(path);
        if (found != known->end())
            return found->second;
        const InputFile file = ReadInputFile(path, kMaxMemberBytes);
        const std::string sha256 =
            file.opened && file.complete ? Sha256Hex(file.bytes.data(), file.bytes.size()) : std::string();
        return known->emplace(path, sha256).first->second;
    };
}

// What the summary is made of: the history (its rotated part first), the kept records, the
// adapters, the policy and keys, the kernel and the driver's file.
void Summarize(ReportSummary& summary, const std::vector<StateMember>& state, const PendingMembers& pending,
               nlohmann::ordered_json policy)
{
    const std::string history = std::string("history/") + kHistoryFileName;
    for (const std::string& name : {history + kHistoryOlderSuffix, history})
        for (const StateMember& member : state)
            if (member.name == name)
                summary.AddHistory(member.file.Get(), member.size);
    for (const StateMember& member : state)
        if (member.name.rfind(std::string(kCallRecordFolder) + "/", 0) == 0)
            summary.AddCallRecord(member.name, member.file.Get(), member.size);
    for (const auto& [name, bytes] : pending.Members())
        summary.AddAdapterMember(name, bytes);
    summary.SetEnvironment(KernelRelease(), CachedFileSha256());
    summary.SetPolicy(std::move(policy));
}

// The whole bundle, written to fd: the adapters and the state folder are read first, so that
// the summary of all of it comes first in the archive.
bool WriteBundle(Bundle& bundle, int fd, bool& cancelled, std::string& error, nlohmann::ordered_json* updates)
{
    PendingMembers pending;
    if (!AddVersionsAndAdapters(pending, cancelled, error))
        return false;
    BundleBytes policyFiles;
    nlohmann::ordered_json policy = ReadPolicyFacts(&policyFiles);
    StateFiles files;
    const std::vector<StateMember> state = OpenHistory(files);
    ReportSummary summary;
    Summarize(summary, state, pending, std::move(policy));
    std::string journal;
    std::size_t entries = 0;
    std::string journalError;
    if (ReadJournalExcerpt(std::time(nullptr) - kJournalExcerptSeconds, kJournalExcerptEntries, &journal, &entries,
                           &journalError))
        summary.SetJournal(kJournalMember, entries);
    else
        summary.SetJournalUnread(journalError);
    const nlohmann::ordered_json summaryJson = summary.Json();
    *updates = summaryJson["updates"];
    if (!bundle.Open(fd, error) || !bundle.Add(kSummaryTextMember, Bytes(summary.Text()), error)
        || !bundle.Add(kSummaryJsonMember,
                       Bytes(summaryJson.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"), error))
        return false;
    for (const auto& [name, bytes] : pending.Members())
        if (!bundle.Add(name, bytes, error))
            return false;
    for (const auto& [name, bytes] : policyFiles)
        if (!bundle.Add(name, bytes, error))
            return false;
    bool failed = false;
    for (const char* path : kOsReleasePaths)
        if (AddSystemFile(bundle, "os-release", path, error, failed))
            break;
    if (failed || !AddHistory(bundle, state, files, error))
        return false;
    if (journalError.empty() && !bundle.Add(kJournalMember, Bytes(journal), error))
        return false;
    return bundle.Close(error);
}

} // namespace

bool WriteSupportBundle(int fd, BundleWritten* written, bool* cancelled, std::string* err)
{
    Bundle bundle;
    const bool whole = WriteBundle(bundle, fd, *cancelled, *err, &written->updates);
    written->members = bundle.Members();
    written->bytes = bundle.Written();
    return whole;
}
