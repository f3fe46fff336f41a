#include "call_log.h"

#include "adapter.h"
#include "call_record.h"
#include "driver_api.h"
#include "driver_library_path.h"
#include "velflash_version.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct CallLog {
    std::mutex mutex;
    std::FILE* file = nullptr;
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
void WriteHeader(CallLog& log)
{
    if (!log.file || log.headerWritten)
        return;
    log.headerWritten = true;
    std::fprintf(log.file, "%s\n", FormatCallRecordHeader(log.header).c_str());
}

// One line: the time, the name and the text after it. The caller holds the mutex.
void WriteLine(CallLog& log, const char* name, const std::string& rest)
{
    if (!log.file)
        return;
    WriteHeader(log);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - log.start).count();
    std::fprintf(log.file, "%.6f %s%s%s\n", seconds, name, rest.empty() ? "" : " ", rest.c_str());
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
    if (!log.file)
        return;
    std::string escaped;
    for (char c : text) {
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    WriteHeader(log);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - log.start).count();
    std::fprintf(log.file, "# %.6f %s\n", seconds, escaped.c_str());
}

bool CallLogActive()
{
    CallLog& log = Log();
    std::lock_guard lock(log.mutex);
    return log.file != nullptr;
}

void SetCallLogImage(const CallRecordImage& image)
{
    CallLog& log = Log();
    {
        std::lock_guard lock(log.mutex);
        if (!log.file)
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
    if (!log.file)
        return;
    if (GetDriverApi() == &log.table)
        SetDriverApi(log.inner);
    WriteHeader(log);
    std::fclose(log.file);
    log.file = nullptr;
    log.header = {};
}
