#include "history/history_file.h"

#include "sys/descriptor.h"
#include "sys/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t kHistoryMode = 0600;
// Lines of a history larger than this are not read (it is rotated long before).
constexpr std::uint64_t kMaxReadBytes = 16 * kHistoryRotateBytes;

bool Failed(std::string& error, const std::string& path)
{
    error = path + ": " + std::strerror(errno);
    return false;
}

// An attempt that ends with the reason in error.
bool FailedAttempt(std::string& error, const std::string& path)
{
    Failed(error, path);
    return true;
}

// One attempt under the file's lock: true when done (written, or failed with error set), false
// when the file was rotated by another process meanwhile and the caller must open it again.
bool AppendUnderLock(const std::string& path, int fd, const std::string& line, bool& written, std::string& error)
{
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) != 0)
        return FailedAttempt(error, path);
    if (stat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
        return false;
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size > 0 && size + line.size() > kHistoryRotateBytes) {
        if (rename(path.c_str(), (path + kHistoryOlderSuffix).c_str()) != 0)
            return FailedAttempt(error, path);
        return false;
    }
    if (!WriteAll(fd, line.data(), line.size())) {
        const int reason = errno;
        [[maybe_unused]] const int cut = ftruncate(fd, opened.st_size);
        errno = reason;
        return FailedAttempt(error, path);
    }
    written = true;
    return true;
}

void AppendLinesNewestFirst(const std::string& text, std::vector<std::string>& lines)
{
    std::vector<std::string> ordered;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        ordered.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.insert(lines.end(), ordered.rbegin(), ordered.rend());
}

// Missing is empty; false with error when it exists and cannot be read whole.
bool ReadLines(const std::string& path, std::vector<std::string>& lines, std::string& error)
{
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return true;
    const InputFile file = ReadInputFile(path, kMaxReadBytes);
    if (!file.opened || !file.complete) {
        error = path + ": " + (file.opened ? "too large to read" : std::strerror(errno ? errno : EINVAL));
        return false;
    }
    AppendLinesNewestFirst(std::string(file.bytes.begin(), file.bytes.end()), lines);
    return true;
}

} // namespace

bool AppendHistoryLine(const std::string& folder, const std::string& line, std::string& error,
                       const std::function<void()>& underLock)
{
    const std::string path = folder + "/" + kHistoryFileName;
    bool written = false;
    for (;;) {
        const Descriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kHistoryMode));
        if (!file.Valid())
            return Failed(error, path);
        if (flock(file.Get(), LOCK_EX) != 0)
            return Failed(error, path);
        if (AppendUnderLock(path, file.Get(), line, written, error)) {
            if (written && underLock)
                underLock();
            return written;
        }
    }
}

bool UnderHistoryLock(const std::string& folder, const std::function<void()>& work, std::string& error)
{
    const std::string path = folder + "/" + kHistoryFileName;
    const Descriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kHistoryMode));
    if (!file.Valid() || flock(file.Get(), LOCK_EX) != 0)
        return Failed(error, path);
    work();
    return true;
}

bool ReadHistoryLines(const std::string& folder, std::vector<std::string>& newestFirst, std::string& error)
{
    const std::string path = folder + "/" + kHistoryFileName;
    newestFirst.clear();
    return ReadLines(path, newestFirst, error) && ReadLines(path + kHistoryOlderSuffix, newestFirst, error);
}
