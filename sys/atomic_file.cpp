#include "sys/atomic_file.h"

#include "sys/descriptor.h"
#include "sys/file_io.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace {

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kTemporaryNameAttempts = 100;

// Holds the terminating signals back for as long as it lives; they arrive when it goes.
class HeldSignals {
public:
    HeldSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : kTerminatingSignals)
            sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &m_previous);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t m_previous;
};

std::string FolderOf(const std::string& file)
{
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

constexpr mode_t kNewFileMode = 0666;

// Writes the bytes and the old file's owner and mode, and syncs; false with the reason.
[[nodiscard]] bool Fill(int fd, const FileWriter& write, const OutputTarget& target, std::string* err)
{
    if (!write(fd, err))
        return false;
    if (target.exists) {
        // Owner first: changing it may clear the set-id bits that the mode then puts back.
        [[maybe_unused]] const int owned = fchown(fd, target.status.st_uid, target.status.st_gid);
        if (fchmod(fd, target.status.st_mode & 07777) != 0) {
            *err = std::strerror(errno);
            return false;
        }
    }
    if (fsync(fd) != 0) {
        *err = std::strerror(errno);
        return false;
    }
    return true;
}

FileWriter BytesWriter(const std::uint8_t* data, std::size_t size)
{
    return [data, size](int fd, std::string* err) {
        if (WriteAll(fd, data, size))
            return true;
        *err = std::strerror(errno);
        return false;
    };
}

// A name beside file that is likely new.
std::string TemporaryName(const std::string& file)
{
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".part%08x", static_cast<unsigned>(random()));
    return file + suffix;
}

// Creates a new file beside file with a name of its own; the umask applies to its mode.
Descriptor CreateNamedTemporary(const std::string& file, mode_t mode, std::string& name)
{
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        name = TemporaryName(file);
        Descriptor fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.Valid() || errno != EEXIST)
            return fd;
    }
    return Descriptor();
}

// Renames temporary over the target once the target still checks out; removes it otherwise.
[[nodiscard]] bool Publish(const std::string& path, const std::string& temporary, const std::string& file,
                           std::string* err)
{
    OutputTarget now;
    if (!ResolveOutputTarget(path, now, err)) {
        unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        *err = "cannot write " + TerminalSafe(path) + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

[[nodiscard]] bool SyncFolder(const std::string& path, const std::string& file, std::string* err)
{
    const Descriptor folder(open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid() || fsync(folder.Get()) != 0) {
        *err = TerminalSafe(path) + " was written, but its folder could not be synced: " + std::strerror(errno);
        return false;
    }
    return true;
}

[[nodiscard]] bool WriteNamed(const std::string& path, const OutputTarget& target, mode_t mode, const FileWriter& write,
                              std::string* err)
{
    const HeldSignals held;
    std::string temporary;
    Descriptor file = CreateNamedTemporary(target.file, mode, temporary);
    if (!file.Valid()) {
        *err = "cannot create a file beside " + TerminalSafe(path) + ": " + std::strerror(errno);
        return false;
    }
    std::string reason;
    bool filled = Fill(file.Get(), write, target, &reason);
    if (!file.Close() && filled) {
        filled = false;
        reason = std::strerror(errno);
    }
    if (!filled) {
        *err = "cannot write " + TerminalSafe(path) + ": " + reason;
        unlink(temporary.c_str());
        return false;
    }
    return Publish(path, temporary, target.file, err) && SyncFolder(path, target.file, err);
}

// Gives the unnamed file open as fd the name name. The descriptor's /proc entry needs no
// privilege; AT_EMPTY_PATH does where /proc is missing.
[[nodiscard]] bool LinkUnnamed(int fd, const std::string& name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
           || (errno != EEXIST && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0);
}

enum class Unnamed { Written, Failed, Unavailable };

// A file that was filled but could not be given a name is left open in filled, for its bytes to
// be copied to a named temporary instead.
Unnamed WriteUnnamed(const std::string& path, const OutputTarget& target, mode_t mode, const FileWriter& write,
                     Descriptor& filled, std::string* err)
{
    Descriptor file(open(FolderOf(target.file).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!file.Valid())
        return Unnamed::Unavailable;
    if (std::string reason; !Fill(file.Get(), write, target, &reason)) {
        *err = "cannot write " + TerminalSafe(path) + ": " + reason;
        return Unnamed::Failed;
    }
    const HeldSignals held;
    OutputTarget now;
    if (!ResolveOutputTarget(path, now, err))
        return Unnamed::Failed;
    // A target that does not exist is linked into place at once; one that does is replaced by
    // a rename from a name of the file's own.
    if (!now.exists && LinkUnnamed(file.Get(), now.file))
        return SyncFolder(path, now.file, err) ? Unnamed::Written : Unnamed::Failed;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string temporary = TemporaryName(now.file);
        if (LinkUnnamed(file.Get(), temporary))
            return Publish(path, temporary, now.file, err) && SyncFolder(path, now.file, err) ? Unnamed::Written
                                                                                              : Unnamed::Failed;
        if (errno != EEXIST)
            break;
    }
    filled = std::move(file);
    return Unnamed::Unavailable;
}

// Writes what the file open as source holds, from its start.
FileWriter CopyWriter(int source)
{
    return [source](int fd, std::string* err) {
        constexpr std::size_t kCopyBytes = 64 * 1024;
        std::vector<std::uint8_t> bytes(kCopyBytes);
        for (std::uint64_t offset = 0;;) {
            std::size_t got = 0;
            int readErrno = 0;
            if (!ReadAt(source, offset, bytes.data(), bytes.size(), &got, &readErrno)) {
                *err = std::strerror(readErrno);
                return false;
            }
            if (got > 0 && !WriteAll(fd, bytes.data(), got)) {
                *err = std::strerror(errno);
                return false;
            }
            if (got < bytes.size())
                return true;
            offset += got;
        }
    };
}

} // namespace

[[nodiscard]] bool WriteFileAtomicallyWith(const std::string& path, mode_t newFileMode, const FileWriter& write,
                                           std::string* err)
{
    OutputTarget target;
    if (!ResolveOutputTarget(path, target, err))
        return false;
    Descriptor filled;
    switch (WriteUnnamed(path, target, newFileMode, write, filled, err)) {
    case Unnamed::Written:
        return true;
    case Unnamed::Failed:
        return false;
    case Unnamed::Unavailable:
        break;
    }
    // The bytes are written once: a filled file that could not be named is copied.
    return WriteNamed(path, target, newFileMode, filled.Valid() ? CopyWriter(filled.Get()) : write, err);
}

[[nodiscard]] bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size,
                                       std::string* err)
{
    return WriteFileAtomicallyWith(path, kNewFileMode, BytesWriter(data, size), err);
}

[[nodiscard]] bool WriteFileThroughNamedTemporary(const std::string& path, const std::uint8_t* data, std::size_t size,
                                                  std::string* err)
{
    OutputTarget target;
    return ResolveOutputTarget(path, target, err)
           && WriteNamed(path, target, kNewFileMode, BytesWriter(data, size), err);
}
