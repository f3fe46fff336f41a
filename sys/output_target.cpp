/*
 * Decides where an output's bytes may go and opens logs there. FollowLinks walks symbolic links
 * one hop at a time with lstat and readlink, so that each hop can be checked under the
 * protected-symlinks rule. Writable and FolderTakesNewFiles then test the final file and its
 * folder with the effective IDs. ResolveOutputTarget stops at that verdict. OpenLogOutput goes on
 * to open the file, checks what it actually opened with fstat, compares it with the guarded files
 * and the expected log start, and only then empties it.
 */
#include "sys/output_target.h"

#include "sys/file_io.h"
#include "sys/terminal_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinkHops = 40;
constexpr const char* kDevNull = "/dev/null";

std::string KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

std::string FolderHolding(const std::string& file)
{
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// The null device is recognised by its device number, compared with what /dev/null has now, so
// another name for the same device also counts.
[[nodiscard]] bool IsNullDevice(const struct stat& status)
{
    struct stat null {};
    return S_ISCHR(status.st_mode) && stat(kDevNull, &null) == 0 && S_ISCHR(null.st_mode)
           && status.st_rdev == null.st_rdev;
}

// The kernel's protected-symlinks rule for a link found at linkPath.
[[nodiscard]] bool MayFollow(const std::string& linkPath, const struct stat& link)
{
    struct stat folder {};
    if (stat(FolderHolding(linkPath).c_str(), &folder) != 0)
        return false;
    // Only a folder that is both sticky and world-writable restricts following; anywhere else any
    // link is followed.
    const bool stickyWorldWritable = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !stickyWorldWritable || link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

std::string Failure(const std::string& shown, int error)
{
    return "cannot write " + shown + ": " + std::strerror(error);
}

// Follows path's symbolic links one at a time, each under the protected-symlinks rule, to what
// the bytes would reach; target.exists tells whether something stands there.
[[nodiscard]] bool FollowLinks(const std::string& path, const std::string& shown, OutputTarget& target,
                               std::string* err)
{
    target = {};
    if (path.empty()) {
        *err = Failure(shown, ENOENT);
        return false;
    }
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat status {};
        if (lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                *err = Failure(shown, errno);
                return false;
            }
            // A missing first path is a new file to be made, but a missing file reached through a
            // link is refused, so that writing never creates a file where a link points.
            if (hops > 0) {
                *err = "refusing to write through the dangling symbolic link " + shown;
                return false;
            }
            target.file = current;
            return true;
        }
        if (!S_ISLNK(status.st_mode)) {
            target.file = current;
            target.exists = true;
            target.status = status;
            return true;
        }
        // hops counts the links already followed, so meeting a 41st link ends the walk with ELOOP.
        if (hops == kMaxLinkHops) {
            *err = Failure(shown, ELOOP);
            return false;
        }
        if (!MayFollow(current, status)) {
            *err = "refusing to follow the symbolic link " + shown
                   + ": it is in a sticky world-writable folder and belongs to neither you nor the folder's owner";
            return false;
        }
        char contents[PATH_MAX];
        // readlink adds no terminating NUL, so next is built from the returned length.
        const ssize_t length = readlink(current.c_str(), contents, sizeof contents - 1);
        if (length < 0) {
            *err = Failure(shown, errno);
            return false;
        }
        const std::string next(contents, static_cast<std::size_t>(length));
        // A relative link is resolved against the folder holding the link itself, not the current
        // directory: link a/b with contents c/d leads to a/c/d.
        current = next.front() == '/' ? next : FolderHolding(current) + "/" + next;
    }
}

// A new file can be made in file's folder.
[[nodiscard]] bool FolderTakesNewFiles(const std::string& file, const std::string& shown, std::string* err)
{
    const std::string folder = FolderHolding(file);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        *err = Failure(shown, errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        *err = Failure(shown, ENOTDIR);
        return false;
    }
    // AT_EACCESS checks with the effective IDs, the ones open and link will use; adding an entry
    // needs both write and search permission on the folder.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        *err = Failure(shown, errno);
        return false;
    }
    return true;
}

[[nodiscard]] bool Writable(const OutputTarget& target, const std::string& shown, bool nullDeviceTaken,
                            std::string* err)
{
    // nullDeviceTaken lets logs go to the null device, while outputs that are replaced whole
    // accept regular files only.
    if (!S_ISREG(target.status.st_mode) && !(nullDeviceTaken && IsNullDevice(target.status))) {
        *err = "refusing to write " + shown + ": it is " + KindOf(target.status.st_mode) + ", not a regular file";
        return false;
    }
    if (faccessat(AT_FDCWD, target.file.c_str(), W_OK, AT_EACCESS) != 0) {
        *err = Failure(shown, errno);
        return false;
    }
    return true;
}

[[nodiscard]] bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens file to be written as a log, without emptying it, and for reading too where the user may
// read it (so that what it holds can be looked at); created tells whether this call made it.
Descriptor OpenForLog(const std::string& file, bool& created)
{
    constexpr int kFlags = O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    // Trying O_EXCL first tells a file this call made apart from one already there, so a refused
    // existing file is never removed later; O_NOFOLLOW refuses a link swapped in since FollowLinks
    // ran.
    Descriptor opened(open(file.c_str(), O_RDWR | O_EXCL | kFlags, 0666));
    created = opened.Valid();
    if (created || errno != EEXIST)
        return opened;
    opened = Descriptor(open(file.c_str(), O_RDWR | kFlags, 0666));
    // A file the user may write but not read is still opened, write-only; BeginsWith then cannot
    // read it, so a non-empty one counts as foreign.
    if (!opened.Valid() && errno == EACCES)
        opened = Descriptor(open(file.c_str(), O_WRONLY | kFlags, 0666));
    return opened;
}

// The file open as fd begins with start; false when it cannot be read.
[[nodiscard]] bool BeginsWith(int fd, std::string_view start)
{
    std::string head(start.size(), '\0');
    std::size_t got = 0;
    int readErrno = 0;
    // A file shorter than start, or one that cannot be read, fails here just like one with other
    // contents.
    return ReadAt(fd, 0, head.data(), head.size(), &got, &readErrno) && got == head.size() && head == start;
}

} // namespace

[[nodiscard]] bool ResolveOutputTarget(const std::string& path, OutputTarget& target, std::string* err)
{
    const std::string shown = TerminalSafe(path);
    if (!FollowLinks(path, shown, target, err))
        return false;
    if (target.exists && !Writable(target, shown, false, err))
        return false;
    return FolderTakesNewFiles(target.file, shown, err);
}

[[nodiscard]] bool CheckOutputTarget(const std::string& path, std::string* err)
{
    OutputTarget target;
    return ResolveOutputTarget(path, target, err);
}

[[nodiscard]] bool SameRegularFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && S_ISREG(first.st_mode)
           && SameFile(first, second);
}

[[nodiscard]] bool OpenLogOutput(const std::string& path, const LogGuard& guard, Descriptor* file, LogOutputError* err)
{
    *err = {};
    const std::string shown = TerminalSafe(path);
    OutputTarget target;
    if (!FollowLinks(path, shown, target, &err->reason))
        return false;
    if (target.exists ? !Writable(target, shown, true, &err->reason)
                      : !FolderTakesNewFiles(target.file, shown, &err->reason))
        return false;
    // The links were followed above; a link put in their place since then is not. Nothing is
    // emptied before the opened file has passed the guard.
    bool created = false;
    Descriptor opened = OpenForLog(target.file, created);
    if (!opened.Valid()) {
        err->reason = Failure(shown, errno);
        return false;
    }
    // What was opened may not be what was looked at.
    OutputTarget openedTarget = target;
    if (fstat(opened.Get(), &openedTarget.status) != 0) {
        err->reason = Failure(shown, errno);
        return false;
    }
    if (!S_ISREG(openedTarget.status.st_mode) && !IsNullDevice(openedTarget.status)) {
        err->reason =
            "refusing to write " + shown + ": it is " + KindOf(openedTarget.status.st_mode) + ", not a regular file";
        return false;
    }
    // The null device passes straight through: it is not compared against the guard and is not
    // truncated.
    if (!S_ISREG(openedTarget.status.st_mode)) {
        *file = std::move(opened);
        return true;
    }
    for (const std::string& other : guard.others) {
        struct stat status {};
        // Files are compared by device and inode, so another path or link to an image or output is
        // caught; a file this call just made is removed again, so the refusal leaves nothing
        // behind.
        if (stat(other.c_str(), &status) == 0 && SameFile(status, openedTarget.status)) {
            err->clash = LogClash::OtherFile;
            err->clashingWith = other;
            if (created)
                unlink(target.file.c_str());
            return false;
        }
    }
    // An empty file needs no check, since truncating it would change nothing; a file just created
    // is always empty.
    if (openedTarget.status.st_size > 0) {
        if (!BeginsWith(opened.Get(), guard.ownStart)) {
            err->clash = LogClash::ForeignContents;
            return false;
        }
        // The file is emptied through the opened descriptor, so it is the file that passed the
        // checks that loses its contents.
        if (ftruncate(opened.Get(), 0) != 0) {
            err->reason = Failure(shown, errno);
            return false;
        }
    }
    *file = std::move(opened);
    return true;
}
