#include "call_log.h"

#include "adapter.h"
#include "call_record.h"
#include "driver_api.h"
#include "driver_library_path.h"
#include "sys/descriptor.h"
#include "sys/file_io.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"
#include "velflash_version.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct CallLog {
    std::mutex mutex;
    Descriptor file;
    std::string shown; // the file's name as standard error shows it
    std::atomic<bool> incomplete{false};
    std::chrono::steady_clock::time_point start;
    const DriverApi* inner = nullptr;
    DriverApi table{};
    // The record's first line, written before any other.
    CallRecordHeader header;
    bool headerWritten = false;
};

CallLog& Log()
{
    static CallLog log;
    return log;
}

// The first line, once, before whatever line comes first. The caller holds the mutex.
void Emit(CallLog& log, const std::string& line);

void WriteHeader(CallLog& log)
{
    if (!log.file.Valid() || log.headerWritten)
        return;
    log.headerWritten = true;
    Emit(log, FormatCallRecordHeader(log.header) + "\n");
}

// Says once on standard error that the log stopped, and why.
void ReportFailure(CallLog& log, int error)
{
    if (log.incomplete.exchange(true))
        return;
    const std::string text = std::string(program_invocation_short_name) + ": cannot write the call log " + log.shown
                             + ": " + std::strerror(error) + "; the calls after this point are missing from it\n";
    [[maybe_unused]] const bool written = WriteAll(STDERR_FILENO, text.data(), text.size());
}

// Writes one whole line with one write, or none of it: a line cut short by a failed write is
// taken back. After a failure nothing more is written. The caller holds the mutex.
void Emit(CallLog& log, const std::string& line)
{
    if (!log.file.Valid() || log.incomplete.load())
        return;
    const off_t lineStart = lseek(log.file.Get(), 0, SEEK_CUR);
    if (WriteAll(log.file.Get(), line.data(), line.size()))
        return;
    const int error = errno;
    if (lineStart >= 0) {
        [[maybe_unused]] const int cut = ftruncate(log.file.Get(), lineStart);
    }
    ReportFailure(log, error);
}

double Seconds(const CallLog& log)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - log.start).count();
}

// One line: the time, the name and the text after it. The caller holds the mutex.
void WriteLine(CallLog& log, const char* name, const std::string& rest)
{
    WriteHeader(log);
    char time[32];
    std::snprintf(time, sizeof time, "%.6f ", Seconds(log));
    Emit(log, time + std::string(name) + (rest.empty() ? "" : " ") + rest + "\n");
}

std::int32_t LoggedOpen(void* block)
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelOpen(block);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelOpen", OpenCallFields(result));
    return result;
}

std::int32_t LoggedGetNumAvailAdapters(std::uint32_t* count)
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelGetNumAvailAdapters(count);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelGetNumAvailAdapters", CountCallFields(count, result));
    return result;
}

std::int32_t LoggedAdapterGetHandle(std::int32_t index, std::int32_t* handle)
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelAdapterGetHandle(index, handle);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelAdapterGetHandle", HandleCallFields(index, handle, result));
    return result;
}

std::int32_t LoggedAdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    CallLog& log = Log();
    const RequestHead head = ReadRequestHead(record, size);
    const std::int32_t result = log.inner->VelAdapterGetUsbRequest(handle, record, size);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelAdapterGetUsbRequest", RequestCallFields(head, record, size, result));
    return result;
}

std::int32_t LoggedHwRegisterSet(std::int32_t handle, void* record, std::uint32_t size)
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->SysDriverHwRegisterSet(handle, record, size);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "SysDriverHwRegisterSet", RegisterCallFields(record, size, result));
    return result;
}

std::int32_t LoggedClose()
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelClose();
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelClose", OpenCallFields(result));
    return result;
}

} // namespace

bool StartCallLog(const std::string& path, const std::vector<std::string>& others, LogClash& clash,
                  std::string& clashingWith, std::string& error)
{
    CallLog& log = Log();
    clash = LogClash::None;
    if (log.file.Valid())
        return true;
    static const std::string kOwnStart = std::string(kCallRecordFormat) + " ";
    Descriptor file = OpenLogOutput(path, {others, kOwnStart}, clash, clashingWith, error);
    if (!file.Valid())
        return false;
    std::lock_guard lock(log.mutex);
    log.file = std::move(file);
    log.shown = TerminalSafe(path);
    log.incomplete = false;
    log.start = std::chrono::steady_clock::now();
    log.headerWritten = false;
    log.header.program = program_invocation_short_name;
    log.header.version = kVelFlashVersion;
    log.header.adapter = AdapterIndex();
    log.header.date = CallRecordDate();
    // Without a library there is nothing to log; opening the adapter then says why.
    if (!LoadDriverLibrary(nullptr))
        return true;
    log.header.library = LoadedDriverLibraryPath();
    log.inner = GetDriverApi();
    log.table = {
        LoggedOpen, LoggedGetNumAvailAdapters, LoggedAdapterGetHandle, LoggedAdapterGetUsbRequest, LoggedHwRegisterSet,
        LoggedClose};
    SetDriverApi(&log.table);
    return true;
}

void LogCallNote(const std::string& text)
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    if (!log.file.Valid())
        return;
    std::string escaped;
    for (char c : TerminalSafe(text, true)) {
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    WriteHeader(log);
    char time[32];
    std::snprintf(time, sizeof time, "# %.6f ", Seconds(log));
    Emit(log, time + escaped + "\n");
}

bool CallLogActive()
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    return log.file.Valid();
}

void SetCallLogImage(const CallRecordImage& image)
{
    CallLog& log = Log();
    {
        std::lock_guard lock(log.mutex);
        if (!log.file.Valid())
            return;
        if (!log.headerWritten) {
            log.header.hasImage = true;
            log.header.image = image;
            return;
        }
    }
    LogCallNote("image: " + ImageFields(image));
}

void StopCallLog()
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    if (!log.file.Valid())
        return;
    if (GetDriverApi() == &log.table)
        SetDriverApi(log.inner);
    WriteHeader(log);
    if (!log.file.Close())
        ReportFailure(log, errno);
    log.header = {};
}

bool CallLogIncomplete()
{
    return Log().incomplete.load();
}
