#include "sys/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

Descriptor OpenRegularFile(const std::string& path, std::uint64_t& size)
{
    Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!file.Valid() || fstat(file.Get(), &status) != 0)
        return Descriptor();
    if (!S_ISREG(status.st_mode)) {
        // Says why for a folder; another kind of file has no errno of its own.
        errno = S_ISDIR(status.st_mode) ? EISDIR : 0;
        return Descriptor();
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

std::size_t ReadAt(int fd, std::uint64_t offset, void* destination, std::size_t count)
{
    auto* bytes = static_cast<std::uint8_t*>(destination);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool WriteAll(int fd, const void* data, std::size_t size)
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

InputFile ReadInputFile(const std::string& path, std::uint64_t maxSize)
{
    InputFile input;
    const Descriptor file = OpenRegularFile(path, input.size);
    if (!file.Valid())
        return input;
    input.opened = true;
    if (input.size > maxSize)
        return input;
    input.bytes.resize(static_cast<std::size_t>(input.size));
    input.complete = ReadAt(file.Get(), 0, input.bytes.data(), input.bytes.size()) == input.bytes.size();
    return input;
}
