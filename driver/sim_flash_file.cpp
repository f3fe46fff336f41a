#include "driver/sim_flash_file.h"

#include "driver/sim_constants.h"
#include "driver/sim_factory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace sim {

namespace {

std::string Describe(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

[[nodiscard]] bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates the file whole under a temporary name and links it into place, so that a reader never
// sees a half-made flash file. The temporary name must be new: whatever stands there already,
// a file or a planted symbolic link, is neither followed nor truncated nor removed.
[[nodiscard]] bool CreateFactoryFile(const std::string& path, std::string& error)
{
    std::error_code ec;
    const std::filesystem::path target(path);
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), ec);
    const std::string temp = path + ".new." + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Describe("cannot create", temp);
        return false;
    }
    std::vector<std::uint8_t> cells(kFlashBytes);
    WriteFactoryContent(cells.data());
    const bool ok = WriteAll(fd, cells.data(), cells.size()) && fsync(fd) == 0;
    close(fd);
    // link() fails when another process created the file first; then use theirs.
    if (!ok || (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)) {
        error = Describe("cannot create", path);
        unlink(temp.c_str());
        return false;
    }
    unlink(temp.c_str());
    return true;
}

} // namespace

std::unique_ptr<SimFlashFile> SimFlashFile::Open(const std::string& path, FlashFileStatus& status, std::string& error)
{
    status = FlashFileStatus::Failed;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT && !CreateFactoryFile(path, error))
        return nullptr;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = Describe("cannot open flash file", path);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            status = FlashFileStatus::Busy;
            error = "flash file " + path + " is in use by another program";
        } else {
            error = Describe("cannot lock flash file", path);
        }
        close(fd);
        return nullptr;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kFlashBytes)) {
        error = "flash file " + path + " is not a regular file of " + std::to_string(kFlashBytes)
                + " bytes; refusing to use it (remove it to start from a factory-fresh adapter)";
        close(fd);
        return nullptr;
    }
    // A page of a shared map whose block the file system cannot provide ends the process with
    // SIGBUS (a sparse file on a full disk): the blocks are reserved first, or the file refused.
    if (const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(kFlashBytes)); reserved != 0) {
        error = "cannot reserve space for flash file " + path + ": " + std::strerror(reserved);
        close(fd);
        return nullptr;
    }
    void* map = mmap(nullptr, kFlashBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        error = Describe("cannot map flash file", path);
        close(fd);
        return nullptr;
    }
    status = FlashFileStatus::Ok;
    return std::unique_ptr<SimFlashFile>(new SimFlashFile(fd, static_cast<std::uint8_t*>(map)));
}

SimFlashFile::~SimFlashFile()
{
    munmap(m_cells, kFlashBytes);
    close(m_fd); // releases the flock
}

} // namespace sim
