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
#include "driver/vel_dll.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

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

VEL_EXPORT int32_t VelOpen(void*)
{
    return 0;
}

VEL_EXPORT int32_t VelGetNumAvailAdapters(uint32_t* count)
{
    *count = static_cast<uint32_t>(EnvNumber("VELODD_ADAPTERS", 1));
    return 0;
}

VEL_EXPORT int32_t VelAdapterGetHandle(int32_t, int32_t*)
{
    const std::uint64_t begin = NowMicros();
    if (const std::uint64_t ms = EnvNumber("VELODD_OPEN_MS", 0)) {
        timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
        while (nanosleep(&wait, &wait) != 0) {
        }
    }
    Append("VELODD_OPEN_TRACE", std::to_string(begin) + " " + std::to_string(NowMicros()) + "\n");
    if (const std::uint64_t seconds = EnvNumber("VELODD_HELPER_S", 0)) {
        const pid_t helper = fork();
        if (helper == 0) {
            sleep(static_cast<unsigned>(seconds));
            _exit(0);
        }
        if (helper > 0)
            Append("VELODD_HELPER_PIDS", std::to_string(helper) + "\n");
    }
    if (const std::uint64_t bytes = EnvNumber("VELODD_LINE_BYTES", 0))
        WriteAll(STDERR_FILENO, std::string(bytes, 'x') + "\n");
    if (const char* line = std::getenv("VELODD_FD_LINE"))
        WriteAll(kEventsFd, std::string(line) + "\n");
    return kRefused;
}

VEL_EXPORT int32_t VelAdapterGetUsbRequest(int32_t, void*, uint32_t)
{
    return kRefused;
}

VEL_EXPORT int32_t SysDriverHwRegisterSet(int32_t, void*, uint32_t)
{
    return kRefused;
}

VEL_EXPORT int32_t VelClose(void)
{
    return 0;
}
