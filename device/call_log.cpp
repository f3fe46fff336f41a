#include "call_log.h"

#include "driver_api.h"
#include "sys/descriptor.h"
#include "sys/file_io.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Where the request record keeps its fields.
constexpr std::size_t kRecordCode = 0;
constexpr std::size_t kRecordAddressHigh = 3;
constexpr std::size_t kRecordAddressLow = 4;
constexpr std::size_t kRecordLength = 8;
constexpr std::uint32_t kRecordMinSize = 10;
// Where the register record keeps its fields.
constexpr std::size_t kRegisterNumber = 0;
constexpr std::size_t kRegisterValue = 8;
constexpr std::uint32_t kRegisterMinSize = 12;

struct CallLog {
    std::mutex mutex;
    Descriptor file;
    std::string shown; // the file's name as standard error shows it
    std::atomic<bool> incomplete{false};
    std::chrono::steady_clock::time_point start;
    const DriverApi* inner = nullptr;
    DriverApi table{};
};

CallLog& Log()
{
    static CallLog log;
    return log;
}

std::uint32_t Le(const std::uint8_t* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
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
    char time[32];
    std::snprintf(time, sizeof time, "%.6f ", Seconds(log));
    Emit(log, time + std::string(name) + (rest.empty() ? "" : " ") + rest + "\n");
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::int32_t LoggedOpen(void* block)
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelOpen(block);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelOpen", Format("result=%" PRId32, result));
    return result;
}

std::int32_t LoggedGetNumAvailAdapters(std::uint32_t* count)
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelGetNumAvailAdapters(count);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelGetNumAvailAdapters", Format("count=%" PRIu32 " result=%" PRId32, count ? *count : 0u, result));
    return result;
}

std::int32_t LoggedAdapterGetHandle(std::int32_t index, std::int32_t* handle)
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelAdapterGetHandle(index, handle);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelAdapterGetHandle",
              Format("index=%" PRId32 " handle=%" PRId32 " result=%" PRId32, index, handle ? *handle : -1, result));
    return result;
}

std::int32_t LoggedAdapterGetUsbRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    CallLog& log = Log();
    // The fields are read before the call: a read request's answer overwrites the data area only.
    std::uint32_t code = 0, address = 0, length = 0;
    if (record && size >= kRecordMinSize) {
        const auto* bytes = static_cast<const std::uint8_t*>(record);
        code = bytes[kRecordCode];
        address = (std::uint32_t{bytes[kRecordAddressHigh]} << 16) | Le(bytes + kRecordAddressLow, 2);
        length = Le(bytes + kRecordLength, 2);
    }
    const std::int32_t result = log.inner->VelAdapterGetUsbRequest(handle, record, size);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelAdapterGetUsbRequest",
              Format("request=0x%02" PRIx32 " address=0x%06" PRIx32 " length=%" PRIu32 " size=%" PRIu32
                     " result=%" PRId32,
                     code, address, length, size, result));
    return result;
}

std::int32_t LoggedHwRegisterSet(std::int32_t handle, void* record, std::uint32_t size)
{
    CallLog& log = Log();
    std::uint32_t number = 0, value = 0;
    if (record && size >= kRegisterMinSize) {
        const auto* bytes = static_cast<const std::uint8_t*>(record);
        number = Le(bytes + kRegisterNumber, 2);
        value = Le(bytes + kRegisterValue, 4);
    }
    const std::int32_t result = log.inner->SysDriverHwRegisterSet(handle, record, size);
    std::lock_guard lock(log.mutex);
    WriteLine(log, "SysDriverHwRegisterSet",
              Format("register=0x%03" PRIx32 " value=0x%08" PRIx32 " result=%" PRId32, number, value, result));
    return result;
}

std::int32_t LoggedClose()
{
    CallLog& log = Log();
    const std::int32_t result = log.inner->VelClose();
    std::lock_guard lock(log.mutex);
    WriteLine(log, "VelClose", Format("result=%" PRId32, result));
    return result;
}

} // namespace

bool StartCallLog(const std::string& path, std::string& error)
{
    CallLog& log = Log();
    if (log.file.Valid())
        return true;
    Descriptor file = OpenLogOutput(path, error);
    if (!file.Valid())
        return false;
    std::lock_guard lock(log.mutex);
    log.file = std::move(file);
    log.shown = TerminalSafe(path);
    log.incomplete = false;
    log.start = std::chrono::steady_clock::now();
    // Without a library there is nothing to log; opening the adapter then says why.
    if (!LoadDriverLibrary(nullptr))
        return true;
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
    char time[32];
    std::snprintf(time, sizeof time, "# %.6f ", Seconds(log));
    Emit(log, time + escaped + "\n");
}

void StopCallLog()
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    if (!log.file.Valid())
        return;
    if (GetDriverApi() == &log.table)
        SetDriverApi(log.inner);
    if (!log.file.Close())
        ReportFailure(log, errno);
}

bool CallLogIncomplete()
{
    return Log().incomplete.load();
}
