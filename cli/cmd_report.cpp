// velflash-cli report: one .tar.gz with what a support desk asks for, the adapters only read.
#include "cli/commands.h"
#include "cli/flash_report.h"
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
bool NamesStandardOutput(const std::string& path)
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
    const std::vector<MemberSize>& Members() const { return m_members; }
    std::uint64_t Written() const { return m_writer.Written(); }

private:
    TarGzWriter m_writer;
    std::vector<MemberSize> m_members;
};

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
    const Descriptor records = OpenOwnFolderAt(state, kCallRecordFolder, recordsPath, reason);
    if (!records.Valid()) {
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
// folder, when it is the user's own. False when the archive failed.
bool AddHistory(Bundle& bundle, std::string& error)
{
    const std::string folder = StateFolder();
    if (folder.empty() || Missing(folder))
        return true;
    StateFiles files;
    std::string reason;
    std::vector<StateMember> members;
    const Descriptor state = OpenOwnFolder(folder, reason);
    if (!state.Valid()) {
        files.Note("history", reason);
    } else {
        for (const std::string& name :
             {std::string(kHistoryFileName), std::string(kHistoryFileName) + kHistoryOlderSuffix})
            if (auto member = files.Open(state.Get(), name, "history/" + name))
                members.push_back(std::move(*member));
        OpenCallRecords(files, state.Get(), folder, members);
    }
    for (const StateMember& member : members)
        if (!bundle.AddFile(member.name, member.file.Get(), member.size, error))
            return false;
    return files.Notes().empty() || bundle.Add(kStateNotesMember, Bytes(files.Notes()), error);
}

// info --json and a flash dump of the switched-to adapter, or why it could not be read. False
// when Cancel came (cancelled set) or the archive failed.
bool AddAdapter(Bundle& bundle, std::uint32_t index, RunningFlag& running, bool& cancelled, std::string& error)
{
    const std::string folder = "adapter-" + std::to_string(index) + "/";
    OpenError openError;
    if (SwitchToAdapter(index, &openError) == -1) {
        const std::string why = openError.failure == OpenFailure::AdapterBusy
                                    ? std::string("busy: in use by another program")
                                    : "could not be opened: " + openError.detail;
        return bundle.Add(folder + "error.txt", Bytes(why + "\n"), error);
    }
    if (!bundle.Add(folder + "info.json", Bytes(ReadInfoJson().dump(2) + "\n"), error))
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
bool AddVersionsAndAdapters(Bundle& bundle, bool& cancelled, std::string& error)
{
    RunningFlag running{1};
    CancelSignals signals(running);
    std::uint32_t count = 0;
    OpenError openError;
    const bool opened = OpenDriverLibrary(count, &openError);
    const Json versions = {{"program", kProgram}, {"version", kVelFlashVersion}, {"driver", DriverJson()}};
    if (!bundle.Add("versions.json", Bytes(versions.dump(2) + "\n"), error))
        return false;
    if (!opened)
        return bundle.Add("adapters-error.txt", Bytes(ExplainOpenFailure(openError).english + "\n"), error);
    bool whole = true;
    for (std::uint32_t i = 0; i < std::min(count, kMaxAdapters) && whole; ++i)
        whole = AddAdapter(bundle, i, running, cancelled, error);
    CloseDriverLibrary();
    return whole;
}

// The whole bundle, written to fd as it is made.
bool WriteBundle(Bundle& bundle, int fd, bool& cancelled, std::string& error)
{
    if (!bundle.Open(fd, error) || !AddVersionsAndAdapters(bundle, cancelled, error))
        return false;
    bool failed = false;
    for (const char* path : kOsReleasePaths)
        if (AddSystemFile(bundle, "os-release", path, error, failed))
            break;
    return !failed && AddHistory(bundle, error) && bundle.Close(error);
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
    if (!toStandardOutput && !CheckOutputTarget(file, error))
        return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    Bundle bundle;
    bool cancelled = false;
    if (toStandardOutput) {
        if (!WriteBundle(bundle, STDOUT_FILENO, cancelled, error) && !cancelled)
            return Fail(options.json, kErrorOutput, kExitFailed, kFormatStandardOutputFailed, error);
    } else {
        const FileWriter write = [&](int fd, std::string& reason) {
            return WriteBundle(bundle, fd, cancelled, reason);
        };
        if (!WriteFileAtomicallyWith(file, kArchiveMode, write, error) && !cancelled)
            return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    }
    if (cancelled)
        return Fail(options.json, kErrorCancelled, kExitFailed, kFormatCancelled, TerminalSafe(file));
    // Standard output holds the archive: what it holds is said on standard error.
    PrintWritten(options.json, toStandardOutput ? stderr : stdout, file, bundle);
    return kExitOk;
}
