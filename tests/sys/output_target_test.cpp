// Output files: which targets are written and which refused, with what words, and that an
// interrupted write leaves the old file or the whole new one and nothing beside it.
#include "sys/atomic_file.h"
#include "sys/output_target.h"
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// The contents differ in both bytes and length, so reading a file back shows which write it holds.
const std::vector<std::uint8_t> kOld = {'o', 'l', 'd'};
const std::vector<std::uint8_t> kNew = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};
// Owners that are neither the caller (root, for these cases) nor each other.
constexpr uid_t kOtherUser = 4242;
// Neither owner is root, so a link owned by kOtherUser passes neither ownership test of the
// sticky-folder rule.
constexpr uid_t kFolderOwner = 4343;

// One output target: how to build it, the name to write, and what must hold afterwards.
struct TargetCase {
    const char* name;
    // Makes what stands at dir/out; false when this machine cannot make it (not root).
    std::function<bool(const TempDir& dir)> make;
    std::string target;  // the name written, relative to the folder; "out" unless said
    std::string error;   // the refusal after the shown name, empty when the target is written
    std::string written; // the file that holds the new bytes afterwards
    mode_t mode;         // its mode then
};

// Cases that need chown, lchown or mknod can only be built as root, and root also writes past a
// 0444 mode.
bool Root()
{
    return geteuid() == 0;
}

// Masks the mode to its permission, setuid, setgid and sticky bits; 0 when stat fails.
mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A sticky world-writable folder (as /tmp) owned by kFolderOwner, holding a link to dir/file
// owned by linkOwner.
bool LinkInStickyFolder(const TempDir& dir, uid_t linkOwner)
{
    // Root() is tested before anything else, so without root nothing but dir/file is made. The
    // chmod to 01777 is needed because mkdir's 0777 is cut by the test's umask 027 to 0750.
    const std::string folder = dir.File("shared");
    dir.Write("file", kOld);
    return Root() && mkdir(folder.c_str(), 0777) == 0 && chmod(folder.c_str(), 01777) == 0
           && chown(folder.c_str(), kFolderOwner, kFolderOwner) == 0
           && symlink(dir.File("file").c_str(), (folder + "/out").c_str()) == 0
           && lchown((folder + "/out").c_str(), linkOwner, linkOwner) == 0;
}

// For each case the test builds the target in a fresh folder. It checks that CheckOutputTarget and
// WriteFileAtomically agree in both verdict and wording, then checks the written bytes and mode,
// or the refusal text and an untouched folder.
TEST(OutputTarget, WritesRegularFilesAndRefusesEverythingElse)
{
    // With umask 027 a newly created file is expected to end at 0640, read-write for the owner and
    // read-only for the group.
    const mode_t previousMask = umask(027);
    const std::string notRegular = ", not a regular file";
    const TargetCase cases[] = {
        {"new file takes the umask", [](const TempDir&) { return true; }, "out", "", "out", 0640},
        {"existing file keeps its mode",
         [](const TempDir& dir) {
             return !dir.Write("out", kOld).empty() && chmod(dir.File("out").c_str(), 0604) == 0;
         },
         "out", "", "out", 0604},
        {"read-only file",
         [](const TempDir& dir) {
             return !dir.Write("out", kOld).empty() && chmod(dir.File("out").c_str(), 0444) == 0;
         },
         "out", Root() ? "" : ": Permission denied", "out", 0444},
        {"link to a file",
         [](const TempDir& dir) {
             // The new bytes must land in the link's target, which keeps its 0620 mode, while the
             // link itself stays in place.
             return !dir.Write("file", kOld).empty() && chmod(dir.File("file").c_str(), 0620) == 0
                    && symlink("file", dir.File("out").c_str()) == 0;
         },
         "out", "", "file", 0620},
        {"link to a link to a file",
         [](const TempDir& dir) {
             return !dir.Write("file", kOld).empty() && symlink("file", dir.File("middle").c_str()) == 0
                    && symlink("middle", dir.File("out").c_str()) == 0 && chmod(dir.File("file").c_str(), 0600) == 0;
         },
         "out", "", "file", 0600},
        {"link to a device", [](const TempDir& dir) { return symlink("/dev/null", dir.File("out").c_str()) == 0; },
         "out", ": it is a device" + notRegular, "", 0},
        {"dangling link", [](const TempDir& dir) { return symlink("nowhere", dir.File("out").c_str()) == 0; }, "out",
         "dangling", "", 0},
        {"device node",
         [](const TempDir& dir) { return mknod(dir.File("out").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, "out",
         ": it is a device" + notRegular, "", 0},
        {"FIFO", [](const TempDir& dir) { return mkfifo(dir.File("out").c_str(), 0600) == 0; }, "out",
         ": it is a FIFO" + notRegular, "", 0},
        {"folder", [](const TempDir& dir) { return mkdir(dir.File("out").c_str(), 0700) == 0; }, "out",
         ": it is a folder" + notRegular, "", 0},
        {"missing folder", [](const TempDir&) { return true; }, "missing/out", ": No such file or directory", "", 0},
        {"another user's link in a sticky world-writable folder",
         [](const TempDir& dir) { return LinkInStickyFolder(dir, kOtherUser); }, "shared/out", "protected", "", 0},
        {"the folder owner's link there", [](const TempDir& dir) { return LinkInStickyFolder(dir, kFolderOwner); },
         "shared/out", "", "file", 0640},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        // A case may fail to build only when the test is not root; for root the errno text is
        // shown.
        if (!c.make(dir)) {
            ASSERT_FALSE(Root()) << std::strerror(errno);
            continue;
        }
        const std::string out = dir.File(c.target);
        // The folder listing and dir/file are snapshotted before the write, so a refusal can be
        // shown to have left both alone.
        const std::vector<std::string> before = dir.Entries();
        const std::vector<std::uint8_t> oldFile = ReadFileBytes(dir.File("file"));
        std::string checked;
        std::string error;
        // The check and the write must agree in verdict and give the same text.
        const bool accepted = CheckOutputTarget(out, &checked);
        const bool written = WriteFileAtomically(out, kNew.data(), kNew.size(), &error);
        EXPECT_EQ(accepted, written);
        EXPECT_EQ(checked, error);
        if (c.error.empty()) {
            EXPECT_TRUE(written) << error;
            EXPECT_EQ(ReadFileBytes(dir.File(c.written)), kNew);
            EXPECT_EQ(ModeOf(dir.File(c.written)), c.mode);
            continue;
        }
        EXPECT_FALSE(written);
        // Refusals come in four message forms: a dangling link, a protected link, a target of the
        // wrong type (the ": it is" suffix), and otherwise the errno text after "cannot write".
        if (c.error == "dangling")
            EXPECT_EQ(error, "refusing to write through the dangling symbolic link " + out);
        else if (c.error == "protected")
            EXPECT_EQ(error, "refusing to follow the symbolic link " + out
                                 + ": it is in a sticky world-writable folder and belongs to neither you nor the "
                                   "folder's owner");
        else if (c.error.rfind(": it is", 0) == 0)
            EXPECT_EQ(error, "refusing to write " + out + c.error);
        else
            EXPECT_EQ(error, "cannot write " + out + c.error);
        // An unchanged listing shows that no temporary file was left behind and no link was
        // replaced.
        EXPECT_EQ(dir.Entries(), before) << "something was made or moved";
        EXPECT_EQ(ReadFileBytes(dir.File("file")), oldFile) << "a link's file was changed";
    }
    // Restores the caller's umask, since the umask belongs to the whole process.
    umask(previousMask);
}

// The call log: the null device is taken as well, and the refusals are the same.
TEST(OutputTarget, LogTakesRegularFilesAndTheNullDeviceOnly)
{
    // Log files accept /dev/null as well as regular files, reject other targets with the same
    // texts as output files, and never report a clash.
    const TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LogOutputError error;
    const auto open = [&](const std::string& path) {
        Descriptor file;
        // An open counts only when the call succeeds and also hands back a valid descriptor.
        return OpenLogOutput(path, {}, &file, &error) && file.Valid();
    };
    EXPECT_TRUE(open("/dev/null")) << error.reason;
    EXPECT_TRUE(open(dir.Write("old.log", kOld))) << error.reason;
    // An existing log is truncated when it is opened.
    EXPECT_EQ(ReadFileBytes(dir.File("old.log")), std::vector<std::uint8_t>{}) << "the log starts empty";
    const struct {
        std::string path;
        std::string error;
    } refused[] = {
        {"/dev/full", "refusing to write /dev/full: it is a device, not a regular file"},
        {fifo, "refusing to write " + fifo + ": it is a FIFO, not a regular file"},
        {dir.Path(), "refusing to write " + dir.Path() + ": it is a folder, not a regular file"},
        {dir.File("missing/x.log"), "cannot write " + dir.File("missing/x.log") + ": No such file or directory"},
        {"", "cannot write : No such file or directory"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(open(c.path));
        EXPECT_EQ(error.reason, c.error);
        EXPECT_EQ(error.clash, LogClash::None);
    }
}

// A child writes a large file over an old one and is ended by a signal at some moment of it:
// afterwards the folder holds the old file or the complete new one, and nothing else.
TEST(AtomicFile, ASignalAtAnyMomentLeavesTheOldFileOrTheNewOneAndNoTemporary)
{
    using Writer = bool (*)(const std::string&, const std::uint8_t*, std::size_t, std::string*);
    // Both writers go through the same fork-and-kill cycle, so the two ways are held to one
    // standard.
    const struct {
        const char* name;
        Writer write;
    } ways[] = {{"unnamed file", WriteFileAtomically}, {"named temporary", WriteFileThroughNamedTemporary}};
    // 32u << 20 is 33,554,432 bytes, large enough that most of the delays land while the write is
    // still going.
    const std::vector<std::uint8_t> big(32u << 20, 0x5A);
    for (const auto& way : ways) {
        // 2 writers × 2 signals × 7 delays makes 28 runs, each in a fresh folder.
        for (const int sent : {SIGTERM, SIGINT}) {
            for (const int delayMs : {0, 2, 5, 10, 20, 40, 80}) {
                SCOPED_TRACE(std::string(way.name) + ", signal " + std::to_string(sent) + " after "
                             + std::to_string(delayMs) + " ms");
                const TempDir dir;
                const std::string out = dir.Write("out", kOld);
                // The child writes a byte to this pipe only after restoring the signal's default
                // action, so the kill cannot arrive before that.
                int ready[2];
                ASSERT_EQ(pipe(ready), 0);
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    ::signal(sent, SIG_DFL);
                    // The byte's only purpose is to tell the parent the child is ready.
                    [[maybe_unused]] const ssize_t n = write(ready[1], "r", 1);
                    std::string error;
                    // _exit ends the child without running the parent's exit handlers; status 0
                    // means the write succeeded.
                    _exit(way.write(out, big.data(), big.size(), &error) ? 0 : 1);
                }
                close(ready[1]);
                char byte = 0;
                ASSERT_EQ(read(ready[0], &byte, 1), 1);
                close(ready[0]);
                // A delay of 0 sends the signal as soon as the child is ready.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                kill(child, sent);
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                // Whatever moment the signal hit, only "out" may remain, with no temporary file
                // beside it.
                EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out"});
                const auto now = ReadFileBytes(out);
                EXPECT_TRUE(now == kOld || now == big) << "the file holds " << now.size() << " bytes";
                // A child that exited on its own instead of being killed must have finished the
                // whole write.
                if (WIFEXITED(status)) {
                    EXPECT_TRUE(now == big) << "the write ended without the signal but did not finish";
                }
            }
        }
    }
}

} // namespace
