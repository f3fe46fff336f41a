/*
 * Wraps open, fstat, pread and write so that callers get whole reads and writes or an errno saying
 * why not. ReadInputFile chains them: OpenRegularFile yields the descriptor and the size, the size
 * is checked against the limit, then ReadAt fills a buffer of exactly that size.
 */
#include "sys/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

[[nodiscard]] bool OpenRegularFile(const std::string& path, Descriptor* file, std::uint64_t* size, int* err)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; a refused file is closed
    // when opened goes out of scope.
    Descriptor opened(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!opened.Valid() || fstat(opened.Get(), &status) != 0) {
        *err = errno;
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        // Says why for a folder; another kind of file has no errno of its own.
        *err = S_ISDIR(status.st_mode) ? EISDIR : 0;
        return false;
    }
    *file = std::move(opened);
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

[[nodiscard]] bool ReadAt(int fd, std::uint64_t offset, void* destination, std::size_t count, std::size_t* got,
                          int* err)
{
    auto* bytes = static_cast<std::uint8_t*>(destination);
    *got = 0;
    *err = 0;
    while (*got < count) {
        const ssize_t n = pread(fd, bytes + *got, count - *got, static_cast<off_t>(offset + *got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = errno;
            return false;
        }
        // A zero-byte read is the end of the file: *got stays below count and the call still
        // succeeds.
        if (n == 0)
            break;
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void WriteLastWords(int fd, const void* data, std::size_t size)
{
    // Nowhere is left to say that these words were lost.
    static_cast<void>(WriteAll(fd, data, size));
}

InputFile ReadInputFile(const std::string& path, std::uint64_t maxSize)
{
    InputFile input;
    Descriptor file;
    if (!OpenRegularFile(path, &file, &input.size, &input.error))
        return input;
    input.opened = true;
    // A file over the limit is reported as opened but not complete, with bytes empty and error 0.
    if (input.size > maxSize)
        return input;
    input.bytes.resize(static_cast<std::size_t>(input.size));
    std::size_t got = 0;
    input.complete =
        ReadAt(file.Get(), 0, input.bytes.data(), input.bytes.size(), &got, &input.error) && got == input.bytes.size();
    return input;
}
