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

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "velflash-cli";
constexpr const char* kDefaultNameFormat = "velflash-report-%Y%m%dT%H%M%SZ.tar.gz";
constexpr const char* kOsReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};
// Larger files are not taken whole; a history rotates at 1 MB and a call record is about 0.5 MB.
constexpr std::uint64_t kMaxMemberBytes = 16 * 1024 * 1024;
constexpr std::uint16_t kReadSteps = 100;
constexpr const char* kFormatWritten = N_("Wrote the support bundle %s (%s bytes), holding:");
constexpr const char* kFormatMember = N_("  %s (%s bytes)");
constexpr const char* kFormatCancelled = N_("velflash-cli report: cancelled; %s was not written");
constexpr const char* kFormatFailed = N_("velflash-cli report: %s");

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::string DefaultName()
{
    const std::string name = UtcText(std::time(nullptr), kDefaultNameFormat);
    return name.empty() ? "velflash-report.tar.gz" : name;
}

// A regular file taken whole under name; true when it was.
bool AddFile(std::vector<ArchiveMember>& members, const std::string& name, const std::string& path)
{
    InputFile file = ReadInputFile(path, kMaxMemberBytes);
    if (!file.opened || !file.complete)
        return false;
    members.push_back({name, std::move(file.bytes)});
    return true;
}

// The history, its rotated part and the kept call records, as they are in the state folder.
void AddHistory(std::vector<ArchiveMember>& members)
{
    const std::string folder = StateFolder();
    if (folder.empty())
        return;
    for (const std::string& name : {std::string(kHistoryFileName), std::string(kHistoryFileName) + kHistoryOlderSuffix})
        AddFile(members, "history/" + name, folder + "/" + name);
    for (const KeptRecord& kept : ListKeptRecords(folder))
        AddFile(members, std::string(kCallRecordFolder) + "/" + kept.name,
                folder + "/" + kCallRecordFolder + "/" + kept.name);
}

// info --json and a flash dump of the switched-to adapter, or why it could not be read. False
// when Cancel came.
bool AddAdapter(std::vector<ArchiveMember>& members, std::uint32_t index, RunningFlag& running)
{
    const std::string folder = "adapter-" + std::to_string(index) + "/";
    OpenError error;
    if (SwitchToAdapter(index, &error) == -1) {
        const char* why =
            error.failure == OpenFailure::AdapterBusy ? "busy: in use by another program" : "could not be opened";
        members.push_back({folder + "error.txt", Bytes(std::string(why) + "\n")});
        return true;
    }
    members.push_back({folder + "info.json", Bytes(ReadInfoJson().dump(2) + "\n")});
    std::vector<std::uint8_t> flash;
    switch (ReadWholeFlash(flash, kReadSteps, running)) {
    case WholeFlashRead::Stopped:
        return false;
    case WholeFlashRead::Read:
        members.push_back({folder + "flash.bin", std::move(flash)});
        return true;
    case WholeFlashRead::Failed:
        break;
    }
    members.push_back({folder + "error.txt", Bytes("reading the flash failed\n")});
    return true;
}

// Every adapter the library counts, in turn. False when Cancel came.
bool AddAdapters(std::vector<ArchiveMember>& members)
{
    RunningFlag running{1};
    CancelSignals signals(running);
    std::uint32_t count = 0;
    OpenError error;
    if (!OpenDriverLibrary(count, &error)) {
        members.push_back({"adapters-error.txt", Bytes(ExplainOpenFailure(error).english + "\n")});
        return true;
    }
    bool whole = true;
    for (std::uint32_t i = 0; i < std::min(count, kMaxAdapters) && whole; ++i)
        whole = AddAdapter(members, i, running);
    CloseDriverLibrary();
    return whole;
}

void AddSystem(std::vector<ArchiveMember>& members)
{
    const Json versions = {{"program", kProgram}, {"version", kVelFlashVersion}, {"driver", DriverJson()}};
    members.insert(members.begin(), {"versions.json", Bytes(versions.dump(2) + "\n")});
    for (const char* path : kOsReleasePaths)
        if (AddFile(members, "os-release", path))
            break;
}

void PrintWritten(bool json, const std::string& file, std::size_t size, const std::vector<ArchiveMember>& members)
{
    if (json) {
        Json entries = Json::array();
        for (const ArchiveMember& member : members)
            entries.push_back({{"name", member.name}, {"bytes", member.bytes.size()}});
        PrintJson({{"file", file}, {"bytes", size}, {"entries", entries}});
        return;
    }
    PrintLine(stdout, TranslateFormat(kFormatWritten, TerminalSafe(file), std::to_string(size)));
    for (const ArchiveMember& member : members)
        PrintLine(stdout,
                  TranslateFormat(kFormatMember, TerminalSafe(member.name), std::to_string(member.bytes.size())));
}

} // namespace

int RunReport(const CliOptions& options)
{
    const std::string file = options.operands.empty() ? DefaultName() : options.operands[0];
    std::string error;
    if (!CheckOutputTarget(file, error))
        return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    std::vector<ArchiveMember> members;
    if (!AddAdapters(members))
        return Fail(options.json, kErrorCancelled, kExitFailed, kFormatCancelled, TerminalSafe(file));
    AddSystem(members);
    AddHistory(members);
    std::vector<std::uint8_t> archive;
    if (!MakeTarGz(members, archive, error) || !WriteFileAtomically(file, archive.data(), archive.size(), error))
        return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    PrintWritten(options.json, file, archive.size(), members);
    return kExitOk;
}
