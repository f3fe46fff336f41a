/*
 * Builds a large file cheaply. Each piece is written with pwrite at its own offset and the gaps
 * are never written. ftruncate then sets the final length, so any space past the last piece stays
 * a hole, and a smaller size cuts the file short.
 */
#include "tests/support/sparse_file.h"

#include <fcntl.h>
#include <unistd.h>

bool WriteSparseFile(const std::string& path, const std::vector<ContainerPiece>& pieces, std::uint64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    // Once ok is false the && skips the remaining pwrites; a short write counts as a failure.
    for (const ContainerPiece& piece : pieces)
        ok = ok
             && pwrite(fd, piece.bytes.data(), piece.bytes.size(), static_cast<off_t>(piece.offset))
                    == static_cast<ssize_t>(piece.bytes.size());
    ok = ok && ftruncate(fd, static_cast<off_t>(size)) == 0;
    // The descriptor is closed on every path, and a failed close also makes the result false.
    return close(fd) == 0 && ok;
}
