/*
 * Holds the helpers the commands share: it splits arguments into flags and operands, reports usage
 * errors, opens the adapter with an explanation, prints lines, hex and JSON, reads input files
 * whole and writes output files whole or not at all. An output write runs ResolveTarget, which
 * follows a symbolic link to its regular file, then CreateTemporary beside that file, WriteAll, a
 * copy of owner and mode, fsync, a second ResolveTarget, rename, and an fsync of the folder.
 * CheckedOutput ends a command by flushing both standard streams and turning any write failure
 * into kExitFailed.
 */
#include "cli/cli_support.h"

#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "device/adapter.h"
#include "i18n/i18n.h"
#include "update/update_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

int ParseCommandLine(int argc, char** argv, const char* command, const char* help,
                     std::initializer_list<const char*> allowedFlags, std::size_t operands, const char* operandNames,
                     CommandLine& out)
{
    const std::vector<std::string> args(argv, argv + argc);
    // Help comes before every other check: a -h or --help anywhere, even beside an unknown flag or
    // the wrong operand count, prints help and returns 0.
    if (std::find(args.begin(), args.end(), "-h") != args.end()
        || std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fputs(help, stdout);
        return 0;
    }
    for (const std::string& arg : args) {
        // Any argument longer than one character that begins with '-' is taken as a flag, so a
        // lone "-" is an operand and an operand that begins with '-' cannot be given.
        if (arg.size() > 1 && arg[0] == '-') {
            const bool allowed =
                std::any_of(allowedFlags.begin(), allowedFlags.end(), [&](const char* flag) { return arg == flag; });
            if (!allowed)
                return UsageError(command, "unknown option '" + arg + "'");
            // A flag given twice is stored once, because flags is a set.
            out.flags.insert(arg);
        } else {
            out.operands.push_back(arg);
        }
    }
    // The count is checked only after every flag has passed. For example, with operands 1 and the
    // arguments "a b", the message is "expects " followed by operandNames.
    if (out.operands.size() != operands)
        return UsageError(command,
                          operands == 0 ? std::string("takes no operands") : std::string("expects ") + operandNames);
    return -1;
}

int UsageError(const char* command, const std::string& message)
{
    std::fprintf(stderr, "velflash-cli %s: %s\nTry 'velflash-cli %s --help' for more information.\n", command,
                 message.c_str(), command);
    return 2;
}

bool OpenAdapterOrExplain()
{
    // OpenAdapter returns -1 on failure; any other value counts as open.
    if (OpenAdapter() != -1)
        return true;
    std::fprintf(stderr, "%s\n", Translate(kTextDriverFailed));
    // The driver-failure line is always printed. A second line depends on why the open failed, and
    // any other failure gets none.
    switch (LastOpenFailure()) {
    case OpenFailure::AdapterBusy:
        std::fprintf(stderr, "%s\n", Translate(kTextAdapterBusy));
        break;
    case OpenFailure::LibraryUnavailable:
        std::fprintf(stderr, "%s\n", LastOpenDetail().c_str());
        break;
    case OpenFailure::NoAdapter:
        std::fprintf(stderr, "%s", Translate(N_("No adapter is attached.\n")));
        break;
    case OpenFailure::IndexOutOfRange:
        // The singular or plural wording follows the count. Index 3 with two adapters gives "There
        // is no adapter 3: the driver library counts 2 adapters (0 to 1)."
        PrintLine(stderr, TranslateFormat(
                              AdapterCount() == 1
                                  ? N_("There is no adapter %s: the driver library counts %s adapter (0 to %s).\n")
                                  : N_("There is no adapter %s: the driver library counts %s adapters (0 to %s).\n"),
                              std::to_string(AdapterIndex()), std::to_string(AdapterCount()),
                              std::to_string(AdapterCount() - 1)));
        break;
    default:
        break;
    }
    return false;
}

bool PrintLine(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
    // An empty text still gets its line feed, so it prints a blank line.
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', stream);
    // The flush makes a failed write show up here and not at some later call.
    return std::fflush(stream) == 0 && !std::ferror(stream);
}

std::string Hex(std::uint32_t value, int digits)
{
    char text[16];
    // digits is a minimum width and never cuts a longer value: Hex(0x5, 2) gives "0x05".
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

void PrintJson(const nlohmann::ordered_json& value)
{
    // An indent of -1 writes one compact line. ensure_ascii is false, so UTF-8 is kept as it is,
    // and replace puts U+FFFD for invalid bytes where dump would otherwise throw.
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

// Owns one descriptor and closes it when destroyed; copying is deleted, so there is only ever one
// owner to close it.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    // Closes now; false when closing reports an error (a write that failed late).
    bool Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        // The field is cleared before close, so a second Close or the destructor never closes the
        // number again. With nothing open, Close reports success.
        return fd < 0 || close(fd) == 0;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as a failure, which stops the loop from spinning without
        // progress.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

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

// Where the bytes for path go, and what stands there now.
struct OutputTarget {
    std::string file; // the path, or the regular file a symbolic link leads to
    bool exists = false;
    struct stat status {};
};

bool ResolveTarget(const std::string& path, OutputTarget& target, std::string& error)
{
    const std::string shown = TerminalSafe(path);
    target = {};
    target.file = path;
    struct stat link {};
    // lstat looks at the name itself and not at where a link leads. A missing name is accepted
    // with exists false, and the write then makes a new file.
    if (lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT)
            return true;
        error = "cannot write " + shown + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(link.st_mode)) {
        // The link is resolved so that the rename replaces the file it leads to and leaves the
        // link in place. realpath reports ENOENT for a dangling link.
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) == nullptr) {
            error = errno == ENOENT ? "refusing to write through the dangling symbolic link " + shown
                                    : "cannot write " + shown + ": " + std::strerror(errno);
            return false;
        }
        target.file = resolved;
    }
    // stat follows the path and fills status, whose mode and owner are copied onto the replacement
    // later.
    if (stat(target.file.c_str(), &target.status) != 0) {
        error = "cannot write " + shown + ": " + std::strerror(errno);
        return false;
    }
    target.exists = true;
    if (!S_ISREG(target.status.st_mode)) {
        error = "refusing to write " + shown + ": it is " + KindOf(target.status.st_mode) + ", not a regular file";
        return false;
    }
    // AT_EACCESS checks access with the effective user and group IDs, the ones the later open and
    // rename run under.
    if (faccessat(AT_FDCWD, target.file.c_str(), W_OK, AT_EACCESS) != 0) {
        error = "cannot write " + shown + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Creates a new file beside target.file with a name of its own; the umask applies to its mode.
int CreateTemporary(const std::string& file, std::string& name)
{
    std::random_device random;
    // The name is retried only on EEXIST, up to 100 times. Any other error returns -1 at once,
    // with errno left for the caller's message.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".part%08x", static_cast<unsigned>(random()));
        name = file + suffix;
        // O_EXCL never opens a file that already exists, so an existing file is never truncated
        // under the temporary name.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

std::string FolderOf(const std::string& file)
{
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    // A bare name such as "out.bin" has an empty parent, so "." is used and the folder sync opens
    // the current folder.
    return folder.empty() ? std::string(".") : folder.string();
}

} // namespace

InputFile ReadInputFile(const std::string& path, std::uint64_t maxSize)
{
    InputFile input;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test that follows
    // then rejects it.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.Get() < 0 || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return input;
    input.opened = true;
    input.size = static_cast<std::uint64_t>(status.st_size);
    // For an oversized file, opened is true and size is set but bytes stays empty, so the caller
    // can name the size in its refusal.
    if (input.size > maxSize)
        return input;
    input.bytes.resize(static_cast<std::size_t>(input.size));
    std::size_t done = 0;
    while (done < input.bytes.size()) {
        const ssize_t n = read(file.Get(), input.bytes.data() + done, input.bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 before the end means the file shrank, and complete stays false.
        if (n <= 0)
            return input;
        done += static_cast<std::size_t>(n);
    }
    input.complete = true;
    return input;
}

bool CheckOutputTarget(const std::string& path, std::string& error)
{
    OutputTarget target;
    return ResolveTarget(path, target, error);
}

bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size, std::string& error)
{
    OutputTarget target;
    if (!ResolveTarget(path, target, error))
        return false;
    const std::string shown = TerminalSafe(path);
    std::string temporary;
    Descriptor file(CreateTemporary(target.file, temporary));
    if (file.Get() < 0) {
        error = "cannot create a file beside " + shown + ": " + std::strerror(errno);
        return false;
    }
    // The first failure's reason is the one reported.
    int failure = 0;
    // Records the first failure's errno, or EIO when a call failed without setting errno. It
    // returns whether every step so far has succeeded.
    const auto check = [&failure](bool done) {
        if (!done && failure == 0)
            failure = errno != 0 ? errno : EIO;
        return failure == 0;
    };
    // Owner and mode are copied only when an existing file is replaced; a new file keeps 0666 less
    // the umask.
    if (check(WriteAll(file.Get(), data, size)) && target.exists) {
        // Owner first: changing it may clear the set-id bits that the mode then puts back.
        [[maybe_unused]] const int owned = fchown(file.Get(), target.status.st_uid, target.status.st_gid);
        // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type
        // bits.
        check(fchmod(file.Get(), target.status.st_mode & 07777) == 0);
    }
    // The data is synced before the rename, so the name never comes to stand on data that is not
    // yet on disk.
    if (failure == 0)
        check(fsync(file.Get()) == 0);
    // Close runs even after a failure so the descriptor is released. An error from it counts only
    // when nothing failed earlier.
    check(file.Close());
    if (failure == 0) {
        // What stands under the name may have changed since it was looked at.
        OutputTarget now;
        // A target replaced meanwhile by a folder or link, say, is refused here. The temporary
        // file is removed, and error holds ResolveTarget's reason.
        if (!ResolveTarget(path, now, error)) {
            unlink(temporary.c_str());
            return false;
        }
        // The rename goes over target.file, the resolved path, so a symbolic link at path stays a
        // link.
        check(std::rename(temporary.c_str(), target.file.c_str()) == 0);
    }
    if (failure != 0) {
        error = "cannot write " + shown + ": " + std::strerror(failure);
        // The temporary file is removed on every failure, so no partial file is left behind.
        unlink(temporary.c_str());
        return false;
    }
    const Descriptor folder(open(FolderOf(target.file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The folder sync makes the rename itself durable. If it fails, the new file is already in
    // place, and the message says so.
    if (folder.Get() < 0 || fsync(folder.Get()) != 0) {
        error = shown + " was written, but its folder could not be synced: " + std::strerror(errno);
        return false;
    }
    return true;
}

int CheckedOutput(const char* command, int status)
{
    // errno is cleared so a stale value is not printed when the flush fails without setting it.
    errno = 0;
    const bool outputWritten = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!outputWritten) {
        const int error = errno;
        std::fprintf(stderr, "velflash-cli %s: cannot write standard output%s%s\n", command, error ? ": " : "",
                     error ? std::strerror(error) : "");
    }
    const bool errorsWritten = std::fflush(stderr) == 0 && !std::ferror(stderr);
    // A failure on standard error cannot be reported anywhere, but it still turns the status into
    // kExitFailed.
    return outputWritten && errorsWritten ? status : kExitFailed;
}
