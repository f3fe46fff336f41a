// The history and the state folder against what another process or user may put in their way: a
// FIFO or a held lock where the history should be, lines of any shape and length, and folders
// that are links or not the user's own.
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/kept_records.h"
#include "history/state_folder.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

// The line every child appends. It carries its own line feed because the lock test compares the
// whole file with it.
constexpr const char* kLine = "{\"time\":\"2026-01-31T12:00:00Z\",\"adapter\":0}\n";

// Reads the whole file as raw bytes. A file that cannot be opened leaves the stream failed, so the
// range is empty and the result is an empty string.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a child that appends kLine to folder's history returned (0: written, 1: refused) and said,
// or nullopt when it had not ended after the deadline (it is then killed).
struct Appended {
    // False when the child was still running at the deadline and had to be killed.
    bool ended = false;
    // Set only for a child that ended, exited normally and returned 0. A killed or crashed child
    // therefore never counts as written.
    bool written = false;
    std::string error;
    // Measured from just before fork to the end of the wait, so it covers the child's whole
    // attempt. It can exceed the real exit time by up to one 10 ms sleep.
    std::chrono::milliseconds took{};
};

// Runs the append in a forked child, so an open or lock that blocks cannot hang the test. The
// child's own descriptors also make an flock held by the test a real obstacle. The parent polls
// until the deadline, kills an overdue child, then collects what the child wrote to the pipe.
Appended AppendInChild(const std::string& folder, std::chrono::seconds deadline)
{
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string error;
        const bool written = AppendHistoryLine(folder, kLine, {}, &error);
        // The error text goes to the pipe before _exit, which ends the child without running the
        // test framework's exit handlers inherited from the parent.
        [[maybe_unused]] const ssize_t said = write(pipeFds[1], error.data(), error.size());
        _exit(written ? 0 : 1);
    }
    // The parent must drop its write end. Otherwise the read loop below would never see end of
    // file and would block once the child's text is consumed.
    close(pipeFds[1]);
    Appended result;
    int status = 0;
    // Polling with WNOHANG instead of a blocking waitpid is what lets the deadline be enforced.
    while (Clock::now() - start < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) {
            result.ended = true;
            break;
        }
        usleep(10000);
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!result.ended) {
        // Reaping after SIGKILL leaves no zombie. The signalled status also fails WIFEXITED, so
        // written stays false.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    char buffer[512];
    // Drained in 512-byte pieces until read returns 0, which happens once the child, the only
    // other writer, is gone.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        result.error.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    result.written = result.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

TEST(HostileHistory, AFifoInPlaceOfTheHistoryIsRefusedAtOnce)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.File(kHistoryFileName).c_str(), 0600), 0);
    // Without a reader the open would wait for one; with a reader the line would go to it.
    for (const bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "a reader holds the FIFO open" : "no reader");
        // O_NONBLOCK keeps this open from itself waiting for a writer. Holding the FIFO open means
        // a writer's open would succeed, so only a type check can refuse it.
        const int reader = withReader ? open(dir.File(kHistoryFileName).c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const Appended appended = AppendInChild(dir.Path(), std::chrono::seconds(10));
        ASSERT_TRUE(appended.ended) << "the append waited on the FIFO";
        EXPECT_FALSE(appended.written);
        EXPECT_NE(appended.error.find("a FIFO, not a regular file"), std::string::npos) << appended.error;
        if (reader >= 0) {
            char byte;
            // On an empty non-blocking FIFO, read returns 0 with no writer and -1 with one. Either
            // way a result of at most 0 means no byte of the line arrived.
            EXPECT_LE(read(reader, &byte, 1), 0) << "the line went into the FIFO";
            close(reader);
        }
    }
}

TEST(HostileHistory, ALockHeldByAnotherProcessIsWaitedForWithinItsBound)
{
    TempDir dir;
    const std::string path = dir.File(kHistoryFileName);
    const int held = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0); // the child's descriptor is its own: this lock holds it out

    const Appended appended = AppendInChild(dir.Path(), std::chrono::seconds(6));
    ASSERT_TRUE(appended.ended) << "the append still waited after 6 s";
    EXPECT_FALSE(appended.written);
    // The elapsed time must lie between kHistoryLockWait minus 100 ms and kHistoryLockWait plus 2
    // s. The 6 s deadline must stay above that window, or the child is killed and the assertion
    // above fails instead.
    EXPECT_GE(appended.took, kHistoryLockWait - std::chrono::milliseconds(100));
    EXPECT_LT(appended.took, kHistoryLockWait + std::chrono::seconds(2));
    EXPECT_NE(appended.error.find("locked"), std::string::npos) << appended.error;
    // The test created the file empty with O_CREAT, so any byte here would be a write that got
    // past the held lock.
    EXPECT_EQ(Contents(path), "");

    // Once the lock is let go the next update's line is written.
    flock(held, LOCK_UN);
    close(held);
    // A fresh child in a fresh process, after the lock is released and the descriptor closed.
    EXPECT_TRUE(AppendInChild(dir.Path(), std::chrono::seconds(6)).written);
    EXPECT_EQ(Contents(path), kLine);
}

TEST(HostileHistory, TheReaderSkipsLinesLongerThanItsBoundAndReadsTheRest)
{
    TempDir dir;
    const std::string path = dir.File(kHistoryFileName);
    // Lines just inside and just past the bound, one spanning many of the reader's pieces, and a
    // last line without its line feed.
    const std::string longest(kMaxHistoryLineBytes, 'a');
    const std::string tooLong(kMaxHistoryLineBytes + 1, 'b');
    const std::string huge(3 * kMaxHistoryLineBytes + 17, 'c');
    {
        std::ofstream out(path, std::ios::binary);
        // The file holds, in order: "first", tooLong, longest, an empty line, huge, and "last"
        // with no line feed.
        out << "first\n" << tooLong << "\n" << longest << "\n\n" << huge << "\nlast";
    }
    HistoryLineReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, &error)) << error;
    std::vector<std::string> lines;
    std::optional<std::string> line;
    // Previous walks from the end of the file towards its start. The loop stops when it fails or
    // yields no line at the beginning of the file; in the success case error stays empty.
    while (reader.Previous(&line, &error) && line)
        lines.push_back(*line);
    EXPECT_EQ(error, "");
    // Backwards and without the two lines over the bound, this gives last, empty, longest, first.
    // The two skipped lines, tooLong and huge, are what Oversized counts.
    EXPECT_EQ(lines, (std::vector<std::string>{"last", "", longest, "first"}));
    EXPECT_EQ(reader.Oversized(), 2u);
}

TEST(HostileHistory, DamagedLinesOfAnyShapeAreNoRecordsAndNeverFatal)
{
    // The record is left open so each case can add fields and its own closing brace.
    const std::string record = "{\"time\":\"2026-01-31T12:00:00Z\",\"adapter\":0";
    const struct {
        const char* what;
        std::string line;
        bool record;
    } cases[] = {
        {"a record with a deep but allowed value",
         record + ",\"x\":" + std::string(kMaxHistoryLineDepth - 1, '[') + std::string(kMaxHistoryLineDepth - 1, ']')
             + "}",
         true},
        {"nested 50,000 deep", record + ",\"x\":" + std::string(50000, '[') + std::string(50000, ']') + "}", false},
        {"nested deep and never closed", std::string(50000, '{'), false},
        {"brackets inside a string do not count", record + ",\"x\":\"" + std::string(50000, '[') + "\"}", true},
        {"bytes that are no UTF-8", record + ",\"image\":{\"file\":\"a\xff\xfe\"}}", false},
        {"a NUL byte", record + std::string(1, '\0') + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::ordered_json parsed;
        std::string err;
        // The parse result must match the expected verdict for every shape, and a refusal returns
        // false rather than throwing or aborting. err is printed when a case goes the wrong way.
        ASSERT_EQ(ParseHistoryLine(c.line, &parsed, &err), c.record) << err;
        if (c.record) {
            EXPECT_FALSE(parsed.dump().empty()); // printing it must be safe too
        }
    }
}

// The call-record folder may hold anything: a name that is not the program's says why, and one
// that is gives back what it was made from.
TEST(HostileHistory, KeptRecordNamesOfOtherFilesSayWhyTheyAreNoRecords)
{
    const std::string name = NewKeptRecordName(1767225600, 3); // 2026-01-01T00:00:00Z
    // The digits 4294967296 are one more than the largest 32-bit unsigned value. An adapter number
    // that would overflow is refused with the same reason as a non-number, not wrapped.
    const struct {
        std::string name;
        std::string reason; // empty for a record's name
    } cases[] = {
        {name, ""},
        {EndedKeptRecordName(name, "updated"), ""},
        {"notes.txt", "it does not end in .log after a time"},
        {"20261301T000000Z-adapter3-1-1.log", "it does not begin with a time"},
        {"20260101T000000Z-adapterX-1-1.log", "it names no adapter, process and update number after its time"},
        {"20260101T000000Z-adapter4294967296-1-1.log", "it names no adapter, process and update number after its time"},
        {EndedKeptRecordName(name, "Bad!"), "it ends in something that is no outcome word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptRecordName parsed;
        std::string err;
        // Success must coincide with an empty reason, and a refusal must set exactly the expected
        // text.
        EXPECT_EQ(ParseKeptRecordName(c.name, &parsed, &err), c.reason.empty());
        EXPECT_EQ(err, c.reason);
        if (c.reason.empty()) {
            // The name with an outcome word appended parses back to the same start time and
            // adapter as the plain name.
            EXPECT_EQ(parsed.began, 1767225600);
            EXPECT_EQ(parsed.adapter, 3u);
        }
    }
}

TEST(HostileHistory, TheLastErrorIsStoredWithoutItsLineFeed)
{
    HistoryRecord record;
    record.time = "2026-01-31T12:00:00Z";
    record.errorLine = "Erasing the flash failed.\n";
    nlohmann::ordered_json parsed;
    std::string err;
    ASSERT_TRUE(ParseHistoryLine(HistoryLine(record), &parsed, &err)) << err;
    // The stored text is the error line without its trailing line feed.
    EXPECT_EQ(parsed["lastError"], "Erasing the flash failed.");
}

TEST(StateFolderStrictness, OnlyAFolderOfTheUsersOwnIsFitForRecords)
{
    TempDir dir;
    const std::string own = dir.File("own");
    const std::string groupWritable = dir.File("group-writable");
    const std::string link = dir.File("link");
    const std::string file = dir.File("file");
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(groupWritable.c_str(), 0700), 0);
    // chmod comes after mkdir because mkdir's mode is reduced by the umask, so 0770 could not be
    // relied on from mkdir alone.
    ASSERT_EQ(chmod(groupWritable.c_str(), 0770), 0);
    // The link points to the fit folder, so its refusal comes from being a link, not from its
    // target.
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    std::ofstream(file) << "x";
    const struct {
        std::string path;
        const char* reason; // empty: fit
    } cases[] = {
        {own, ""},
        {groupWritable, "other users may write in it"},
        {link, "it is a symbolic link, not a folder"},
        {file, "Not a directory"},
        {dir.File("missing"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string reason;
        Descriptor folder;
        EXPECT_EQ(OpenOwnFolder(c.path, &folder, &reason), std::string(c.reason).empty());
        EXPECT_EQ(folder.Valid(), std::string(c.reason).empty());
        // A reason is always prefixed with the path. For a plain file and a missing path it is the
        // system's error text, for example "Not a directory".
        EXPECT_EQ(reason, std::string(c.reason).empty() ? "" : c.path + ": " + c.reason);
    }
    std::string reason;
    Descriptor parent;
    ASSERT_TRUE(OpenOwnFolder(own, &parent, &reason));
    // The link is placed inside the already opened folder. It is resolved relative to the parent
    // descriptor, and the reason names the given label "shown" instead of a path.
    ASSERT_EQ(symlink(groupWritable.c_str(), (own + "/call-records").c_str()), 0);
    Descriptor records;
    EXPECT_FALSE(OpenOwnFolderAt(parent.Get(), "call-records", "shown", &records, &reason));
    EXPECT_EQ(reason, "shown: it is a symbolic link, not a folder");
}

TEST(StateFolderStrictness, AFolderOfAnotherUserIsRefusedAsRootToo)
{
    // Only root can chown a folder to another user, and root could use any folder. The test shows
    // ownership is still checked.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    const std::string foreign = dir.File("foreign");
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::string reason;
    Descriptor folder;
    EXPECT_FALSE(OpenOwnFolder(foreign, &folder, &reason));
    // The reason names the owner by numeric user id.
    EXPECT_NE(reason.find("belongs to user " + std::to_string(nobody->pw_uid)), std::string::npos) << reason;
}

} // namespace
