#include "signing/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string* text, bool* missing, std::string* err)
{
    *missing = false;
    text->clear();
    // O_NONBLOCK: a FIFO put in the file's place cannot hold the program before it is refused.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *missing = errno == ENOENT;
        *err = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *err = "stat " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *err = path + " is not a regular file";
        ok = false;
    }
    // One byte past the bound tells a file that grew while it was read from one that fits.
    char buffer[4096];
    while (ok) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *err = "read " + path + ": " + std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text->size() + static_cast<std::size_t>(got) > maxBytes) {
            *err = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            ok = false;
        } else {
            text->append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (!ok)
        text->clear();
    return ok;
}
