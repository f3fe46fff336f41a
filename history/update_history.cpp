#include "history/update_history.h"

#include "device/adapter.h"
#include "device/call_log.h"
#include "device/driver_api.h"
#include "device/driver_library_path.h"
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/kept_records.h"
#include "history/state_folder.h"
#include "i18n/i18n.h"
#include "sys/file_io.h"
#include "sys/terminal_text.h"
#include "sys/utc_time.h"
#include "update/update_event.h"
#include "velflash_version.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kHostNameMax = 256;
// Room for getpwuid_r's strings when sysconf gives no size.
constexpr std::size_t kPasswdBufferDefault = 16384;

// Says on standard error what could not be written (format: the history's line or the kept
// record's) and why; each distinct failure once per process, so that a desktop session with many
// updates repeats nothing, while a new failure is still said.
void SayNotWritten(const char* format, const std::string& reason)
{
    static std::mutex mutex;
    static std::set<std::pair<const char*, std::string>> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert({format, reason}).second)
            return;
    }
    const std::string line = TranslateFormat(format, program_invocation_short_name, TerminalSafe(reason)) + "\n";
    WriteLastWords(STDERR_FILENO, line.data(), line.size());
}

std::string HostName()
{
    char name[kHostNameMax] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// The adapter's image before and after, as far as the update learned them.
void AddSides(HistoryRecord& record, const UpdateOutcome& outcome)
{
    record.before = {outcome.previousVersion, outcome.previousSlot};
    record.after.version = outcome.VersionAfter();
    if (outcome.newImageCurrent)
        record.after.slot = outcome.targetSlot;
    else if (!record.after.version.empty() && record.after.version == outcome.previousVersion)
        record.after.slot = outcome.previousSlot;
}

// The fields every line has, as the update began.
HistoryRecord BaseRecord(const std::string& time, std::chrono::steady_clock::time_point start)
{
    HistoryRecord record;
    record.time = time;
    record.host = HostName();
    record.program = program_invocation_short_name;
    record.programVersion = kVelFlashVersion;
    record.adapter = AdapterIndex();
    record.driverPath = LoadedDriverLibraryPath();
    if (!record.driverPath.empty())
        record.driverSimulated = DriverIsSimulated();
    record.user = InvokingUser();
    record.durationMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return record;
}

std::string RecordFolder(const std::string& stateFolder)
{
    return stateFolder + "/" + kCallRecordFolder;
}

} // namespace

HistoryUser InvokingUser()
{
    HistoryUser user;
    user.uid = static_cast<std::uint32_t>(getuid());
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : kPasswdBufferDefault);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        user.name = found->pw_name;
    return user;
}

void UpdateHistory::Begin(const std::string& imageFile, const std::string& imageSha256)
{
    m_begun = true;
    m_imageFile = imageFile;
    m_imageSha256 = imageSha256;
    m_start = std::chrono::steady_clock::now();
    // One moment for the history line and the record's name.
    m_began = std::time(nullptr);
    m_time = UtcText(m_began, kUtcIsoFormat);
    m_callRecord.clear();
    m_folder.clear();
    if (std::string error; !MakeStateFolder(&m_folder, &error))
        SayNotWritten(kFormatHistoryNotWritten, error);
}

void UpdateHistory::KeepCallRecord()
{
    if (!m_begun || m_folder.empty())
        return;
    const std::string records = RecordFolder(m_folder);
    if (mkdir(records.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        SayNotWritten(kFormatCallRecordNotKept, records + ": " + std::strerror(errno));
        return;
    }
    // Only in a folder of the user's own; the state folder above it is one, so the folder checked
    // here is the one the record is then made in.
    std::string error;
    if (Descriptor folder; !OpenOwnFolder(records, &folder, &error)) {
        SayNotWritten(kFormatCallRecordNotKept, error);
        return;
    }
    const std::string path = records + "/" + NewKeptRecordName(m_began, AdapterIndex());
    if (!::KeepCallRecord(path, &error)) {
        SayNotWritten(kFormatCallRecordNotKept, path + ": " + error);
        return;
    }
    m_callRecord = path;
}

void UpdateHistory::NameRecordFor(OutcomeClass outcome)
{
    if (m_callRecord.empty())
        return;
    const std::string folder = RecordFolder(m_folder);
    const std::string name = EndedKeptRecordName(m_callRecord.substr(folder.size() + 1), OutcomeClassName(outcome));
    // The record stays open while it is renamed: a worker still writing it goes on into it.
    if (rename(m_callRecord.c_str(), (folder + "/" + name).c_str()) == 0)
        m_callRecord = folder + "/" + name;
}

void UpdateHistory::Append(const std::string& line, bool prune)
{
    std::string error;
    std::set<std::string> spared;
    if (!m_callRecord.empty())
        spared.insert(m_callRecord.substr(RecordFolder(m_folder).size() + 1));
    const std::function<void()> underLock = [&] { PruneKeptRecords(m_folder, spared); };
    if (!AppendHistoryLine(m_folder, line, prune ? underLock : std::function<void()>(), &error))
        SayNotWritten(kFormatHistoryNotWritten, error);
}

void UpdateHistory::End(const UpdateOutcome& outcome, std::string_view errorCode, bool prune)
{
    if (!m_begun)
        return;
    m_begun = false;
    if (m_folder.empty()) {
        EndKeptCallRecord();
        return;
    }
    NameRecordFor(outcome.outcome);
    HistoryRecord record = BaseRecord(m_time, m_start);
    if (outcome.chipRead)
        record.chip = static_cast<std::uint16_t>(outcome.chipManufacturer << 8 | outcome.chipDevice);
    record.loaderVersion = outcome.loaderVersion;
    AddSides(record, outcome);
    record.imageFile = m_imageFile;
    record.imageSha256 = m_imageSha256;
    record.signature = m_signature;
    record.newVersion = outcome.newVersion;
    record.outcome = outcome.outcome;
    record.errorCode = errorCode;
    record.errorLine = outcome.lastError;
    record.callRecord = m_callRecord;
    // The line first: on a full file system the record's last bytes are lost, not the line.
    Append(HistoryLine(record), prune);
    EndKeptCallRecord();
}

void UpdateHistory::EndInterrupted()
{
    if (!m_begun || m_folder.empty())
        return;
    m_begun = false;
    NameRecordFor(OutcomeClass::Interrupted);
    HistoryRecord record = BaseRecord(m_time, m_start);
    record.imageFile = m_imageFile;
    record.imageSha256 = m_imageSha256;
    record.signature = m_signature;
    record.outcome = OutcomeClass::Interrupted;
    record.callRecord = m_callRecord;
    // The worker may be inside a call that holds the log: the record is not closed here, and
    // nothing is pruned while the program is about to end.
    Append(HistoryLine(record), false);
}

void PruneCallRecords()
{
    const std::string folder = StateFolder();
    std::string error;
    // Nothing is removed in a folder that is not the user's own.
    if (Descriptor own; folder.empty() || !OpenOwnFolder(folder, &own, &error))
        return;
    // Pruning is housekeeping: when the lock cannot be had, a later update prunes.
    [[maybe_unused]] const bool locked = UnderHistoryLock(
        folder, [&] { PruneKeptRecords(folder, {}); }, &error);
}
