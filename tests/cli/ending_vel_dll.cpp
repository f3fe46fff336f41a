// A maker's libVelDll.so that ends badly: it hands every call on to the library VELEND_WRAP (the
// simulator) and, as the variables ask,
//   VELEND_EXIT_AT    calls exit(VELEND_EXIT_STATUS, default 0) in place of the Nth raw request,
//                     counted from the first after VelOpen: the program ends from inside the update
//   VELEND_HELPER_S   VelOpen starts a process that keeps every descriptor of the caller (its
//                     standard output among them) and lives this many seconds; its process id is
//                     written to the file VELEND_HELPER_PID
#include "driver/vel_dll.h"
#include "tests/cli/wrapped_exports.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#define VEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::uint64_t EnvNumber(const char* name)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : 0;
}

// The wrapped library, loaded on first use; the program's own loader keeps it until exit.
const WrappedExports& Library()
{
    static const WrappedExports wrapped = [] {
        WrappedExports w;
        if (!LoadWrappedExports(std::getenv("VELEND_WRAP"), &w))
            std::abort();
        return w;
    }();
    return wrapped;
}

std::atomic<std::uint64_t> g_requests{0};

void StartHelper(std::uint64_t seconds)
{
    const pid_t helper = fork();
    if (helper == 0) {
        sleep(static_cast<unsigned>(seconds));
        _exit(0);
    }
    if (const char* file = std::getenv("VELEND_HELPER_PID"); helper > 0 && file && *file) {
        const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string text = std::to_string(helper) + "\n";
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
            close(fd);
        }
    }
}

} // namespace

VEL_EXPORT int32_t VelOpen(void* block)
{
    g_requests = 0;
    if (const std::uint64_t seconds = EnvNumber("VELEND_HELPER_S"))
        StartHelper(seconds);
    return Library().open(block);
}

VEL_EXPORT int32_t VelGetNumAvailAdapters(uint32_t* count)
{
    return Library().count(count);
}

VEL_EXPORT int32_t VelAdapterGetHandle(int32_t index, int32_t* handle)
{
    return Library().handle(index, handle);
}

VEL_EXPORT int32_t VelAdapterGetUsbRequest(int32_t handle, void* record, uint32_t size)
{
    const std::uint64_t exitAt = EnvNumber("VELEND_EXIT_AT");
    if (exitAt != 0 && ++g_requests == exitAt)
        std::exit(static_cast<int>(EnvNumber("VELEND_EXIT_STATUS")));
    return Library().request(handle, record, size);
}

VEL_EXPORT int32_t SysDriverHwRegisterSet(int32_t handle, void* record, uint32_t size)
{
    return Library().reg(handle, record, size);
}

VEL_EXPORT int32_t VelClose(void)
{
    return Library().close();
}
