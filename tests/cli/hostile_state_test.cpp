// velflash-cli against a hostile state folder and environment: a FIFO or a held lock where the
// history is, links where records are, histories of any size and shape, a reader that goes away,
// a memory limit, the archive on standard output, and a driver variable that names no file.
#include "tests/cli/sim_adapters_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

// Memory a run may take under the tests' limit: a few times what velflash-cli needs to start.
constexpr const char* kAddressSpaceKiB = "250000";
// Sizes the histories built below: at least 2 MiB for the SIGPIPE test, and 15 MiB runs around a
// 16 MiB line in the memory-limit test.
constexpr std::size_t kMiB = 1024 * 1024;
// Deeper than a history line may nest.
constexpr std::size_t kDepth = 17;

// A record line as the programs write it, for the given adapter and second of the time.
std::string RecordLine(int adapter, int second, const std::string& file = "/srv/firmware/firmware-1.1.efi")
{
    // ordered_json keeps the keys in this order, so the dumped line is byte for byte what the
    // report test expects back as history/history.jsonl. Seconds below 10 get a leading zero (5
    // gives "00:00:05Z"), which keeps the seconds at offset 17 for the limit test.
    nlohmann::ordered_json record = {
        {"time", "2026-01-01T00:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z"},
        {"adapter", adapter},
        {"outcome", "updated"},
        {"before", {{"version", "1.0"}}},
        {"after", {{"version", "1.1"}}},
        {"image", {{"file", file}}},
        {"lastError", nullptr}};
    // dump() without an indent gives a single line, and the newline ends it, so concatenated calls
    // give one record per line.
    return record.dump() + "\n";
}

// The members of a .tar.gz held in memory.
std::map<std::string, std::string> Unpack(const std::string& bytes)
{
    // Only gzip-filtered tar is enabled. If the bytes do not open as such an archive, the map
    // comes back empty, so later contains() checks fail instead of crashing. A later entry with
    // the same pathname replaces an earlier one.
    std::map<std::string, std::string> members;
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        // Reading stops at the first header that is not ARCHIVE_OK, which is the end of the
        // archive on well-formed input.
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            // The buffer is sized from the header's entry size. Zero-length members skip the read
            // and are stored as empty strings.
            std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
            if (!data.empty())
                archive_read_data(reader, data.data(), data.size());
            members[archive_entry_pathname(entry)] = std::move(data);
        }
    }
    archive_read_free(reader);
    return members;
}

// Reads the whole file in binary. A file that cannot be opened yields an empty string, which
// Unpack turns into no members.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test starts with a state folder of mode 0700, owned by the test's user; the ownership test
// changes these per case to see them refused.
class HostileState : public StateFolderTest {
protected:
    void SetUp() override
    {
        StateFolderTest::SetUp();
        std::filesystem::create_directories(State());
        // chmod is applied explicitly so the mode does not depend on the umask that
        // create_directories ran under.
        ASSERT_EQ(chmod(State().c_str(), 0700), 0);
    }
    // velflash-cli run by a shell that first limits its address space.
    Outcome LimitedCli(const std::vector<std::string>& args) const
    {
        // In the sh -c script, kCliPath becomes $0 and the arguments become $@. exec replaces the
        // shell, so the limit, exit code and signal belong to velflash-cli itself. The && keeps
        // the CLI from running if ulimit fails.
        std::vector<std::string> shell{"-c", std::string("ulimit -v ") + kAddressSpaceKiB + " && exec \"$0\" \"$@\"",
                                       kCliPath};
        shell.insert(shell.end(), args.begin(), args.end());
        // Allows 60 seconds, since the limited runs read tens of megabytes.
        return CliProcess(shell, Env(), "/bin/sh").Finish(std::chrono::seconds(60));
    }
    void WriteHistory(const std::string& name, const std::string& text) const
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the CLI runs. Binary mode writes invalid UTF-8 and long blank runs unchanged.
        std::ofstream(State(name), std::ios::binary) << text;
    }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Tests that set an address-space limit check this to skip themselves.
constexpr bool kSanitized = true; // the sanitizers reserve far more address space than any limit
#else
constexpr bool kSanitized = false;
#endif

TEST_F(HostileState, AnUpdateEndsThoughTheHistoryIsAFifoOrLockedForLong)
{
    const std::string history = State("history.jsonl");
    const struct {
        const char* what;
        bool fifo;
        const char* image;
    } cases[] = {{"the history is a FIFO", true, "firmware-1.1.efi"},
                 {"another process holds the history's lock", false, "firmware-1.2.bin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's file first; without this, mkfifo fails with EEXIST, and the
        // lock case would reuse the FIFO.
        std::filesystem::remove(history);
        int held = -1;
        if (c.fifo) {
            ASSERT_EQ(mkfifo(history.c_str(), 0600), 0);
        } else {
            // The exclusive flock lock is taken by this process and released only by the close
            // after Finish, so the whole update runs against a held lock.
            held = open(history.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(flock(held, LOCK_EX), 0); // held for the whole run
        }
        CliProcess update({"update", Sample(c.image), "--yes"}, Env());
        // A run that blocks on the history shows up as timedOut after 20 seconds, not as a hung
        // test.
        const Outcome run = update.Finish(std::chrono::seconds(20));
        // Closes the descriptor even when the run timed out, before the ASSERT can leave the loop.
        if (held >= 0)
            close(held);
        ASSERT_FALSE(run.timedOut) << "the update waited on its history:\n" << run.out << run.err;
        // Failing to write the history does not fail the update: it still exits 0 and reports
        // success, with the warning only on stderr.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("Flash update completed successfully."), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("cannot write the update history"), std::string::npos) << run.err;
    }
}

TEST_F(HostileState, AnUpdateWritesNothingInAStateFolderThatIsNotTheUsersOwn)
{
    const std::string elsewhere = m_dir.File("elsewhere");
    // May be null on systems without that user; the ownership case is then skipped.
    const passwd* nobody = getpwnam("nobody");
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string said;
        std::string unwritten; // the folder that must stay empty
    } cases[] = {
        {"the state folder is a link to another folder",
         [&] {
             std::filesystem::create_directories(elsewhere);
             // xdg/velflash becomes a link to elsewhere, so any record written through it would
             // land in elsewhere, the folder checked below.
             std::filesystem::create_directory_symlink(elsewhere, m_dir.File("xdg/velflash"));
         },
         "it is a symbolic link, not a folder", elsewhere},
        {"other users may write in the state folder",
         [&] {
             std::filesystem::create_directories(State());
             // chmod is not limited by the umask, so the folder really becomes writable by
             // everyone.
             chmod(State().c_str(), 0777);
         },
         "other users may write in it", State()},
        // As when sudo -E passes on another user's XDG_STATE_HOME to root.
        {"the state folder belongs to another user",
         [&] {
             std::filesystem::create_directories(State());
             if (geteuid() == 0 && nobody) {
                 // Only root may chown to another user; the guard also keeps the lambda from
                 // running this without root.
                 ASSERT_EQ(chown(State().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             }
         },
         "it belongs to user", State()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The ownership case is recognized by its expected message, and is skipped unless the
        // process is root and nobody exists.
        if (c.said == "it belongs to user" && (geteuid() != 0 || !nobody))
            continue; // giving a folder to another user needs root
        // Removes and recreates xdg and elsewhere each round, so each case builds its folder from
        // nothing and earlier links or modes do not carry over.
        std::filesystem::remove_all(m_dir.File("xdg"));
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(m_dir.File("xdg"));
        c.arrange();
        const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--yes"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find("cannot write the update history"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // Checks the target folder itself, not the path, so a write that followed the link is
        // caught too.
        EXPECT_TRUE(std::filesystem::is_empty(c.unwritten)) << c.unwritten << " was written in";
    }
}

TEST_F(HostileState, DamagedLinesOfAnyShapeAreSkippedAndCounted)
{
    // Valid JSON nested 50,000 deep where a record's values are (longer than a line may be), a
    // record nested deeper than a line may be, an object never closed, bytes that are no UTF-8,
    // and a record behind 100 KiB of blanks.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // With the record's object around it, this nests one level deeper than kDepth.
    const std::string deeper = std::string(kDepth, '[') + std::string(kDepth, ']');
    // Traced line by line: 00:01 is good. The two 100,000-bracket lines are too long. The kDepth
    // line nests too deep and is not a record. The 50,000-brace line and the bad-UTF-8 line with
    // time "x" are also not records. The blanks have no newline, so they join RecordLine(2,3) into
    // one long line. That leaves records 01, 02 and 04, with 3 skipped of each kind. So the length
    // limit lies between about 50 KB and 100 KB.
    WriteHistory("history.jsonl", RecordLine(0, 1) + "{\"time\":\"2026-01-01T00:00:02Z\",\"adapter\":" + deep + "}\n"
                                      + "{\"time\":\"2026-01-01T00:00:02Z\",\"adapter\":0,\"image\":" + deep + "}\n"
                                      + "{\"time\":\"2026-01-01T00:00:02Z\",\"adapter\":0,\"image\":" + deeper + "}\n"
                                      + std::string(50000, '{') + "\n" + RecordLine(1, 2)
                                      + "{\"time\":\"x\",\"adapter\":0,\"a\":\"\xff\xfe\"}\n"
                                      + std::string(100 * 1024, ' ') + RecordLine(2, 3) + RecordLine(2, 4));
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        const Outcome shown =
            Cli(json ? std::vector<std::string>{"history", "--json"} : std::vector<std::string>{"history"});
        // A signal here, such as from exhausting the stack on deep nesting, fails at once, before
        // the other checks.
        ASSERT_EQ(shown.termSignal, 0) << shown.err;
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_NE(shown.err.find("3 lines skipped: they are not update records"), std::string::npos) << shown.err;
        EXPECT_NE(shown.err.find("3 lines skipped: they are longer than"), std::string::npos) << shown.err;
        if (json) {
            const nlohmann::json records = nlohmann::json::parse(shown.out, nullptr, false);
            ASSERT_TRUE(records.is_array()) << shown.out;
            // JSON lists newest first: records[0] is 00:04 and records[2] is 00:01, with 00:02
            // between.
            ASSERT_EQ(records.size(), 3u);
            EXPECT_EQ(records[0]["time"], "2026-01-01T00:00:04Z");
            EXPECT_EQ(records[2]["time"], "2026-01-01T00:00:01Z");
        } else {
            EXPECT_EQ(Lines(shown.out).size(), 3u) << shown.out;
        }
    }
}

TEST_F(HostileState, LimitShowsTheNewestRecordsAcrossBothFiles)
{
    // The older file .1 holds seconds 01 and 02, and the current one holds 03 and 04 (adapter 1).
    // The expected times show that limits count newest first across both files.
    WriteHistory("history.jsonl.1", RecordLine(0, 1) + RecordLine(0, 2));
    WriteHistory("history.jsonl", RecordLine(0, 3) + RecordLine(1, 4));
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> times;
    } cases[] = {
        {{"--limit", "0"}, {}},
        {{"--limit", "1"}, {"04"}},
        {{"--limit", "3"}, {"04", "03", "02"}},
        {{"--limit", "9"}, {"04", "03", "02", "01"}},
        {{"--limit", "2", "--adapter", "0"}, {"03", "02"}},
        // Leading zeros do not make a number octal.
        {{"--limit", "010"}, {"04", "03", "02", "01"}},
        {{"--limit", "02"}, {"04", "03"}},
        {{"--limit", "08"}, {"04", "03", "02", "01"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"history", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome shown = Cli(args);
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        const nlohmann::json records = nlohmann::json::parse(shown.out, nullptr, false);
        ASSERT_TRUE(records.is_array()) << shown.out;
        std::vector<std::string> times;
        for (const nlohmann::json& record : records)
            times.push_back(record["time"].get<std::string>().substr(17, 2));
        EXPECT_EQ(times, c.times);
    }
    // A negative value, a hex prefix and a value beyond 64 bits are each refused as usage errors,
    // with exit 2.
    for (const char* refused : {"-1", "0x10", "99999999999999999999999"})
        EXPECT_EQ(Cli({"history", "--limit", refused}).exitCode, 2) << refused;
}

TEST_F(HostileState, AFileThatCannotBeReadIsNamedAndTheOtherIsShown)
{
    const struct {
        const char* unreadable;
        const char* readable;
    } cases[] = {{"history.jsonl.1", "history.jsonl"}, {"history.jsonl", "history.jsonl.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unreadable);
        // Both files are cleared so mkfifo cannot meet an existing name and the readable file
        // holds only this case's record.
        std::filesystem::remove(State("history.jsonl"));
        std::filesystem::remove(State("history.jsonl.1"));
        ASSERT_EQ(mkfifo(State(c.unreadable).c_str(), 0600), 0);
        WriteHistory(c.readable, RecordLine(0, 5));
        CliProcess history({"history"}, Env());
        const Outcome shown = history.Finish(std::chrono::seconds(20));
        ASSERT_FALSE(shown.timedOut);
        // Exit 1 marks the partial read, even though the other file's record is printed.
        EXPECT_EQ(shown.exitCode, 1);
        EXPECT_NE(shown.out.find("2026-01-01T00:00:05Z"), std::string::npos) << shown.out << shown.err;
        EXPECT_NE(shown.err.find(State(c.unreadable) + " was not read: it is a FIFO"), std::string::npos) << shown.err;
    }
    // With nothing read, the history does not claim that no update is recorded.
    std::filesystem::remove(State("history.jsonl.1"));
    const Outcome nothing = CliProcess({"history"}, Env()).Finish(std::chrono::seconds(20));
    EXPECT_EQ(nothing.exitCode, 1);
    // With nothing read, stdout stays empty rather than saying that no updates are recorded.
    EXPECT_EQ(nothing.out, "") << nothing.out;
    EXPECT_NE(nothing.err.find("it is a FIFO"), std::string::npos) << nothing.err;
}

TEST_F(HostileState, HistoryEndsBySigpipeAtOnceWhenItsReaderIsGone)
{
    std::string lines;
    // Grows the history to at least 2 MiB. i % 60 keeps the seconds within 00 to 59, and i % 3
    // spreads the records over adapters 0 to 2.
    for (int i = 0; lines.size() < 2 * kMiB; ++i)
        lines += RecordLine(i % 3, i % 60);
    WriteHistory("history.jsonl", lines);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        const std::vector<std::string> args =
            json ? std::vector<std::string>{"history", "--json"} : std::vector<std::string>{"history"};
        // As in "velflash-cli history | head -1" once head has ended.
        CliProcess history(args, Env(), kCliPath, -1, STDOUT_FILENO);
        const Outcome run = history.Finish(std::chrono::seconds(20));
        // The CLI must die of SIGPIPE rather than catch the write error and exit with a status.
        EXPECT_EQ(run.termSignal, SIGPIPE) << "exit status " << run.exitCode << ": " << run.err;
        // Nothing at all, not even a broken-pipe message, may reach stderr.
        EXPECT_EQ(run.rawErr, "");
    }
}

TEST_F(HostileState, LargeHistoriesAreShownWithinAMemoryLimit)
{
    if (kSanitized)
        GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's reservations";
    // Two files of 15 MiB of records, and a line of 16 MiB in the newer one.
    std::string older;
    for (int i = 0; older.size() < 15 * kMiB; ++i)
        older += RecordLine(0, i % 60);
    // The only adapter-1 record, 00:07, comes first in the older file, so the whole of both files
    // must be read to show one line.
    WriteHistory("history.jsonl.1", RecordLine(1, 7) + older);
    // The 16 MiB line of 'x' sits between two 15 MiB runs, so it is found mid-file and both runs
    // around it must still be read.
    WriteHistory("history.jsonl", older + std::string(16 * kMiB, 'x') + "\n" + older);
    const Outcome shown = LimitedCli({"history", "--adapter", "1"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(Lines(shown.out).size(), 1u);
    EXPECT_NE(shown.out.find("2026-01-01T00:00:07Z  adapter 1"), std::string::npos) << shown.out;
    // The 16 MiB line is the only over-long one; the records hold no invalid lines.
    EXPECT_NE(shown.err.find("1 lines skipped: they are longer than"), std::string::npos) << shown.err;
}

TEST_F(HostileState, RecordsInTheTerminalShowInvisibleFormatCharactersEscaped)
{
    // "firmware-\u202Eexe.nib" shows as "firmware-bin.exe" when the override reaches a terminal.
    WriteHistory("history.jsonl", RecordLine(0, 1, "firmware-\u202Eexe.nib\u200B\u2066\U000E0041.bin"));
    const Outcome shown = Cli({"history"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("firmware-\\u202eexe.nib\\u200b\\u2066\\U000e0041.bin"), std::string::npos) << shown.out;
}

TEST_F(HostileState, ReportTakesNoLinkAndOnlyTheUsersOwnRecords)
{
    // The bytes s3cr3t are what the loop below searches every bundle member for.
    const std::string secret = m_dir.Write("secret", {'s', '3', 'c', 'r', '3', 't'});
    const std::string record = "20260101T000000Z-adapter0-1-1.log";
    const std::string elsewhere = m_dir.File("elsewhere");
    std::filesystem::create_directories(elsewhere);
    // A copy under a call-record name in elsewhere gives the folder link something to leak.
    std::filesystem::copy_file(secret, elsewhere + "/" + record);
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"the history is a link", [&] { std::filesystem::create_symlink(secret, State("history.jsonl")); }},
        {"the older history is a link", [&] { std::filesystem::create_symlink(secret, State("history.jsonl.1")); }},
        {"a call record is a link",
         [&] {
             std::filesystem::create_directories(State("call-records"));
             std::filesystem::create_symlink(secret, State("call-records/" + record));
         }},
        {"call-records is a link to another folder",
         [&] { std::filesystem::create_directory_symlink(elsewhere, State("call-records")); }},
    };
    // With umask 022, a file made with default mode would be 0644, so the 0600 checked below shows
    // that the report sets the mode itself.
    umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh 0700 state folder, so one case's link does not stay for
        // the next.
        std::filesystem::remove_all(State());
        std::filesystem::create_directories(State());
        chmod(State().c_str(), 0700);
        c.arrange();
        const std::string bundle = m_dir.File("bundle.tar.gz");
        std::filesystem::remove(bundle);
        const Outcome run = Cli({"report", bundle});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        struct stat status {};
        ASSERT_EQ(stat(bundle.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        const auto members = Unpack(Contents(bundle));
        // versions.json must still be in the bundle, so a refused link does not stop the report.
        ASSERT_TRUE(members.contains("versions.json"));
        for (const auto& [name, bytes] : members)
            EXPECT_EQ(bytes.find("s3cr3t"), std::string::npos) << name << " holds the linked file";
    }
}

TEST_F(HostileState, ReportGoesToStandardOutputButNotToATerminal)
{
    WriteHistory("history.jsonl", RecordLine(0, 1));
    for (const char* target : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(target);
        // Both "-" and /dev/stdout send the archive to the pipe the test reads as run.out. The
        // stderr message names the target exactly as given.
        const Outcome run = Cli({"report", target});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto members = Unpack(run.out);
        EXPECT_TRUE(members.contains("adapter-2/flash.bin"));
        // The history member must be the record line byte for byte.
        EXPECT_EQ(members.at("history/history.jsonl"), RecordLine(0, 1));
        EXPECT_NE(run.err.find("Wrote the support bundle " + std::string(target)), std::string::npos) << run.err;
    }

    const Pty terminal;
    const std::string name = ttyname(terminal.TerminalFd());
    // The shell sends stdout to the pseudo-terminal's device, with kCliPath as $0 and the device
    // name as $1. exec makes the exit code the CLI's own.
    const Outcome refused =
        CliProcess({"-c", "exec \"$0\" report - >\"$1\"", kCliPath, name}, Env(), "/bin/sh").Finish();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("refusing to write the archive to a terminal"), std::string::npos) << refused.err;
}

TEST_F(HostileState, ReportBoundsTheRecordsItTakesAndStaysWithinAMemoryLimit)
{
    if (kSanitized)
        GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's reservations";
    // Ten records of 15 MB each, as sparse files: the old way held twice their sum.
    std::filesystem::create_directories(State("call-records"));
    chmod(State("call-records").c_str(), 0700);
    for (int i = 0; i < 10; ++i) {
        // Names run from 20260100 to 20260109, so their order by name is their order by date.
        const std::string path = State("call-records/2026010" + std::to_string(i) + "T000000Z-adapter0-1-1.log");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        // ftruncate on an empty file makes it 15,000,000 bytes long without writing data, so the
        // ten records weigh 150 MB while taking little disk.
        ASSERT_EQ(ftruncate(fd, 15 * 1000 * 1000), 0);
        close(fd);
    }
    const std::string bundle = m_dir.File("bundle.tar.gz");
    const Outcome run = LimitedCli({"report", bundle});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto members = Unpack(Contents(bundle));
    std::size_t records = 0;
    for (const auto& [name, bytes] : members)
        records += name.starts_with("call-records/");
    // Four records take 60,000,000 bytes, under 64 MiB (67,108,864); a fifth would make
    // 75,000,000.
    EXPECT_EQ(records, 4u); // 64 MiB of records at most
    ASSERT_TRUE(members.contains("history-skipped.txt"));
    // The newest are taken; the older are named as left out.
    EXPECT_TRUE(members.contains("call-records/20260109T000000Z-adapter0-1-1.log"));
    // With 06 to 09 taken, 05 is the newest left out, and it must be named in history-skipped.txt.
    EXPECT_NE(members.at("history-skipped.txt").find("call-records/20260105T000000Z-adapter0-1-1.log"),
              std::string::npos)
        << members.at("history-skipped.txt");
}

TEST_F(HostileState, TheDriverVariableMustNameAFile)
{
    const std::string fifo = m_dir.File("driver-fifo");
    // The FIFO is checked for by its type, and the timeout below catches an open that blocks
    // waiting for a writer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string value;
        std::string said;
    } cases[] = {
        // Found by the loader's search if it were passed on.
        {"libVelDll.so", "VELFLASH_DRIVER=libVelDll.so names no file: give the library's path"},
        {fifo, fifo + ": not a regular file"},
        {m_dir.Path(), m_dir.Path() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // LD_LIBRARY_PATH points at a folder the loader would search, so a bare name must be
        // refused before the loader could find a library by it.
        CliProcess list({"list"}, Env({{"VELFLASH_DRIVER", c.value}, {"LD_LIBRARY_PATH", VELFLASH_REPLACEMENT_DIR}}));
        const Outcome run = list.Finish(std::chrono::seconds(20));
        ASSERT_FALSE(run.timedOut) << "the loader waited on " << c.value;
        // Exit 3 is the same status as a driver that cannot be opened.
        EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

} // namespace
