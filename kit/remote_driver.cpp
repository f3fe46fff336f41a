/*
 * Forwards each driver-table call to a separate host process and brings its answer back. The
 * Remote* functions pack their arguments into a HostRequest, Ask sends it under the shared mutex
 * with a time bound chosen by the call's kind, and the answer's result, number and bytes go back
 * to the caller. All state lives in one static Remote: the host, the table that
 * InstallRemoteDriver hands to SetDriverApi, the thread that installed it, and the stored fault.
 * Once a call goes unanswered, the fault is kept and every later Ask returns false at once, until
 * StartDriverHost clears it and starts a fresh host.
 */
#include "kit/remote_driver.h"

#include "device/driver_api.h"
#include "device/flash_layout.h"
#include "kit/driver_host_client.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// A raw request's header: its code, address and length, which the evidence names.
constexpr std::size_t kRecordHeader = 16;
// A register record needs at least 12 bytes: the register is in bytes 0–3 and the value in bytes
// 8–11.
constexpr std::size_t kRegisterValueEnd = 12;

// The mutex guards host and fault across threads. uiThread tells Ask whether a caller is a worker.
// table is the DriverApi whose address is handed to SetDriverApi.
struct Remote {
    std::mutex mutex;
    DriverHost host;
    std::string fault;
    std::thread::id uiThread;
    DriverApi table{};
};

// A function-local static, built on first use and kept until exit, so the table address given to
// SetDriverApi stays valid.
Remote& State()
{
    static Remote remote;
    return remote;
}

// Little-endian: reads from the last byte down to the first, so the bytes {0x34, 0x12} with count
// 2 give 0x1234.
std::uint32_t Le(const std::uint8_t* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

// Sixteen characters hold the longest result, "0xFFFFFFFF", and its terminator.
std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The call as the evidence names it, with its arguments.
std::string CallText(const HostRequest& request)
{
    const std::vector<std::uint8_t>& b = request.bytes;
    const std::string size = std::to_string(b.size());
    switch (request.call) {
    case HostCall::Load:
        return "loading the library";
    case HostCall::Open:
        return "VelOpen(a block of " + size + " bytes)";
    case HostCall::Count:
        return "VelGetNumAvailAdapters";
    case HostCall::Handle:
        return "VelAdapterGetHandle(" + std::to_string(request.number) + ")";
    case HostCall::Request:
        // Header layout: the code is in byte 0 and the length in bytes 8–9. The address is bytes
        // 3, 5 and 4, from high to low, so b[3]=0x01, b[5]=0x20, b[4]=0x00 give 0x12000. A shorter
        // record is named by its size only.
        if (b.size() >= kRecordHeader)
            return "VelAdapterGetUsbRequest(handle " + std::to_string(request.number) + ", request " + Hex(b[0])
                   + " of " + std::to_string(Le(b.data() + 8, 2)) + " bytes at " + Hex(b[3] << 16 | b[5] << 8 | b[4])
                   + ", a record of " + size + " bytes)";
        return "VelAdapterGetUsbRequest(handle " + std::to_string(request.number) + ", a record of " + size + " bytes)";
    case HostCall::Register:
        if (b.size() >= kRegisterValueEnd)
            return "SysDriverHwRegisterSet(handle " + std::to_string(request.number) + ", register "
                   + Hex(Le(b.data(), 4)) + ", value " + Hex(Le(b.data() + 8, 4)) + ")";
        return "SysDriverHwRegisterSet(handle " + std::to_string(request.number) + ", a record of " + size + " bytes)";
    case HostCall::Close:
        return "VelClose";
    }
    // Reached only for a call value outside the enumerators.
    return "a call";
}

// Makes one call through the host; false (with the fault kept) when it gave no answer.
[[nodiscard]] bool Ask(HostRequest request, HostAnswer* answer)
{
    Remote& remote = State();
    std::lock_guard lock(remote.mutex);
    // A stored fault refuses the call before the host is touched, so a host that failed once is
    // never asked again.
    if (!remote.fault.empty())
        return false;
    // A call is marked as a worker's when it comes from a thread other than the one that ran
    // InstallRemoteDriver.
    request.worker = std::this_thread::get_id() != remote.uiThread;
    const bool transfer = request.call == HostCall::Request || request.call == HostCall::Register;
    std::string fault;
    if (remote.host.Call(request, transfer ? kTransferCallBound : kLifecycleCallBound, answer, &fault))
        return true;
    // Only the first fault is stored, because later calls return above. The stored text is the
    // call with its arguments, then the host's reason, then the output tail when there is one.
    remote.fault = CallText(request) + ": " + fault;
    if (const std::string tail = remote.host.OutputTail(); !tail.empty())
        remote.fault += "; the library's last output: " + tail;
    return false;
}

// Copies the smaller of the two sizes. A longer answer is cut off, a shorter one leaves the rest
// of the caller's buffer unchanged, and a null buffer gets nothing.
void CopyBack(const HostAnswer& answer, void* bytes, std::size_t size)
{
    if (bytes)
        std::memcpy(bytes, answer.bytes.data(), std::min(size, answer.bytes.size()));
}

// When the call is refused, *count is left untouched and the result is kHostGoneResult.
std::int32_t RemoteCount(std::uint32_t* count)
{
    HostAnswer answer;
    if (!Ask({HostCall::Count, false, 0, {}}, &answer))
        return kHostGoneResult;
    *count = static_cast<std::uint32_t>(answer.number);
    return answer.result;
}

std::int32_t RemoteHandle(std::int32_t index, std::int32_t* handle)
{
    // The handle's current value goes to the host as its four bytes. It is overwritten with the
    // answer's number only when the host answered.
    HostRequest request{HostCall::Handle, false, index, std::vector<std::uint8_t>(sizeof *handle)};
    std::memcpy(request.bytes.data(), handle, sizeof *handle);
    HostAnswer answer;
    if (!Ask(request, &answer))
        return kHostGoneResult;
    *handle = answer.number;
    return answer.result;
}

// A null record sends no bytes, and CopyBack skips it.
std::int32_t RemoteRecord(HostCall call, std::int32_t handle, void* record, std::uint32_t size)
{
    HostRequest request{call, false, handle, {}};
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    if (bytes)
        request.bytes.assign(bytes, bytes + size);
    HostAnswer answer;
    if (!Ask(request, &answer))
        return kHostGoneResult;
    CopyBack(answer, record, size);
    return answer.result;
}

// VelOpen hands its block to the library and takes back what the library wrote into it.
std::int32_t RemoteOpen(void* block)
{
    return RemoteRecord(HostCall::Open, 0, block, kDriverOpenBlockSize);
}

std::int32_t RemoteRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    return RemoteRecord(HostCall::Request, handle, record, size);
}

std::int32_t RemoteRegister(std::int32_t handle, void* record, std::uint32_t size)
{
    return RemoteRecord(HostCall::Register, handle, record, size);
}

std::int32_t RemoteClose()
{
    HostAnswer answer;
    if (!Ask({HostCall::Close, false, 0, {}}, &answer))
        return kHostGoneResult;
    return answer.result;
}

const char* RemoteSimulatorInfo()
{
    return "simulated adapters, in the driver host";
}

} // namespace

void InstallRemoteDriver()
{
    Remote& remote = State();
    remote.uiThread = std::this_thread::get_id();
    // The simulator entry stays null here. StartDriverHost sets it once the host reports a
    // simulated library.
    remote.table = {RemoteOpen, RemoteCount, RemoteHandle, RemoteRequest, RemoteRegister, RemoteClose, nullptr};
    SetDriverApi(&remote.table);
}

[[nodiscard]] bool RemoteDriverInstalled()
{
    // VelOpen is non-null only after InstallRemoteDriver has filled the table.
    return State().table.VelOpen != nullptr;
}

[[nodiscard]] bool StartDriverHost(HostLibrary* library, std::string* err)
{
    Remote& remote = State();
    std::lock_guard lock(remote.mutex);
    // Clearing the fault first lets calls reach the fresh host.
    remote.fault.clear();
    if (!remote.host.Start(DriverHostProgram(), err))
        return false;
    HostAnswer answer;
    std::string fault;
    // The host is called directly: Ask would try to take the mutex this function already holds,
    // and std::mutex cannot be locked twice by one thread.
    if (!remote.host.Call({HostCall::Load, false, 0, {}}, kLifecycleCallBound, &answer, &fault)) {
        *err = "loading the library: " + fault;
        if (const std::string tail = remote.host.OutputTail(); !tail.empty())
            *err += "; the library's last output: " + tail;
        // Storing the reason as the fault makes every later call get kHostGoneResult at once.
        remote.fault = *err;
        return false;
    }
    // A decode failure returns false without storing a fault.
    if (!DecodeLibrary(answer.bytes, library, err))
        return false;
    // The simulator's extra, which the programs look for by name, is told by the host.
    remote.table.VelflashSimulatorInfo = library->simulated ? RemoteSimulatorInfo : nullptr;
    return true;
}

void StopDriverHost()
{
    Remote& remote = State();
    std::lock_guard lock(remote.mutex);
    remote.host.Stop();
}

std::string DriverHostFault()
{
    Remote& remote = State();
    std::lock_guard lock(remote.mutex);
    return remote.fault;
}

std::string DriverHostOutput()
{
    Remote& remote = State();
    std::lock_guard lock(remote.mutex);
    return remote.host.OutputTail();
}

std::string DriverHostProgram()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Reads the running program's path from /proc/self/exe. If that link cannot be read, only the
    // bare host file name is returned.
    return error ? std::string(kDriverHostName) : (program.parent_path() / kDriverHostName).string();
}
