#include "signing/bounded_file.h"

#include "sys/descriptor.h"
#include "sys/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

[[nodiscard]] bool ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string* text, bool* missing,
                                   std::string* err)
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
    std::size_t got = bytes.size();
    int readErrno = 0;
    // A read that fails says why; one that found the file shorter meanwhile takes what is there.
    if (size <= maxBytes && !ReadAt(file.Get(), 0, bytes.data(), bytes.size(), &got, &readErrno)) {
        *err = "read " + path + ": " + std::strerror(readErrno);
        return false;
    }
    if (got > maxBytes) {
        *err = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    bytes.resize(got);
    *text = std::move(bytes);
    return true;
}
