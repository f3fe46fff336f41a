#include "call_log.h"

#include "driver_api.h"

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
    std::FILE* file = nullptr;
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

// One line: the time, the name and the text after it. The caller holds the mutex.
void WriteLine(CallLog& log, const char* name, const std::string& rest)
{
    if (!log.file)
        return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - log.start).count();
    std::fprintf(log.file, "%.6f %s%s%s\n", seconds, name, rest.empty() ? "" : " ", rest.c_str());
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
    std::fflush(log.file);
    return result;
}

} // namespace

bool StartCallLog(const std::string& path, std::string& error)
{
    CallLog& log = Log();
    if (log.file)
        return true;
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard lock(log.mutex);
    log.file = file;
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
    if (!log.file)
        return;
    std::string escaped;
    for (char c : text) {
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - log.start).count();
    std::fprintf(log.file, "# %.6f %s\n", seconds, escaped.c_str());
}

void StopCallLog()
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    if (!log.file)
        return;
    if (GetDriverApi() == &log.table)
        SetDriverApi(log.inner);
    std::fclose(log.file);
    log.file = nullptr;
}
