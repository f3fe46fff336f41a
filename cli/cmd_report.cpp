// velflash-cli report: one .tar.gz with what a support desk asks for, the adapters only read.
#include "cli/commands.h"
#include "cli/driver_identity.h"
#include "cli/flash_report.h"
#include "cli/journal_excerpt.h"
#include "cli/report_summary.h"
#include "cli/tar_gz.h"
#include "console/adapter_summary.h"
#include "console/cancel_signals.h"
#include "console/cli_support.h"
#include "console/driver_line.h"
#include "device/adapter.h"
#include "device/driver_library_path.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "history/history_file.h"
#include "history/kept_records.h"
#include "history/state_folder.h"
#include "history/update_history.h"
#include "i18n/i18n.h"
#include "sys/atomic_file.h"
#include "sys/file_io.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"
#include "sys/utc_time.h"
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
#include <iterator>
#include <optional>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "velflash-cli";
constexpr const char* kDefaultNameFormat = "velflash-report-%Y%m%dT%H%M%SZ.tar.gz";
constexpr const char* kOsReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};
// The operand that sends the archive to standard output.
constexpr const char* kStandardOutputName = "-";
// What the bundle takes from the state folder, at most: a history rotates at 1 MB and a call
// record is about 0.5 MB, so these leave room for ordinary use and a bound on anything else.
constexpr std::uint64_t kMaxMemberBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxCallRecords = 20;
constexpr std::uint64_t kMaxStateBytes = 64 * 1024 * 1024;
// The archive holds what the user's adapters and records hold: the user's alone.
constexpr mode_t kArchiveMode = 0600;
// What was left out of the state folder, and why, as a member of its own.
constexpr const char* kStateNotesMember = "history-skipped.txt";
constexpr std::uint16_t kReadSteps = 100;
// The summary of all the rest, first in the archive, and VelFlash's entries of the journal.
constexpr const char* kSummaryTextMember = "summary.txt";
constexpr const char* kSummaryJsonMember = "summary.json";
constexpr const char* kJournalMember = "journal.jsonl";
constexpr const char* kFormatWritten = N_("Wrote the support bundle %s (%s bytes), holding:");
constexpr const char* kFormatMember = N_("  %s (%s bytes)");
constexpr const char* kFormatCancelled = N_("velflash-cli report: cancelled; %s was not written");
constexpr const char* kFormatFailed = N_("velflash-cli report: %s");
constexpr const char* kTextTerminal =
    N_("velflash-cli report: refusing to write the archive to a terminal; redirect standard output or name a FILE");
constexpr const char* kFormatStandardOutputFailed = N_("velflash-cli report: cannot write standard output: %s");

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::string DefaultName()
{
    const std::string name = UtcText(std::time(nullptr), kDefaultNameFormat);
    return name.empty() ? "velflash-report.tar.gz" : name;
}

// True when path reaches the file standard output is already open on (/dev/stdout, a redirected
// file): the archive is then written there as it is made.
[[nodiscard]] bool NamesStandardOutput(const std::string& path)
{
    if (path == kStandardOutputName)
        return true;
    struct stat named {};
    struct stat output {};
    return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &output) == 0 && named.st_dev == output.st_dev
           && named.st_ino == output.st_ino && named.st_rdev == output.st_rdev;
}

struct MemberSize {
    std::string name;
    std::uint64_t bytes;
};

// The archive as it is written, and the list of what it holds.
class Bundle {
public:
    [[nodiscard]] bool Open(int fd, std::string& error) { return m_writer.Open(fd, error); }
    [[nodiscard]] bool Add(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string& error)
    {
        m_members.push_back({name, bytes.size()});
        return m_writer.AddBytes(name, bytes, error);
    }
    [[nodiscard]] bool AddFile(const std::string& name, int fd, std::uint64_t size, std::string& error)
    {
        m_members.push_back({name, size});
        return m_writer.AddFile(name, fd, size, error);
    }
    [[nodiscard]] bool Close(std::string& error) { return m_writer.Close(error); }
    const std::vector<MemberSize>& Members() const { return m_members; }
    std::uint64_t Written() const { return m_writer.Written(); }

private:
    TarGzWriter m_writer;
    std::vector<MemberSize> m_members;
};

// Members made before the archive is begun (the adapters' dumps), held until the summary that
// goes before them is written; an Add that cannot fail, so that the steps that make them keep
// the archive's form.
class PendingMembers {
public:
    [[nodiscard]] bool Add(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string&)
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
[[nodiscard]] bool AddSystemFile(Bundle& bundle, const std::string& name, const std::string& path, std::string& error,
                                 bool& failed)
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

[[nodiscard]] bool Missing(const std::string& path)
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
[[nodiscard]] bool AddHistory(Bundle& bundle, const std::vector<StateMember>& members, const StateFiles& files,
                              std::string& error)
{
    for (const StateMember& member : members)
        if (!bundle.AddFile(member.name, member.file.Get(), member.size, error))
            return false;
    return files.Notes().empty() || bundle.Add(kStateNotesMember, Bytes(files.Notes()), error);
}

// info --json and a flash dump of the switched-to adapter, or why it could not be read. False
// when Cancel came (cancelled set) or the archive failed.
[[nodiscard]] bool AddAdapter(PendingMembers& bundle, std::uint32_t index, RunningFlag& running, bool& cancelled,
                              std::string& error)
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
[[nodiscard]] bool AddVersionsAndAdapters(PendingMembers& bundle, bool& cancelled, std::string& error)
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

// The whole bundle, written to fd: the adapters and the state folder are read first, so that
// the summary of all of it comes first in the archive.
[[nodiscard]] bool WriteBundle(Bundle& bundle, int fd, bool& cancelled, std::string& error)
{
    PendingMembers adapters;
    if (!AddVersionsAndAdapters(adapters, cancelled, error))
        return false;
    StateFiles files;
    const std::vector<StateMember> state = OpenHistory(files);
    ReportSummary summary;
    for (const StateMember& member : state)
        if (member.name.rfind(std::string(kCallRecordFolder) + "/", 0) == 0)
            summary.AddCallRecord(member.name, member.file.Get(), member.size);
    for (const auto& [name, bytes] : adapters.Members())
        summary.AddAdapterMember(name, bytes);
    std::string journal;
    std::size_t entries = 0;
    std::string journalError;
    if (ReadJournalExcerpt(std::time(nullptr) - kJournalExcerptSeconds, kJournalExcerptEntries, &journal, &entries,
                           &journalError))
        summary.SetJournal(kJournalMember, entries);
    else
        summary.SetJournalUnread(journalError);
    if (!bundle.Open(fd, error) || !bundle.Add(kSummaryTextMember, Bytes(summary.Text()), error)
        || !bundle.Add(kSummaryJsonMember,
                       Bytes(summary.Json().dump(2, ' ', false, Json::error_handler_t::replace) + "\n"), error))
        return false;
    for (const auto& [name, bytes] : adapters.Members())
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

void PrintWritten(bool json, std::FILE* stream, const std::string& file, const Bundle& bundle)
{
    if (json) {
        Json entries = Json::array();
        for (const MemberSize& member : bundle.Members())
            entries.push_back({{"name", member.name}, {"bytes", member.bytes}});
        const Json summary = {{"file", file}, {"bytes", bundle.Written()}, {"entries", entries}};
        if (stream == stdout)
            PrintJson(summary);
        else
            PrintLine(stream, summary.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    PrintLine(stream, TranslateFormat(kFormatWritten, TerminalSafe(file), std::to_string(bundle.Written())));
    for (const MemberSize& member : bundle.Members())
        PrintLine(stream, TranslateFormat(kFormatMember, TerminalSafe(member.name), std::to_string(member.bytes)));
}

} // namespace

int RunReport(const CliOptions& options)
{
    const std::string file = options.operands.empty() ? DefaultName() : options.operands[0];
    const bool toStandardOutput = NamesStandardOutput(file);
    std::string error;
    if (toStandardOutput && isatty(STDOUT_FILENO))
        return Fail(options.json, kErrorOutput, kExitFailed, kTextTerminal);
    if (!toStandardOutput && !CheckOutputTarget(file, &error))
        return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    Bundle bundle;
    bool cancelled = false;
    if (toStandardOutput) {
        if (!WriteBundle(bundle, STDOUT_FILENO, cancelled, error) && !cancelled)
            return Fail(options.json, kErrorOutput, kExitFailed, kFormatStandardOutputFailed, error);
    } else {
        const FileWriter write = [&](int fd, std::string* reason) {
            return WriteBundle(bundle, fd, cancelled, *reason);
        };
        if (!WriteFileAtomicallyWith(file, kArchiveMode, write, &error) && !cancelled)
            return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    }
    if (cancelled)
        return Fail(options.json, kErrorCancelled, kExitFailed, kFormatCancelled, TerminalSafe(file));
    // Standard output holds the archive: what it holds is said on standard error.
    PrintWritten(options.json, toStandardOutput ? stderr : stdout, file, bundle);
    return kExitOk;
}
