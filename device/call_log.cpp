#include "call_log.h"

#include "adapter.h"
#include "call_record.h"
#include "driver_api.h"
#include "driver_library_path.h"
#include "driver_session.h"
#include "sys/descriptor.h"
#include "sys/file_io.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"
#include "velflash_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The kept record is the user's alone: it holds what the adapter answered.
constexpr mode_t kKeptRecordMode = 0600;

// One file the lines go to: the log the user asked for, or the record kept in the state folder.
struct LogSink {
    Descriptor file;
    std::string shown; // the file's name as standard error shows it
    std::atomic<bool> incomplete{false};
    bool headerWritten = false;
};

} // namespace

// One session's log: the state behind every function below.
struct CallLog {
    std::mutex mutex;
    LogSink asked;
    LogSink kept;
    bool active = false; // the header is set and the logging layer installed
    std::chrono::steady_clock::time_point start;
    const DriverApi* inner = nullptr;
    DriverApi table{};
    // The record's first line, written before any other.
    CallRecordHeader header;
};

std::shared_ptr<CallLog> NewCallLogState()
{
    return std::make_shared<CallLog>();
}

namespace {

CallLog& Log()
{
    return *CurrentDriverSession().callLog;
}

[[nodiscard]] bool Writing(const CallLog& log)
{
    return log.asked.file.Valid() || log.kept.file.Valid();
}

// Says once on standard error that the log stopped, and why.
void ReportFailure(LogSink& sink, int error)
{
    if (sink.incomplete.exchange(true))
        return;
    const std::string text = std::string(program_invocation_short_name) + ": cannot write the call log " + sink.shown
                             + ": " + std::strerror(error) + "; the calls after this point are missing from it\n";
    WriteLastWords(STDERR_FILENO, text.data(), text.size());
}

// Writes one whole line with one write, or none of it: a line cut short by a failed write is
// taken back. After a failure nothing more is written. The caller holds the mutex.
void EmitTo(LogSink& sink, const std::string& line)
{
    if (!sink.file.Valid() || sink.incomplete.load())
        return;
    const off_t lineStart = lseek(sink.file.Get(), 0, SEEK_CUR);
    if (WriteAll(sink.file.Get(), line.data(), line.size()))
        return;
    const int error = errno;
    if (lineStart >= 0) {
        [[maybe_unused]] const int cut = ftruncate(sink.file.Get(), lineStart);
    }
    ReportFailure(sink, error);
}

// The first line, once per file, before whatever line comes first there.
void WriteHeader(CallLog& log, LogSink& sink)
{
    if (!sink.file.Valid() || sink.headerWritten)
        return;
    sink.headerWritten = true;
    EmitTo(sink, FormatCallRecordHeader(log.header) + "\n");
}

void WriteHeader(CallLog& log)
{
    WriteHeader(log, log.asked);
    WriteHeader(log, log.kept);
}

void Emit(CallLog& log, const std::string& line)
{
    EmitTo(log.asked, line);
    EmitTo(log.kept, line);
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

// Sets the header and puts the logging layer over the driver table, once for both files. The
// caller holds the mutex.
void Activate(CallLog& log)
{
    if (log.active)
        return;
    log.active = true;
    log.start = std::chrono::steady_clock::now();
    log.header.program = program_invocation_short_name;
    log.header.version = kVelFlashVersion;
    log.header.adapter = AdapterIndex();
    log.header.date = CallRecordDate();
    // Without a library there is nothing to log; opening the adapter then says why.
    if (std::string unloaded; !LoadDriverLibrary(&unloaded))
        return;
    log.header.library = LoadedDriverLibraryPath();
    log.inner = GetDriverApi();
    log.table = {
        LoggedOpen, LoggedGetNumAvailAdapters, LoggedAdapterGetHandle, LoggedAdapterGetUsbRequest, LoggedHwRegisterSet,
        LoggedClose};
    SetDriverApi(&log.table);
}

void TakeSink(CallLog& log, LogSink& sink, Descriptor file, const std::string& path)
{
    sink.file = std::move(file);
    sink.shown = TerminalSafe(path);
    sink.incomplete = false;
    sink.headerWritten = false;
    Activate(log);
    // A file added after the first line gets the header at once.
    if (log.asked.headerWritten || log.kept.headerWritten)
        WriteHeader(log, sink);
}

// Closes one file; the layer goes when neither is left. The caller holds the mutex.
void CloseSink(CallLog& log, LogSink& sink)
{
    if (!sink.file.Valid())
        return;
    WriteHeader(log, sink);
    if (!sink.file.Close())
        ReportFailure(sink, errno);
    if (Writing(log))
        return;
    if (GetDriverApi() == &log.table)
        SetDriverApi(log.inner);
    log.header = {};
    log.active = false;
}

} // namespace

[[nodiscard]] bool StartCallLog(const std::string& path, const std::vector<std::string>& others, LogOutputError* err)
{
    CallLog& log = Log();
    *err = {};
    if (log.asked.file.Valid())
        return true;
    static const std::string kOwnStart = std::string(kCallRecordFormat) + " ";
    Descriptor file;
    if (!OpenLogOutput(path, {others, kOwnStart}, &file, err))
        return false;
    std::lock_guard lock(log.mutex);
    TakeSink(log, log.asked, std::move(file), path);
    return true;
}

[[nodiscard]] bool KeepCallRecord(const std::string& path, std::string* err)
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    if (log.kept.file.Valid())
        CloseSink(log, log.kept);
    Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeptRecordMode));
    if (!file.Valid()) {
        *err = std::strerror(errno);
        return false;
    }
    TakeSink(log, log.kept, std::move(file), path);
    return true;
}

void EndKeptCallRecord()
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    CloseSink(log, log.kept);
}

void LogCallNote(const std::string& text)
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    if (!Writing(log))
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

[[nodiscard]] bool CallLogActive()
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    return Writing(log);
}

void SetCallLogImage(const CallRecordImage& image)
{
    CallLog& log = Log();
    {
        std::lock_guard lock(log.mutex);
        if (!Writing(log))
            return;
        if (!log.asked.headerWritten && !log.kept.headerWritten) {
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
    CloseSink(log, log.kept);
    CloseSink(log, log.asked);
}

[[nodiscard]] bool CallLogIncomplete()
{
    return Log().asked.incomplete.load();
}
