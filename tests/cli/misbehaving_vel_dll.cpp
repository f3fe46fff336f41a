// A stand-in libVelDll.so that misbehaves as a maker's library might, for the tests of update
// --all. No adapter can be opened (VelAdapterGetHandle refuses), but on the way it does what the
// variables ask:
//
//   VELODD_ADAPTERS     the count VelGetNumAvailAdapters reports (default 1)
//   VELODD_OPEN_MS      VelAdapterGetHandle takes this long
//   VELODD_OPEN_TRACE   file that each VelAdapterGetHandle appends "BEGIN END\n" to (monotonic
//                       microseconds), so that a test can tell how many ran at once
//   VELODD_HELPER_S     VelAdapterGetHandle starts a process that keeps every descriptor of the
//                       caller and lives this many seconds; its process id is appended to
//                       VELODD_HELPER_PIDS
//   VELODD_LINE_BYTES   VelAdapterGetHandle writes a line of this many bytes to standard error
//   VELODD_FD_LINE      VelAdapterGetHandle writes this text and a line feed to descriptor 3
//
// With VELODD_WRAP=FILE it is instead a maker's library with a single fault, for the driver
// conformance kit: it hands every call on to the library FILE (the simulator) and misbehaves
// only as VELODD_FAULT names:
//   handle-changes  asked again for an adapter it holds, VelAdapterGetHandle gives another handle
//   shares          a second program gets the adapter that another program holds (result 0)
//   refuses-other   a second program is refused with 1 instead of the busy result 16
//   count-minus-one VelGetNumAvailAdapters counts -1 adapters
//   id-flaky        every second identification answers another device code
//   toggling        a one-byte read of the byte just read alone has bit 6 inverted, as while a
//                   chip erases
//   read-noise      the second read at flash offset 0x10000 has bit 0 of its first byte inverted
//   page-end        a read of fewer than 32 bytes that ends at a 32 KB page's end has its last
//                   byte inverted
//   size-ignored    a read whose record size does not fit its length is carried out anyway
//   thread-bound    requests and register writes from any thread but VelOpen's are refused
//   slow-small      a request of at most 8 bytes takes 25 ms
//   program-page0   a program request goes to page 0 (the loader's), whatever page it names
//   program-page1   a program request goes to page 1 (the image at 0x8000)
//   swap-pages      reads of pages 1 and 2 (0x8000 and 0x10000) each give the other page
//   spew            VelOpen starts a thread that writes to standard output and error without end
//   fork-helper     the first VelAdapterGetHandle starts a program that keeps standard output and error
//                   and lives VELODD_HELPER_S seconds (default 30); its id is appended to
//                   VELODD_HELPER_PIDS
// and once in a run of the kit (VELODD_FIRED names a file made when it happens):
//   hang            the VELODD_AT-th request or register write (default 50) never returns
//   crash           that call ends the process with SIGSEGV, as a bad pointer does
//   exit            that call ends the process with _exit(7)
//   exit-open       VelOpen ends the process with exit(0)
//   hang-program    the VELODD_AT-th program request never returns
//   ctrl-c          the VELODD_AT-th program request sends SIGINT to the caller's parent, as
//                   Ctrl-C on the terminal would
// Built a second time without VelClose, as a library that lacks an export.
#include "driver/vel_dll.h"
#include "tests/cli/wrapped_exports.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr std::int32_t kRefused = 1;
constexpr int kEventsFd = 3;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t NowMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void WriteAll(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void Append(const char* variable, const std::string& line)
{
    const char* path = std::getenv(variable);
    if (!path || !*path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        WriteAll(fd, line);
        close(fd);
    }
}

} // namespace

#define VEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::int32_t kBusy = 16;
constexpr std::int32_t kSharedHandle = 1;
constexpr std::uint8_t kRead = 5;
constexpr std::uint32_t kHeader = 16;
constexpr std::uint32_t kMinData = 8;
constexpr std::uint32_t kMaxRead = 32;
constexpr std::uint32_t kPageMask = 0x7FFF;
constexpr std::uint32_t kPageBytes = 0x8000;
constexpr std::uint16_t kBusRegister = 0x604;
constexpr std::uint32_t kIdentifyCycle = 0xA0555590;
constexpr std::uint32_t kResetCycle = 0xA05555F0;
constexpr std::uint32_t kDeviceCodeAddress = 0x808001;
constexpr std::uint32_t kNoiseAddress = 0x828000;
constexpr std::uint32_t kNoAddress = 0xFFFFFFFF;
constexpr std::uint8_t kToggleBit = 0x40;
constexpr auto kSlowRequest = std::chrono::milliseconds(25);
constexpr std::uint8_t kProgram = 16;
constexpr std::uint8_t kReadPage1 = 0x81;
constexpr std::uint8_t kReadPage2 = 0x82;
constexpr std::uint64_t kDefaultFaultCall = 50;
constexpr std::uint64_t kDefaultHelperSeconds = 30;
constexpr int kExitStatus = 7;
constexpr std::size_t kSpewChunk = 4096;

// The library every call is handed on to, and what the faults have seen so far.
struct Wrapped : WrappedExports {
    std::mutex mutex;
    bool loaded = false;
    std::string fault;
    std::thread::id opener;
    int handleCalls = 0;
    bool idMode = false;
    int identifications = 0;
    std::uint32_t lastSingle = kNoAddress;
    bool toggle = false;
    int noiseReads = 0;
    std::uint64_t transfers = 0;
};

Wrapped g_wrapped;

// Loads VELODD_WRAP's library once; false without one.
bool Wrapping()
{
    std::lock_guard lock(g_wrapped.mutex);
    if (g_wrapped.loaded)
        return true;
    if (!LoadWrappedExports(std::getenv("VELODD_WRAP"), &g_wrapped))
        return false;
    const char* fault = std::getenv("VELODD_FAULT");
    g_wrapped.fault = fault ? fault : "";
    g_wrapped.loaded = true;
    return true;
}

bool Fault(const char* name)
{
    return g_wrapped.fault == name;
}

// True the first time in a run that the once-only fault is due (VELODD_FIRED is then made).
bool FiresNow()
{
    const char* fired = std::getenv("VELODD_FIRED");
    if (!fired || !*fired)
        return true;
    const int fd = open(fired, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// keepAll: the helper is a copy of the caller that keeps every descriptor; else a program of its
// own (sleep) that keeps standard output and error only, started before this returns.
void StartHelper(bool keepAll)
{
    const std::string seconds = std::to_string(EnvNumber("VELODD_HELPER_S", kDefaultHelperSeconds));
    pid_t helper = -1;
    if (keepAll) {
        helper = fork();
        if (helper == 0) {
            sleep(static_cast<unsigned>(std::stoul(seconds)));
            _exit(0);
        }
    } else {
        std::string program = "/bin/sleep";
        std::string argument = seconds;
        char* args[] = {program.data(), argument.data(), nullptr};
        if (posix_spawn(&helper, program.c_str(), nullptr, nullptr, args, environ) != 0)
            helper = -1;
    }
    if (helper > 0)
        Append("VELODD_HELPER_PIDS", std::to_string(helper) + "\n");
}

// The once-only faults of a request or register write, at the VELODD_AT-th such call.
void TransferFault(bool program)
{
    const bool counted =
        Fault("hang") || Fault("crash") || Fault("exit") || ((Fault("hang-program") || Fault("ctrl-c")) && program);
    if (!counted)
        return;
    {
        std::lock_guard lock(g_wrapped.mutex);
        if (++g_wrapped.transfers != EnvNumber("VELODD_AT", kDefaultFaultCall) || !FiresNow())
            return;
    }
    if (Fault("ctrl-c")) {
        kill(getppid(), SIGINT);
        return;
    }
    if (Fault("hang") || Fault("hang-program"))
        for (;;)
            pause();
    if (Fault("crash")) {
        // As a bad pointer ends a process, whatever handler a sanitizer has put in.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    _exit(kExitStatus);
}

std::uint32_t Le(const std::uint8_t* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

std::int32_t WrappedOpen(void* block)
{
    {
        std::lock_guard lock(g_wrapped.mutex);
        g_wrapped.opener = std::this_thread::get_id();
        g_wrapped.handleCalls = 0;
    }
    if (Fault("exit-open") && FiresNow())
        std::exit(0);
    if (Fault("spew"))
        std::thread([] {
            const std::string chunk(kSpewChunk, 'y');
            for (int i = 0;; ++i)
                WriteAll(i % 2 ? STDERR_FILENO : STDOUT_FILENO, chunk);
        }).detach();
    return g_wrapped.open(block);
}

std::int32_t WrappedHandle(std::int32_t index, std::int32_t* handle)
{
    // Once a process, before the wrapped library opens the adapter's file: a helper started while
    // that file is open holds it from the spawn until its exec has closed it, and a reopen in that
    // instant would find the adapter busy for a reason that is not the fault under test.
    static std::once_flag helperStarted;
    if (Fault("fork-helper"))
        std::call_once(helperStarted, [] { StartHelper(false); });
    const std::int32_t result = g_wrapped.handle(index, handle);
    std::lock_guard lock(g_wrapped.mutex);
    if (Fault("refuses-other") && result == kBusy)
        return kRefused;
    if (Fault("shares") && result == kBusy) {
        *handle = kSharedHandle;
        return 0;
    }
    if (Fault("handle-changes") && result == 0 && g_wrapped.handleCalls++ > 0)
        ++*handle;
    return result;
}

// What a read's answer becomes under the fault, after the wrapped library carried it out.
void SpoilRead(std::uint32_t address, std::uint32_t length, std::uint8_t* data)
{
    const bool single = length == 1 && !g_wrapped.idMode;
    g_wrapped.toggle = single && address == g_wrapped.lastSingle && !g_wrapped.toggle;
    g_wrapped.lastSingle = single ? address : kNoAddress;
    if (Fault("toggling") && g_wrapped.toggle)
        data[0] ^= kToggleBit;
    if (Fault("id-flaky") && g_wrapped.idMode && address == kDeviceCodeAddress && g_wrapped.identifications % 2 == 0)
        data[0] ^= 1;
    if (Fault("read-noise") && address == kNoiseAddress && ++g_wrapped.noiseReads == 2)
        data[0] ^= 1;
    if (Fault("page-end") && length < kMaxRead && (address & kPageMask) + length == kPageBytes)
        data[length - 1] ^= 0xFF;
}

std::int32_t WrappedRequest(std::int32_t handle, void* record, std::uint32_t size)
{
    auto* bytes = static_cast<std::uint8_t*>(record);
    const std::uint32_t length = Le(bytes + 8, 2);
    {
        std::lock_guard lock(g_wrapped.mutex);
        if (Fault("thread-bound") && std::this_thread::get_id() != g_wrapped.opener)
            return kRefused;
        if (Fault("size-ignored") && bytes[0] == kRead)
            size = kHeader + std::max(length, kMinData);
    }
    if (Fault("slow-small") && length <= kMinData)
        std::this_thread::sleep_for(kSlowRequest);
    TransferFault(bytes[0] == kProgram);
    // A misrouted request goes to another page; the caller gets its record back as it sent it.
    const std::uint8_t page = bytes[3];
    if (bytes[0] == kProgram && (Fault("program-page0") || Fault("program-page1")))
        bytes[3] = Fault("program-page0") ? 0 : 1;
    if (bytes[0] == kRead && Fault("swap-pages") && (page == kReadPage1 || page == kReadPage2))
        bytes[3] = page == kReadPage1 ? kReadPage2 : kReadPage1;
    const std::int32_t result = g_wrapped.request(handle, record, size);
    bytes[3] = page;
    if (result == 0 && bytes[0] == kRead) {
        std::lock_guard lock(g_wrapped.mutex);
        SpoilRead(bytes[3] << 16 | Le(bytes + 4, 2), length, bytes + kHeader);
    }
    return result;
}

std::int32_t WrappedRegister(std::int32_t handle, void* record, std::uint32_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    {
        std::lock_guard lock(g_wrapped.mutex);
        if (Fault("thread-bound") && std::this_thread::get_id() != g_wrapped.opener)
            return kRefused;
        if (Le(bytes, 4) == kBusRegister && Le(bytes + 8, 4) == kIdentifyCycle) {
            g_wrapped.idMode = true;
            ++g_wrapped.identifications;
        } else if (Le(bytes, 4) == kBusRegister && Le(bytes + 8, 4) == kResetCycle) {
            g_wrapped.idMode = false;
        }
    }
    TransferFault(false);
    return g_wrapped.reg(handle, record, size);
}

} // namespace

VEL_EXPORT int32_t VelOpen(void* block)
{
    return Wrapping() ? WrappedOpen(block) : 0;
}

VEL_EXPORT int32_t VelGetNumAvailAdapters(uint32_t* count)
{
    if (Wrapping()) {
        const std::int32_t result = g_wrapped.count(count);
        if (Fault("count-minus-one"))
            *count = ~0U;
        return result;
    }
    *count = static_cast<uint32_t>(EnvNumber("VELODD_ADAPTERS", 1));
    return 0;
}

VEL_EXPORT int32_t VelAdapterGetHandle(int32_t index, int32_t* handle)
{
    if (Wrapping())
        return WrappedHandle(index, handle);
    const std::uint64_t begin = NowMicros();
    if (const std::uint64_t ms = EnvNumber("VELODD_OPEN_MS", 0)) {
        timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
        while (nanosleep(&wait, &wait) != 0) {
        }
    }
    Append("VELODD_OPEN_TRACE", std::to_string(begin) + " " + std::to_string(NowMicros()) + "\n");
    if (EnvNumber("VELODD_HELPER_S", 0))
        StartHelper(true);
    if (const std::uint64_t bytes = EnvNumber("VELODD_LINE_BYTES", 0))
        WriteAll(STDERR_FILENO, std::string(bytes, 'x') + "\n");
    if (const char* line = std::getenv("VELODD_FD_LINE"))
        WriteAll(kEventsFd, std::string(line) + "\n");
    return kRefused;
}

VEL_EXPORT int32_t VelAdapterGetUsbRequest(int32_t handle, void* record, uint32_t size)
{
    return Wrapping() ? WrappedRequest(handle, record, size) : kRefused;
}

VEL_EXPORT int32_t SysDriverHwRegisterSet(int32_t handle, void* record, uint32_t size)
{
    return Wrapping() ? WrappedRegister(handle, record, size) : kRefused;
}

#ifndef VELODD_WITHOUT_CLOSE
VEL_EXPORT int32_t VelClose(void)
{
    return Wrapping() ? g_wrapped.close() : 0;
}
#endif
