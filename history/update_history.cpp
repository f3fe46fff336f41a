#include "history/update_history.h"

#include "device/adapter.h"
#include "device/call_log.h"
#include "device/driver_api.h"
#include "device/driver_library_path.h"
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/state_folder.h"
#include "i18n/i18n.h"
#include "sys/file_io.h"
#include "sys/terminal_text.h"
#include "sys/utc_time.h"
#include "update/update_event.h"
#include "velflash_version.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr const char* kRecordSuffix = ".log";
constexpr const char* kRecordNameTimeFormat = "%Y%m%dT%H%M%SZ";
constexpr std::size_t kHostNameMax = 256;

// Said once per process, whichever file failed first.
void SayNotWritten(const std::string& file, const std::string& reason)
{
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        return;
    const std::string line =
        TranslateFormat(kFormatHistoryNotWritten, program_invocation_short_name, TerminalSafe(file), reason) + "\n";
    [[maybe_unused]] const bool written = WriteAll(STDERR_FILENO, line.data(), line.size());
}

std::string HostName()
{
    char name[kHostNameMax] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// Removes the oldest records so that, with the one about to be made, kKeptCallRecords remain.
void PruneCallRecords(const std::string& stateFolder)
{
    const std::vector<std::string> records = KeptCallRecords(stateFolder);
    if (records.size() < kKeptCallRecords)
        return;
    const std::string folder = stateFolder + "/" + kCallRecordFolder + "/";
    for (std::size_t i = 0; i + kKeptCallRecords - 1 < records.size(); ++i)
        unlink((folder + records[i]).c_str());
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

} // namespace

std::vector<std::string> KeptCallRecords(const std::string& stateFolder)
{
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir((stateFolder + "/" + kCallRecordFolder).c_str()),
                                                     closedir);
    if (!folder)
        return names;
    while (const dirent* entry = readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name.front() != '.' && name.ends_with(kRecordSuffix))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void UpdateHistory::Begin(const std::string& imageFile, const std::string& imageSha256)
{
    m_begun = true;
    m_imageFile = imageFile;
    m_imageSha256 = imageSha256;
    m_start = std::chrono::steady_clock::now();
    // One moment for the history line and the record's name.
    const std::time_t now = std::time(nullptr);
    m_time = UtcText(now, kUtcIsoFormat);
    m_callRecord.clear();
    std::string error;
    m_folder = MakeStateFolder(error);
    if (m_folder.empty()) {
        SayNotWritten(StateFolder(), error);
        return;
    }
    const std::string records = m_folder + "/" + kCallRecordFolder;
    if (mkdir(records.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        SayNotWritten(records, std::strerror(errno));
        return;
    }
    PruneCallRecords(m_folder);
    // The time first, so that names sort as the records were made; the process tells apart
    // the adapters of update --all, and a count the updates of one desktop session.
    static std::atomic<unsigned> updates{0};
    const std::string path = records + "/" + UtcText(now, kRecordNameTimeFormat) + "-adapter"
                             + std::to_string(AdapterIndex()) + "-" + std::to_string(getpid()) + "-"
                             + std::to_string(++updates) + kRecordSuffix;
    if (!KeepCallRecord(path, error)) {
        SayNotWritten(path, error);
        return;
    }
    m_callRecord = path;
}

void UpdateHistory::End(const UpdateOutcome& outcome, std::string_view errorCode)
{
    if (!m_begun)
        return;
    m_begun = false;
    EndKeptCallRecord();
    if (m_folder.empty())
        return;
    HistoryRecord record;
    record.time = m_time;
    record.host = HostName();
    record.program = program_invocation_short_name;
    record.programVersion = kVelFlashVersion;
    record.adapter = AdapterIndex();
    record.driverPath = LoadedDriverLibraryPath();
    if (!record.driverPath.empty())
        record.driverSimulated = DriverIsSimulated();
    if (outcome.chipRead)
        record.chip = static_cast<std::uint16_t>(outcome.chipManufacturer << 8 | outcome.chipDevice);
    record.loaderVersion = outcome.loaderVersion;
    AddSides(record, outcome);
    record.imageFile = m_imageFile;
    record.imageSha256 = m_imageSha256;
    record.newVersion = outcome.newVersion;
    record.outcome = OutcomeClassName(outcome.outcome);
    record.errorCode = errorCode;
    record.errorLine = outcome.lastError;
    record.durationMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
    record.callRecord = m_callRecord;
    std::string error;
    if (!AppendHistoryLine(m_folder, HistoryLine(record), error))
        SayNotWritten(m_folder + "/" + kHistoryFileName, error);
}
