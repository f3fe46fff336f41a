// velflash-cli info, update and backup against the shipped simulated adapter, run as a child
// process: exit statuses, which stream each line goes to, the words of every line, signals, and
// what the flash holds afterwards.
#include "image/image_builder.h"
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

// Read without const: a missing key then reads as null, and the getters below refuse it.
using Json = nlohmann::json;

// The text as exactly one JSON value, parsed strictly; nothing when it is not one.
std::optional<Json> ParseJson(const std::string& text)
{
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

const std::string kDriverFailed = "Failed to open driver. Application exit.";
const std::vector<std::string> kSuccessMessage = {"Flash update completed successfully.", "",
                                                  "Please power off and on the USB device",
                                                  "in order for update to take effect"};
// The last line of an update that changed nothing on adapter 0 before it knew the current image.
const std::string kNothingWritten = "Nothing was written: adapter 0 still runs the image it ran before.";
// The last line of an update that stopped before its commit, the factory image untouched.
const std::string kStoppedBeforeCommit = "Update stopped before the new image was committed: adapter 0 still runs 1.0.";
const std::vector<std::string> kCheckLines = {
    "Verifying new image",       "Checing flash device id",          "Checking flash memory",
    "Reading loader from flash", "Reading current image from flash", "Comparing flash memory against new image"};

// An update's standard output after its first line, which names the driver library.
std::vector<std::string> UpdateLines(const std::string& out)
{
    std::vector<std::string> lines = Lines(out);
    if (lines.empty() || lines.front().rfind("Driver library: ", 0) != 0) {
        ADD_FAILURE() << "no driver library line first: " << out;
        return lines;
    }
    lines.erase(lines.begin());
    return lines;
}

// Standard error without the lines the driver library writes of its own accord ("libVelDll: ..."):
// the library is not the tool, and a maker's library may say things too.
std::vector<std::string> ToolErrorLines(const std::string& err)
{
    std::vector<std::string> lines;
    for (const auto& line : Lines(err))
        if (line.rfind("libVelDll: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> pieces)
{
    std::vector<std::string> all;
    for (const auto& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

std::uint32_t Sum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count)
{
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += bytes[i];
    return sum & 0xFFFF;
}

class CliAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Outcome made = CliProcess({m_dir.Path()}, {}, kMakeSamplesPath).Finish();
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    Environment Env(const Environment& extra = {}) const
    {
        Environment env{
            {"VELFLASH_SIM_FLASH", m_flash}, {"VELFLASH_SIM_ERASE_MS", "0"}, {"XDG_STATE_HOME", m_dir.Path()}};
        for (const auto& [name, value] : extra)
            env[name] = value;
        return env;
    }
    Outcome Cli(const std::vector<std::string>& args, const Environment& extra = {}) const
    {
        return RunCli(args, Env(extra));
    }
    std::string Sample(const std::string& name) const { return m_dir.File(name); }
    std::vector<std::uint8_t> FlashBytes() const { return ReadFileBytes(m_flash); }

    Json Info() const
    {
        const Outcome info = Cli({"info", "--json"});
        EXPECT_EQ(info.err, "");
        const auto json = ParseJson(info.out);
        if (!json) {
            ADD_FAILURE() << "info --json printed no JSON value: " << info.out;
            return {};
        }
        return *json;
    }

    TempDir m_dir;
    std::string m_flash = m_dir.File("adapter0.flash");
};

TEST_F(CliAdapter, InfoDescribesAFactoryFreshAdapterWithoutChangingIt)
{
    const Outcome text = Cli({"info"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_NE(text.out.find("Current image: 0x08000; a new image would go to 0x10000"), std::string::npos) << text.out;
    const auto factory = FlashBytes();
    ASSERT_EQ(factory.size(), 0x20000u);

    const Outcome raw = Cli({"info", "--json"});
    ASSERT_EQ(raw.exitCode, 0);
    auto parsed = ParseJson(raw.out);
    ASSERT_TRUE(parsed) << raw.out;
    Json& info = *parsed;
    EXPECT_EQ(info["chip"]["manufacturer"].get<double>(), 0xBF);
    EXPECT_EQ(info["chip"]["device"].get<double>(), 0xD5);
    EXPECT_TRUE(info["chip"]["supported"].get<bool>());
    Json& loader = info["loader"];
    EXPECT_TRUE(loader["found"].get<bool>());
    EXPECT_TRUE(loader["isLoader"].get<bool>());
    EXPECT_EQ(loader["version"].get<std::string>(), "2.0");
    EXPECT_TRUE(loader["built"].is_string());
    EXPECT_TRUE(loader["acceptable"].get<bool>());
    EXPECT_FALSE(loader["wouldAsk"].get<bool>());

    Json& slots = info["slots"];
    ASSERT_EQ(slots.size(), 3u);
    const std::uint32_t length = 6 + factory[0x8004] + (factory[0x8005] << 8);
    const double offsets[] = {0x8000, 0x10000, 0x18000};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        for (const char* key : {"offset", "image", "version", "built", "length", "checksum", "trailerMatches"})
            EXPECT_TRUE(slots[i].contains(key)) << key;
        EXPECT_EQ(slots[i]["offset"].get<double>(), offsets[i]);
        EXPECT_EQ(slots[i]["image"].get<bool>(), i == 0);
        EXPECT_EQ(slots[i]["trailerMatches"].get<bool>(), i == 0);
    }
    EXPECT_EQ(slots[0]["version"].get<std::string>(), "1.0");
    EXPECT_EQ(slots[0]["length"].get<double>(), length);
    EXPECT_EQ(slots[0]["checksum"].get<double>(), Sum(factory, 0x8000, length));
    EXPECT_EQ(info["current"].get<double>(), 0x8000);
    EXPECT_EQ(info["newSlot"].get<double>(), 0x10000);

    EXPECT_EQ(FlashBytes(), factory) << "info wrote to the flash";
}

TEST_F(CliAdapter, AnUnsupportedChipIsReportedAndNeverWritten)
{
    const Environment otherChip{{"VELFLASH_SIM_ID", "BFB5"}};
    const Outcome info = Cli({"info", "--json"}, otherChip);
    EXPECT_EQ(info.exitCode, 1);
    auto json = ParseJson(info.out);
    ASSERT_TRUE(json) << info.out;
    EXPECT_FALSE((*json)["chip"]["supported"].get<bool>());
    EXPECT_EQ((*json)["chip"]["device"].get<double>(), 0xB5);

    const auto factory = FlashBytes();
    const Outcome run = Cli({"update", Sample("firmware-1.1.efi"), "--yes"}, otherChip);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(WithoutPercentages(UpdateLines(run.out)),
              (std::vector<std::string>{"Verifying new image", "Checing flash device id"}));
    // The system's line ends in a line feed of its own and gets no second one.
    EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"Error: Flash device not support", kNothingWritten}));
    EXPECT_EQ(FlashBytes(), factory);
}

TEST_F(CliAdapter, ABlankFlashHasNoCurrentImageAndTakesNoUpdate)
{
    m_dir.Write("adapter0.flash", std::vector<std::uint8_t>(0x20000, 0xFF));
    const Outcome raw = Cli({"info", "--json"});
    EXPECT_EQ(raw.exitCode, 1);
    auto info = ParseJson(raw.out);
    ASSERT_TRUE(info) << raw.out;
    EXPECT_FALSE((*info)["loader"]["found"].get<bool>());
    EXPECT_TRUE((*info)["loader"]["wouldAsk"].get<bool>());
    EXPECT_TRUE((*info)["current"].is_null());
    EXPECT_TRUE((*info)["newSlot"].is_null());

    const Outcome run = Cli({"update", Sample("firmware-1.1.efi"), "--yes", "--force"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(
        WithoutPercentages(UpdateLines(run.out)),
        (std::vector<std::string>{"Verifying new image", "Checing flash device id", "Checking flash memory",
                                  "Reading loader from flash", "Failed to read loader from FLASH.",
                                  "Do you want to continue?", "Yes (--yes)", "Reading current image from flash"}));
    EXPECT_EQ(Lines(run.err),
              (std::vector<std::string>{"Failed to find new image address for update", kNothingWritten}));
    EXPECT_EQ(FlashBytes(), std::vector<std::uint8_t>(0x20000, 0xFF));
}

// An adapter that cannot be opened: every adapter command exits with 3 and exactly the two
// lines, the failure and its reason, on standard error; with --json the same failure is one JSON
// object on standard output, and nothing else. Nothing is written, and the adapter can be used
// once the cause is gone.
TEST_F(CliAdapter, AnAdapterThatCannotBeOpenedExits3WithItsReason)
{
    const struct {
        const char* name;
        Environment env;
        bool heldByAnotherProgram;
        std::string reason;
        const char* code;
    } rows[] = {
        {"no adapter", {{"VELFLASH_SIM_ADAPTERS", "0"}}, false, "No adapter is attached.", "no-adapter"},
        {"held by another program", {}, true, "The adapter is in use by another program.", "adapter-busy"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Cli({"info"}).exitCode, 0); // makes the factory flash file
        const auto before = FlashBytes();
        const int fd = open(m_flash.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (row.heldByAnotherProgram) {
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
        }
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"info"}, {"update", Sample("firmware-1.1.efi"), "--yes"}, {"backup", m_dir.File("b.bin")}}) {
            SCOPED_TRACE(args[0]);
            const Outcome run = Cli(args, row.env);
            EXPECT_EQ(run.exitCode, 3);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(Lines(run.err), (std::vector<std::string>{kDriverFailed, row.reason}));
        }
        const Outcome json = Cli({"info", "--json"}, row.env);
        EXPECT_EQ(json.exitCode, 3);
        EXPECT_EQ(json.err, "");
        const auto error = ParseJson(json.out);
        ASSERT_TRUE(error) << json.out;
        EXPECT_EQ((*error)["error"], row.code);
        EXPECT_EQ((*error)["message"], kDriverFailed + "\n" + row.reason);
        close(fd);
        EXPECT_FALSE(FileExists(m_dir.File("b.bin")));
        EXPECT_EQ(FlashBytes(), before);
        EXPECT_EQ(Cli({"info"}).exitCode, 0) << "the adapter is usable once the cause is gone";
    }
}

TEST_F(CliAdapter, UpdatesNewerIdenticalAndOlderImages)
{
    // A newer image needs no question.
    Outcome run = Cli({"update", Sample("firmware-1.1.efi")});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(WithoutPercentages(UpdateLines(run.out)),
              Join({kCheckLines,
                    {"Preparing to write new image to flash", "Writing new image into flash",
                     "Verifying new image from flash", "Flash update complete"},
                    kSuccessMessage}));
    EXPECT_NE(UpdateLines(run.out).size(), WithoutPercentages(UpdateLines(run.out)).size()) << "no progress was shown";
    Json info = Info();
    EXPECT_EQ(info["current"].get<double>(), 0x10000);
    EXPECT_EQ(info["slots"][1]["version"].get<std::string>(), "1.1");
    EXPECT_EQ(info["slots"][0]["version"].get<std::string>(), "1.0") << "slot 0x8000 keeps its image";

    // The same image again: nothing is written, and the adapter already holds it.
    auto flash = FlashBytes();
    run = Cli({"update", Sample("firmware-1.1.efi"), "--yes"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(WithoutPercentages(UpdateLines(run.out)),
              Join({kCheckLines, {"Nothing was written: adapter 0 still runs 1.1."}}));
    EXPECT_EQ(Lines(run.err), std::vector<std::string>{"New image is identical to the current one in flash"});
    EXPECT_EQ(FlashBytes(), flash);

    // An older image is written only when the question is answered Yes: --yes alone declines it.
    const std::vector<std::string> question = {"New image (v 0.9) is older than current one (v 1.1) in flash",
                                               "Do you want to update anyway?"};
    for (const auto& [flags, answer] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{{{"--no"}, "No (--no)"},
                                                                       {{}, "No (no terminal to ask on)"},
                                                                       {{"--yes"}, "No (--yes without --allow-older)"},
                                                                       {{"--no", "--allow-older"}, "No (--no)"}}) {
        SCOPED_TRACE("answer " + answer);
        std::vector<std::string> args{"update", Sample("firmware-0.9.bin")};
        args.insert(args.end(), flags.begin(), flags.end());
        run = Cli(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(WithoutPercentages(UpdateLines(run.out)), Join({kCheckLines, question, {answer}}));
        EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"Abort: don't update older image",
                                                            "Nothing was written: adapter 0 still runs 1.1."}));
        EXPECT_EQ(FlashBytes(), flash);
    }
    run = Cli({"update", Sample("firmware-0.9.bin"), "-y", "--allow-older"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(WithoutPercentages(UpdateLines(run.out)),
              Join({kCheckLines,
                    question,
                    {"Yes (--yes)", "Preparing to write new image to flash", "Writing new image into flash",
                     "Verifying new image from flash", "Erasing old image", "Flash update complete"},
                    kSuccessMessage}));
    info = Info();
    EXPECT_EQ(info["current"].get<double>(), 0x18000);
    EXPECT_EQ(info["newSlot"].get<double>(), 0x10000);
    EXPECT_EQ(info["slots"][2]["version"].get<std::string>(), "0.9");
    EXPECT_FALSE(info["slots"][1]["image"].get<bool>()) << "the previous image at 0x10000 was not erased";
    flash = FlashBytes();
    EXPECT_TRUE(
        std::all_of(flash.begin() + 0x10000, flash.begin() + 0x18000, [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(CliAdapter, UpdateRefusesFilesItCannotLoadInTheSystemsWords)
{
    ASSERT_EQ(Cli({"info"}).exitCode, 0);
    const auto factory = FlashBytes();
    const std::string fifo = m_dir.File("pipe.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = m_dir.Write("empty.bin", {});
    // Paths are never format strings.
    const std::string missing = m_dir.File("missing%s%n.bin");
    const std::string damaged = m_dir.Write("damaged%s%n.efi", ReadFileBytes(Sample("firmware-damaged.efi")));
    // 4 GiB would be cut to 0 in 32 bits; sparse, so it costs nothing.
    const std::string huge = m_dir.File("huge.bin");
    ASSERT_EQ(truncate(m_dir.Write("huge.bin", {}).c_str(), 0x100000000LL), 0);
    std::vector<std::uint8_t> bytes(20000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const std::string noise = m_dir.Write("noise.bin", bytes);
    bytes.assign(300, 0x20);
    bytes[0] = 0xD7;
    bytes[1] = 0xE7;
    const std::string noTags = m_dir.Write("untagged.bin", bytes);
    struct Case {
        std::string file;
        std::vector<std::string> out;
        std::string err;
    } cases[] = {
        // The system's reason on a line of its own, where there is one.
        {missing, {}, "Failed to open file " + missing + "\nReason: No such file or directory\n"},
        {m_dir.Path(), {}, "Failed to open file " + m_dir.Path() + "\nReason: Is a directory\n"},
        {fifo, {}, "Failed to open file " + fifo + "\n"},
        {"/dev/zero", {}, "Failed to open file /dev/zero\n"},
        {huge, {}, "Failed to read file " + huge + "\n"},
        {damaged, {}, "Failed to decode encrpyted flash image " + damaged + "\n"},
        // Files that load but are no image: the update ends at its first step and says why.
        {empty, {"Verifying new image"}, "Not a valid image: its length 0 is outside 7..16382\n" + kNothingWritten},
        {noise, {"Verifying new image"}, "Not a valid image: its length 20000 is outside 7..16382\n" + kNothingWritten},
        {noTags,
         {"Verifying new image"},
         "Not a valid image: the tag block (\"Application Built\" ... \"Application Version\") was not found\n"
             + kNothingWritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome run = Cli({"update", c.file, "--yes"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(UpdateLines(run.out), c.out);
        if (c.out.empty())
            EXPECT_EQ(run.err, c.err);
        else
            EXPECT_EQ(Lines(run.err), Lines(c.err));
        if (c.out.empty())
            continue;
        // Machine output names the same reason.
        const Outcome json = Cli({"--json", "update", c.file, "--yes"});
        const auto result = Json::parse(Lines(json.out).back());
        EXPECT_EQ(result.at("lastError"), Lines(c.err).front()) << json.out;
        EXPECT_EQ(result.at("outcome"), "failed");
    }
    EXPECT_EQ(FlashBytes(), factory);
}

TEST_F(CliAdapter, ARefusedRequestDuringTheWriteEndsWithTheErrorLinesAndKeepsTheOldImage)
{
    ASSERT_EQ(Cli({"info"}).exitCode, 0);
    const auto factory = FlashBytes();
    // Call 1500 of this update is one of the 1600 write requests.
    const Outcome run = Cli({"update", Sample("firmware-1.1.efi"), "--yes"}, {{"VELFLASH_SIM_REFUSE", "1500"}});
    EXPECT_EQ(run.exitCode, 1);
    const auto out = WithoutPercentages(UpdateLines(run.out));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end() - 1),
              Join({kCheckLines, {"Preparing to write new image to flash", "Writing new image into flash"}}));
    EXPECT_EQ(out.back().rfind("ERROR: UsbDrvMemoryRawRequest( bRequest=16, dwAddr=0x", 0), 0u) << out.back();
    EXPECT_EQ(Lines(run.err), Join({{"Erasing new image", "Failed to write new flash image"}, {kStoppedBeforeCommit}}));

    Json info = Info();
    EXPECT_EQ(info["current"].get<double>(), 0x8000);
    EXPECT_FALSE(info["slots"][1]["image"].get<bool>());
    const auto flash = FlashBytes();
    EXPECT_TRUE(std::equal(factory.begin(), factory.begin() + 0x10000, flash.begin()));
}

TEST_F(CliAdapter, CancelSignalsDuringTheWriteKeepTheOldImageCurrent)
{
    ASSERT_EQ(Cli({"info"}).exitCode, 0);
    const auto factory = FlashBytes();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        CliProcess update({"update", Sample("firmware-1.1.efi"), "--yes"}, Env({{"VELFLASH_SIM_LATENCY_US", "400"}}));
        ASSERT_TRUE(update.WaitForStdout("Writing new image into flash"));

        // Meanwhile the adapter belongs to the update.
        const Outcome busy = Cli({"info"});
        EXPECT_EQ(busy.exitCode, 3);
        const auto busyLines = ToolErrorLines(busy.err);
        ASSERT_EQ(busyLines.size(), 2u) << busy.err;
        EXPECT_EQ(busyLines[0], kDriverFailed);
        EXPECT_NE(busyLines[1].find("in use"), std::string::npos);

        update.Signal(signal);
        const Outcome run = update.Finish();
        EXPECT_EQ(run.termSignal, 0);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out.find("Flash update complete"), std::string::npos);
        const auto err = Lines(run.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), kStoppedBeforeCommit);
        EXPECT_EQ(run.err.find("This may render"), std::string::npos) << run.err;

        Json info = Info();
        EXPECT_EQ(info["current"].get<double>(), 0x8000);
        EXPECT_FALSE(info["slots"][1]["image"].get<bool>());
        const auto flash = FlashBytes();
        EXPECT_TRUE(std::equal(factory.begin(), factory.begin() + 0x10000, flash.begin()))
            << "loader or old image changed";
    }
}

TEST_F(CliAdapter, AQuestionOnATerminalTakesTheTypedAnswerAndCtrlCCountsAsNo)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi")}).exitCode, 0);
    const auto flash = FlashBytes();
    enum class Reply { No, CtrlC, Yes };
    for (const Reply reply : {Reply::No, Reply::CtrlC, Reply::Yes}) {
        SCOPED_TRACE(static_cast<int>(reply));
        Pty terminal;
        CliProcess update({"update", Sample("firmware-0.9.bin")}, Env(), kCliPath, terminal.TerminalFd());
        // Standard output is a pipe: the question is asked on standard error.
        ASSERT_TRUE(update.WaitForStderr("[y/N]"));
        if (reply == Reply::CtrlC)
            update.Signal(SIGINT);
        else if (reply == Reply::No)
            terminal.Type("n\n");
        else {
            // Yes to the older image, then Yes to writing it, asked before the first write.
            terminal.Type("y\n");
            ASSERT_TRUE(update.WaitForStderr("Write the new image now?")) << update.StderrSoFar();
            terminal.Type("y\n");
        }
        const Outcome run = update.Finish(std::chrono::seconds(10));
        ASSERT_FALSE(run.timedOut) << "the question was still waiting";
        if (reply == Reply::Yes) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(Info()["current"].get<double>(), 0x18000);
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        const auto err = Lines(run.err);
        // Nothing was written either way, and the update says so instead of the warning.
        EXPECT_EQ(run.out.find("[y/N]"), std::string::npos) << run.out;
        if (reply == Reply::No) {
            EXPECT_TRUE(run.err.ends_with("[y/N] Abort: don't update older image\n"
                                          "Nothing was written: adapter 0 still runs 1.1.\n"))
                << run.err;
        } else {
            // After Cancel the update's own lines are dropped; only the final line remains.
            EXPECT_EQ(run.err.find("Abort: don't update older image"), std::string::npos);
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.back(), "Nothing was written: adapter 0 still runs 1.1.");
        }
        EXPECT_EQ(FlashBytes(), flash);
    }
}

TEST_F(CliAdapter, BackupWritesExactlyTheFlash)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin")}).exitCode, 0); // something beyond the factory content
    const std::string backup = m_dir.File("backup.bin");
    const Outcome run = Cli({"backup", backup});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto saved = ReadFileBytes(backup);
    EXPECT_EQ(saved.size(), 131072u);
    EXPECT_EQ(saved, FlashBytes());

    const std::string file = m_dir.Write("plain-file", {1, 2, 3});
    for (const std::string& target : {m_dir.File("no-such-folder/b.bin"), file + "/b.bin"}) {
        SCOPED_TRACE(target);
        const Outcome failed = Cli({"backup", target});
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_NE(failed.err, "");
        EXPECT_FALSE(FileExists(target));
    }
}

// A target that is not a regular file, or in a missing folder, is refused before the adapter is
// opened, and left as it was.
TEST_F(CliAdapter, BackupRefusesATargetThatIsNotARegularFile)
{
    const std::string fifo = m_dir.File("pipe.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = m_dir.File("folder.bin");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string link = m_dir.File("dangling.bin");
    ASSERT_EQ(symlink("nowhere.bin", link.c_str()), 0);
    const std::vector<std::string> entries = m_dir.Entries();
    const struct {
        std::string target;
        std::string err;
    } cases[] = {
        {fifo, "velflash-cli backup: refusing to write " + fifo + ": it is a FIFO, not a regular file\n"},
        {folder, "velflash-cli backup: refusing to write " + folder + ": it is a folder, not a regular file\n"},
        {link, "velflash-cli backup: refusing to write through the dangling symbolic link " + link + "\n"},
        {m_dir.File("missing/b.bin"),
         "velflash-cli backup: cannot write " + m_dir.File("missing/b.bin") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        CliProcess process({"backup", c.target}, Env());
        const Outcome run = process.Finish(std::chrono::seconds(10));
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(m_dir.Entries(), entries) << "the adapter was opened, or a target changed";
    struct stat status {};
    EXPECT_TRUE(stat(fifo.c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
}

// Tags read from the flash reach the terminal with their control characters escaped; JSON
// carries them as they are.
TEST_F(CliAdapter, InfoEscapesControlCharactersFromTheFlash)
{
    std::vector<std::uint8_t> flash(0x20000, 0xFF);
    const auto place = [&](std::uint32_t offset, const std::vector<std::uint8_t>& image) {
        std::copy(image.begin(), image.end(), flash.begin() + offset);
    };
    const std::string built = "\x1b]0;owned\x07\xC2\x9B";
    place(0, BuildFlashImageBytes({.version = "2.0", .loader = true}));
    place(0x8000, BuildFlashImageBytes({.version = "1.0", .built = built}));
    m_dir.Write("adapter0.flash", flash);

    const Outcome text = Cli({"info"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.out.find('\x07'), std::string::npos);
    EXPECT_NE(text.out.find("Slot 0x08000: version 1.0, built \\x1b]0;owned\\x07\\u009b, "), std::string::npos)
        << text.out;
    EXPECT_EQ(Info()["slots"][0]["built"].get<std::string>(), built);
}

// A catalogue is text from outside the program: info's lines in the user's language, the driver
// failure line among them, reach the terminal with their control characters escaped.
TEST_F(CliAdapter, InfoEscapesControlCharactersOfATranslation)
{
    const std::string po = m_dir.File("hostile.po");
    std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                      << "msgid \"" << kDriverFailed << "\"\nmsgstr \"Treiber\\033[2J weg\"\n"
                      << "msgid \"No adapter is attached.\"\nmsgstr \"Kein\\033]0;x\\007 Adapter\"\n"
                      << "msgid \"Driver library: %s (simulated adapters)\"\nmsgstr \"Bibliothek\\033[31m: %s\"\n";
    const std::string catalogue = m_dir.File("locale/de/LC_MESSAGES");
    ASSERT_EQ(std::system(("mkdir -p '" + catalogue + "' && '" VELFLASH_MSGFMT_PATH "' -o '" + catalogue
                           + "/velflash.mo' '" + po + "'")
                              .c_str()),
              0);
    const Environment hostile{{"LANGUAGE", "de"}, {"VELFLASH_LOCALEDIR", m_dir.File("locale")}};

    const Outcome info = Cli({"info"}, hostile);
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("Bibliothek\\x1b[31m: /"), std::string::npos) << info.out;

    Environment noAdapter = hostile;
    noAdapter["VELFLASH_SIM_ADAPTERS"] = "0";
    const Outcome failed = Cli({"info"}, noAdapter);
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_EQ(ToolErrorLines(failed.err),
              (std::vector<std::string>{"Treiber\\x1b[2J weg", "Kein\\x1b]0;x\\x07 Adapter"}));
    EXPECT_EQ((info.out + failed.err).find('\x1b'), std::string::npos);
}

TEST_F(CliAdapter, AnInterruptedBackupLeavesNothingUnderTheName)
{
    const std::vector<std::uint8_t> earlier = {'o', 'l', 'd'};
    for (const auto& [existed, signal] : {std::pair{false, SIGINT}, std::pair{true, SIGTERM}}) {
        SCOPED_TRACE(existed ? "over an earlier backup" : "new name");
        const std::string backup = m_dir.File("backup.bin");
        if (existed)
            m_dir.Write("backup.bin", earlier);
        const auto entries = m_dir.Entries();
        CliProcess run({"backup", backup}, Env({{"VELFLASH_SIM_LATENCY_US", "200"}}));
        ASSERT_TRUE(run.WaitForStdout("%"));
        run.Signal(signal);
        const Outcome done = run.Finish();
        EXPECT_EQ(done.exitCode, 1);
        EXPECT_NE(done.err, "");
        if (existed)
            EXPECT_EQ(ReadFileBytes(backup), earlier);
        else
            EXPECT_FALSE(FileExists(backup));
        // No temporary file left beside it either.
        std::vector<std::string> after = m_dir.Entries();
        std::vector<std::string> want = entries;
        if (!existed && std::find(want.begin(), want.end(), "adapter0.flash") == want.end())
            want.push_back("adapter0.flash");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(after, want);
    }
}

// Started without standard input, output or error (as after ">&-"), the program must not write
// its own lines into the flash file the driver library opens next: the flash ends as after the
// same command with every stream open, and so does the exit status.
TEST_F(CliAdapter, AClosedStandardDescriptorLeavesTheFlashAsAnOpenOneWould)
{
    ASSERT_EQ(Cli({"info"}).exitCode, 0);
    const auto factory = FlashBytes();
    const struct {
        const char* name;
        std::vector<std::string> args;
        int absent;
    } cases[] = {
        {"update >&-", {"update", Sample("firmware-1.1.efi"), "--yes"}, STDOUT_FILENO},
        {"update 2>&-", {"update", Sample("firmware-1.1.efi"), "--yes"}, STDERR_FILENO},
        {"update <&-", {"update", Sample("firmware-1.1.efi"), "--yes"}, STDIN_FILENO},
        {"backup >&-", {"backup", m_dir.File("backup.bin")}, STDOUT_FILENO},
        {"info 2>&-", {"info"}, STDERR_FILENO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dir.Write("adapter0.flash", factory);
        const Outcome open = Cli(c.args);
        const auto wanted = FlashBytes();
        m_dir.Write("adapter0.flash", factory);
        std::remove(m_dir.File("backup.bin").c_str());
        const Outcome closed = CliProcess(c.args, Env(), kCliPath, -1, -1, c.absent).Finish();
        EXPECT_EQ(closed.termSignal, 0);
        EXPECT_EQ(closed.exitCode, open.exitCode) << open.err;
        const auto flash = FlashBytes();
        EXPECT_TRUE(std::equal(factory.begin(), factory.begin() + 0x100, flash.begin())) << "the loader was changed";
        EXPECT_TRUE(flash == wanted) << "the flash differs from the run with every stream open";
        if (c.args[0] == "backup") {
            EXPECT_TRUE(ReadFileBytes(m_dir.File("backup.bin")) == factory);
        }
    }
}

// The call log is an output like any other: opened without waiting and taken only when it is a
// regular file or /dev/null, with the same words for a refusal.
TEST_F(CliAdapter, TheCallLogRefusesWhatIsNotARegularFileWithoutWaiting)
{
    const std::string fifo = m_dir.File("calls.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string log;
        std::string err;
    } cases[] = {
        {fifo, "velflash-cli: --log: refusing to write " + fifo + ": it is a FIFO, not a regular file\n"},
        {"/dev/full", "velflash-cli: --log: refusing to write /dev/full: it is a device, not a regular file\n"},
        {"/dev/null", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const Outcome run = CliProcess({"--log", c.log, "info"}, Env()).Finish(std::chrono::seconds(10));
        ASSERT_FALSE(run.timedOut) << "the log was waited for";
        EXPECT_EQ(run.exitCode, c.err.empty() ? 0 : 1);
        EXPECT_EQ(run.err, c.err);
    }
}

// A log that cannot be written whole (here a file size limit, as a full disk would) is said
// once on standard error and in the command's last line; the log keeps whole lines only, and
// the command's own result is unchanged.
TEST_F(CliAdapter, ACallLogWriteFailureIsSaidOnceAndTheCommandGoesOn)
{
    const Outcome plain = Cli({"info"});
    ASSERT_EQ(plain.exitCode, 0);
    const std::string log = m_dir.File("calls.log");
    // dash counts the limit in blocks of 512 bytes: the log may grow to 2048 bytes.
    const std::string limited = "ulimit -f 4; exec \"$@\"";
    const Outcome run = CliProcess({"-c", limited, "sh", kCliPath, "--log", log, "info"}, Env(), "/bin/sh").Finish();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, plain.out);
    const auto err = Lines(run.err);
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "velflash-cli: cannot write the call log " + log
                          + ": File too large; the calls after this point are missing from it");
    EXPECT_EQ(err[1], "The call log is incomplete: writing it failed, and the calls after that are missing.");
    const auto written = ReadFileBytes(log);
    ASSERT_FALSE(written.empty());
    EXPECT_LE(written.size(), 2048u);
    EXPECT_EQ(written.back(), '\n') << "the log ends in the middle of a line";
}

} // namespace

// A backup is a flash dump: inspect shows it as info shows the adapter's flash, text and JSON,
// and pack refuses it unless told otherwise.
TEST_F(CliAdapter, InspectShowsABackupAsInfoShowsTheFlash)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin")}).exitCode, 0); // two images in the slots
    const std::string backup = m_dir.File("backup.bin");
    ASSERT_EQ(Cli({"backup", backup}).exitCode, 0);

    const Outcome info = Cli({"info"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const Outcome text = Cli({"inspect", backup});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // info's lines from the loader to the current image, between the file's own lines.
    const std::size_t from = info.out.find("Loader:");
    const std::size_t to = info.out.find("Driver library:");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const nlohmann::json digests = nlohmann::json::parse(Cli({"inspect", backup, "--json"}).out);
    EXPECT_EQ(text.out, "File:          " + backup + "\nFormat:        flash dump, 131072 bytes\nSHA-256:       "
                            + digests.at("fileSha256").get<std::string>() + "\n" + info.out.substr(from, to - from)
                            + "Image SHA-256: " + digests.at("imageSha256").get<std::string>() + "\n");
    EXPECT_NE(text.out.find("Slot 0x10000: version 1.2"), std::string::npos) << text.out;

    const nlohmann::json infoJson = nlohmann::json::parse(Cli({"info", "--json"}).out);
    const Outcome raw = Cli({"inspect", backup, "--json"});
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    const nlohmann::json json = nlohmann::json::parse(raw.out);
    EXPECT_EQ(json.at("file"), backup);
    EXPECT_EQ(json.at("flashDump"), true);
    EXPECT_EQ(json.at("length"), 131072);
    for (const char* key : {"loader", "slots", "current", "newSlot"})
        EXPECT_EQ(json.at(key), infoJson.at(key)) << key;

    const Outcome pack = Cli({"pack", backup, m_dir.File("backup.efi")});
    EXPECT_EQ(pack.exitCode, 1);
    EXPECT_EQ(pack.err,
              "velflash-cli pack: " + backup
                  + " is a flash dump (128 KB, as backup writes it), not an image (--force packs it anyway)\n");
    EXPECT_FALSE(FileExists(m_dir.File("backup.efi")));
}

// An erased flash holds no current image: inspect says so and ends with status 1.
TEST_F(CliAdapter, InspectOfAnErasedDumpFindsNoCurrentImage)
{
    const std::string erased = m_dir.Write("erased.bin", std::vector<std::uint8_t>(131072, 0xFF));
    const Outcome run = Cli({"inspect", erased});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("Loader:        none found at 0x00000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Current image: none found\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "velflash-cli inspect: " + erased + ": the flash dump holds no current image\n");
}

// LANGUAGE=de: the update's lines, questions and the commands' own texts in German, from the
// build's catalogue; machine output (--json, the call log) keeps the English texts.
TEST_F(CliAdapter, LanguageDeShowsGermanAndKeepsMachineOutputEnglish)
{
    const Environment german{{"LANGUAGE", "de"}};
    const std::string log = m_dir.File("calls.log");
    const Outcome update = Cli({"--log", log, "update", Sample("firmware-1.1.efi"), "--yes"}, german);
    ASSERT_EQ(update.exitCode, 0) << update.err;
    EXPECT_NE(update.out.find("Neues Abbild wird geprüft\n"), std::string::npos) << update.out;
    EXPECT_NE(update.out.find("Neues Abbild wird in den Flash-Speicher geschrieben\n"), std::string::npos);
    EXPECT_NE(update.out.find("Flash-Update abgeschlossen\n"), std::string::npos) << update.out;
    EXPECT_EQ(update.out.find("Verifying new image"), std::string::npos) << update.out;
    const auto logBytes = ReadFileBytes(log);
    const std::string logText(logBytes.begin(), logBytes.end());
    EXPECT_NE(logText.find("status: Verifying new image"), std::string::npos);
    EXPECT_EQ(logText.find("geprüft"), std::string::npos);

    // The same image again: the error line; in the C locale as it always was.
    const Outcome again = Cli({"update", Sample("firmware-1.1.efi"), "--yes"}, german);
    EXPECT_NE(again.err.find("Das neue Abbild gleicht dem aktuellen im Flash-Speicher\n"), std::string::npos)
        << again.err;
    const Outcome english = Cli({"update", Sample("firmware-1.1.efi"), "--yes"});
    EXPECT_NE(english.err.find("New image is identical to the current one in flash\n"), std::string::npos)
        << english.err;
    // A template with its arguments: the older image's question, and a file that is not there.
    const Outcome older = Cli({"update", Sample("firmware-0.9.bin"), "--no"}, german);
    EXPECT_NE(older.out.find("Das neue Abbild (v 0.9) ist älter als das aktuelle (v 1.1) im Flash-Speicher\n"
                             "Möchten Sie trotzdem aktualisieren?\n"),
              std::string::npos)
        << older.out;
    const Outcome missing = Cli({"update", m_dir.File("missing.efi")}, german);
    EXPECT_EQ(missing.err, "Die Datei " + m_dir.File("missing.efi")
                               + " konnte nicht geöffnet werden\nGrund: No such file or directory\n");

    const Outcome info = Cli({"info"}, german);
    EXPECT_NE(info.out.find("Flash-Chip:    Hersteller 0xBF, Baustein 0xD5 (unterstützt)\n"), std::string::npos)
        << info.out;
    const Outcome json =
        Cli({"inspect", m_dir.Write("text.bin", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), "--json"}, german);
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out).at("reason"), "the image does not begin with the bytes 0xD7 0xE7");
    EXPECT_NE(json.err.find("kein gültiges Abbild: das Abbild beginnt nicht mit den Bytes 0xD7 0xE7"),
              std::string::npos)
        << json.err;
}
