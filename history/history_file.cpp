#include "history/history_file.h"

#include "sys/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace {

constexpr mode_t kHistoryMode = 0600;
// How often a held lock is tried again while it is waited for.
constexpr std::chrono::milliseconds kLockRetry{20};
// How much of the file the reader takes at a time.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

bool Failed(std::string* err, const std::string& path)
{
    *err = path + ": " + std::strerror(errno);
    return false;
}

// An attempt that ends with the reason in *err.
bool FailedAttempt(std::string* err, const std::string& path)
{
    Failed(err, path);
    return true;
}

std::string NotRegular(const std::string& path, mode_t mode)
{
    const char* kind = S_ISLNK(mode)                    ? "a symbolic link"
                       : S_ISDIR(mode)                  ? "a folder"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : "something else";
    return path + ": it is " + std::string(kind) + ", not a regular file";
}

// Why open with O_NOFOLLOW | O_NONBLOCK failed: a link, or a FIFO without a reader, is named as
// what it is rather than by the errno those give.
std::string OpenFailureReason(const std::string& path)
{
    const int reason = errno;
    struct stat status {};
    if ((reason == ELOOP || reason == ENXIO || reason == EWOULDBLOCK) && lstat(path.c_str(), &status) == 0
        && !S_ISREG(status.st_mode))
        return NotRegular(path, status.st_mode);
    return path + ": " + std::strerror(reason);
}

// Takes the file's lock, waiting for another process's at most kHistoryLockWait.
[[nodiscard]] bool LockWithin(int fd, const std::string& path, std::string* err)
{
    const auto deadline = std::chrono::steady_clock::now() + kHistoryLockWait;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Failed(err, path);
        if (std::chrono::steady_clock::now() >= deadline) {
            *err = path + ": another process has held it locked for "
                   + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kHistoryLockWait).count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

// One attempt under the file's lock: true when done (written, or failed with *err set), false
// when the file was rotated by another process meanwhile and the caller must open it again.
[[nodiscard]] bool AppendUnderLock(const std::string& path, int fd, const std::string& line, bool& written,
                                   std::string* err)
{
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) != 0)
        return FailedAttempt(err, path);
    if (lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
        return false;
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size > 0 && size + line.size() > kHistoryRotateBytes) {
        if (rename(path.c_str(), (path + kHistoryOlderSuffix).c_str()) != 0)
            return FailedAttempt(err, path);
        return false;
    }
    if (!WriteAll(fd, line.data(), line.size())) {
        const int reason = errno;
        [[maybe_unused]] const int cut = ftruncate(fd, opened.st_size);
        errno = reason;
        return FailedAttempt(err, path);
    }
    written = true;
    return true;
}

} // namespace

namespace {

// The history file, opened without waiting and without following a link, taken only when it is
// a regular file, and locked within kHistoryLockWait; invalid with the reason in *err.
Descriptor OpenLocked(const std::string& path, std::string* err)
{
    Descriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         kHistoryMode));
    if (!file.Valid()) {
        *err = OpenFailureReason(path);
        return Descriptor();
    }
    struct stat status {};
    if (fstat(file.Get(), &status) != 0) {
        Failed(err, path);
        return Descriptor();
    }
    if (!S_ISREG(status.st_mode)) {
        *err = NotRegular(path, status.st_mode);
        return Descriptor();
    }
    if (!LockWithin(file.Get(), path, err))
        return Descriptor();
    return file;
}

} // namespace

[[nodiscard]] bool AppendHistoryLine(const std::string& folder, const std::string& line,
                                     const std::function<void()>& underLock, std::string* err)
{
    const std::string path = folder + "/" + kHistoryFileName;
    bool written = false;
    for (;;) {
        const Descriptor file = OpenLocked(path, err);
        if (!file.Valid())
            return false;
        if (AppendUnderLock(path, file.Get(), line, written, err)) {
            if (written && underLock)
                underLock();
            return written;
        }
    }
}

[[nodiscard]] bool UnderHistoryLock(const std::string& folder, const std::function<void()>& work, std::string* err)
{
    const Descriptor file = OpenLocked(folder + "/" + kHistoryFileName, err);
    if (!file.Valid())
        return false;
    work();
    return true;
}

bool HistoryLineReader::Open(const std::string& path, std::string* err)
{
    *this = HistoryLineReader();
    m_path = path;
    Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid()) {
        if (errno == ENOENT)
            return true;
        *err = OpenFailureReason(path);
        return false;
    }
    struct stat status {};
    if (fstat(file.Get(), &status) != 0)
        return Failed(err, path);
    if (!S_ISREG(status.st_mode)) {
        *err = NotRegular(path, status.st_mode);
        return false;
    }
    m_file = std::move(file);
    m_device = status.st_dev;
    m_inode = status.st_ino;
    m_unread = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool HistoryLineReader::SameFile(const HistoryLineReader& other) const
{
    return m_file.Valid() && other.m_file.Valid() && m_device == other.m_device && m_inode == other.m_inode;
}

// Puts the next chunk towards the file's start in front of what is held.
bool HistoryLineReader::Fill(std::string* err)
{
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(m_unread, kReadChunkBytes));
    std::string bytes(count, '\0');
    std::size_t got = 0;
    int readErrno = 0;
    if (!ReadAt(m_file.Get(), m_unread - count, bytes.data(), count, &got, &readErrno) || got != count) {
        *err = m_path + ": " + (readErrno != 0 ? std::strerror(readErrno) : "it became shorter while it was read");
        return false;
    }
    m_unread -= count;
    m_chunk.insert(0, bytes);
    return true;
}

bool HistoryLineReader::Previous(std::optional<std::string>* line, std::string* err)
{
    line->reset();
    if (!m_file.Valid())
        return true;
    // Set while the bytes held are the start of a line already known to be too long.
    bool tooLong = false;
    for (;;) {
        const std::size_t feed = m_chunk.rfind('\n');
        if (feed != std::string::npos || m_unread == 0) {
            const std::size_t begin = feed == std::string::npos ? 0 : feed + 1;
            const bool last = !m_started;
            const bool empty = begin == m_chunk.size();
            const bool oversized = tooLong || m_chunk.size() - begin > kMaxHistoryLineBytes;
            line->emplace(m_chunk, begin, std::string::npos);
            m_chunk.resize(feed == std::string::npos ? 0 : feed);
            m_started = true;
            if (feed == std::string::npos)
                m_file = Descriptor();
            tooLong = false;
            if (oversized) {
                ++m_oversized;
                line->reset();
            } else if (!(last && empty)) {
                return true;
            }
            line->reset();
            if (!m_file.Valid())
                return true;
            continue;
        }
        if (m_chunk.size() > kMaxHistoryLineBytes) {
            tooLong = true;
            m_chunk.clear();
        }
        if (!Fill(err)) {
            m_file = Descriptor();
            return false;
        }
    }
}

[[nodiscard]] bool ReadHistoryLines(const std::string& folder, std::vector<std::string>* newestFirst, std::string* err)
{
    newestFirst->clear();
    const std::string path = folder + "/" + kHistoryFileName;
    for (const std::string& name : {path, path + kHistoryOlderSuffix}) {
        HistoryLineReader reader;
        if (!reader.Open(name, err))
            return false;
        for (std::optional<std::string> line;;) {
            if (!reader.Previous(&line, err))
                return false;
            if (!line)
                break;
            newestFirst->push_back(*line);
        }
    }
    return true;
}
