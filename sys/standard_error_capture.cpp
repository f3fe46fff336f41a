#include "sys/standard_error_capture.h"

#include "sys/descriptor.h"
#include "sys/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string Failure(const char* call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

// Passes on everything the memory file holds to standard error, a piece at a time, and gives
// its last kMaxCapturedErrorBytes: a library that writes without end cannot fill the memory.
std::string PassOnAndKeepTail(int fd)
{
    std::string tail;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const auto count = static_cast<std::size_t>(n);
        WriteLastWords(STDERR_FILENO, buffer, count);
        tail.append(buffer, count);
        if (tail.size() > kMaxCapturedErrorBytes)
            tail.erase(0, tail.size() - kMaxCapturedErrorBytes);
        offset += n;
    }
    return tail;
}

} // namespace

[[nodiscard]] bool CaptureStandardError(const std::function<void()>& call, std::string* captured, std::string* err)
{
    captured->clear();
    std::fflush(stderr);
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) {
        call();
        *err = "standard error is closed";
        return false;
    }
    const Descriptor memory(memfd_create("velflash-stderr", MFD_CLOEXEC));
    if (!memory.Valid()) {
        *err = Failure("memfd_create");
        call();
        return false;
    }
    const Descriptor saved(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved.Valid() || dup2(memory.Get(), STDERR_FILENO) < 0) {
        *err = Failure(saved.Valid() ? "dup2" : "fcntl");
        call();
        return false;
    }
    call();
    std::fflush(stderr);
    if (dup2(saved.Get(), STDERR_FILENO) < 0) {
        *err = Failure("dup2");
        return false;
    }
    // Shown where it would have gone, a moment later.
    *captured = PassOnAndKeepTail(memory.Get());
    return true;
}
