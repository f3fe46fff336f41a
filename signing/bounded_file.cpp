#include "signing/bounded_file.h"

#include "sys/descriptor.h"
#include "sys/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

bool ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string* text, bool* missing, std::string* err)
{
    *missing = false;
    text->clear();
    // Opened without waiting: a FIFO put in the file's place cannot hold the program.
    Descriptor file;
    std::uint64_t size = 0;
    if (int openErrno = 0; !OpenRegularFile(path, &file, &size, &openErrno)) {
        // A link to nothing is a file that is there and cannot be read, not a file that is missing.
        struct stat link {};
        const bool dangling = openErrno == ENOENT && lstat(path.c_str(), &link) == 0;
        *missing = openErrno == ENOENT && !dangling;
        *err = dangling                                ? path + " is a link to a file that is not there"
               : openErrno == 0 || openErrno == EISDIR ? path + " is not a regular file"
                                                       : "open " + path + ": " + std::strerror(openErrno);
        return false;
    }
    // One byte past the bound tells a file that grew while it was read from one that fits.
    std::string bytes(maxBytes + 1, '\0');
    errno = 0;
    const std::size_t got = size > maxBytes ? bytes.size() : ReadAt(file.Get(), 0, bytes.data(), bytes.size());
    if (got > maxBytes) {
        *err = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    // A read that stopped short of the size the file had says why; one that found the file shorter
    // meanwhile takes what is there.
    if (got < size && errno != 0 && errno != EINTR) {
        *err = "read " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.resize(got);
    *text = std::move(bytes);
    return true;
}
