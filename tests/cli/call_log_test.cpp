// velflash-cli --log against the stand-in driver library, which logs what it receives: the two
// logs must agree call for call, and the program's lines stand between the calls.
#include "image/image_builder.h"
#include "tests/cli/cli_harness.h"
#include "tests/cli/sha256_hex.h"
#include "tests/cli/sim_adapters_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint32_t kFlash = 0x20000;

std::uint32_t HexByte(const std::string& hex, std::size_t i)
{
    return static_cast<std::uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

// The stand-in library's line of one call, in the log's own words: a request's data is what a
// write sent or what a read returned, a register call carries its whole record.
std::string AsLogged(const std::string& received)
{
    constexpr std::size_t kDataAt = 16;
    const std::string name = received.substr(0, received.find(' '));
    const std::string record = Field(received, "record");
    char text[160];
    if (name == "VelAdapterGetUsbRequest") {
        const std::uint32_t address = HexByte(record, 3) << 16 | HexByte(record, 5) << 8 | HexByte(record, 4);
        const std::uint32_t length = HexByte(record, 8) | HexByte(record, 9) << 8;
        std::snprintf(text, sizeof text, "%s request=0x%02x address=0x%06x length=%u size=%s result=%s", name.c_str(),
                      HexByte(record, 0), address, length, Field(received, "size").c_str(),
                      Field(received, "result").c_str());
        const bool read = HexByte(record, 0) == 5;
        const std::string data = read ? Field(received, "answer") : record;
        if (!read || Field(received, "result") == "0")
            return text + std::string(" data=") + data.substr(2 * kDataAt, 2 * length);
        return text;
    }
    if (name == "SysDriverHwRegisterSet") {
        const std::uint32_t value =
            HexByte(record, 8) | HexByte(record, 9) << 8 | HexByte(record, 10) << 16 | HexByte(record, 11) << 24;
        std::snprintf(text, sizeof text, "%s register=0x%03x value=0x%08x result=%s record=%s", name.c_str(),
                      HexByte(record, 0) | HexByte(record, 1) << 8, value, Field(received, "result").c_str(),
                      record.c_str());
        return text;
    }
    std::snprintf(text, sizeof text, "%s result=%s", name.c_str(), Field(received, "result").c_str());
    return text;
}

// SHA-256 of a file's bytes, in lowercase hex.
std::string Sha256Of(const std::string& path)
{
    return Sha256Hex(ReadFileBytes(path));
}

// The calls of our log, without the time and without the keys only some calls have.
std::vector<std::string> LoggedCalls(const std::vector<std::string>& log, std::vector<std::string>& notes)
{
    std::vector<std::string> calls;
    for (const std::string& line : std::vector<std::string>(log.begin() + (log.empty() ? 0 : 1), log.end())) {
        if (line.rfind("# ", 0) == 0) {
            notes.push_back(line.substr(line.find(' ', 2) + 1));
            continue;
        }
        std::string call = line.substr(line.find(' ') + 1);
        const std::string name = call.substr(0, call.find(' '));
        if (name != "VelAdapterGetUsbRequest" && name != "SysDriverHwRegisterSet")
            call = name + " result=" + Field(call, "result");
        calls.push_back(call);
    }
    return calls;
}

struct LogRig {
    TempDir dir;
    std::string flashPath, imagePath, received, logged;
    LogRig()
    {
        std::vector<std::uint8_t> flash(kFlash, 0xFF);
        const auto loader = BuildFlashImageBytes({.version = "1.5", .loader = true, .bodyLength = 300, .seed = 7});
        const auto old = BuildFlashImageBytes({.version = "1.0", .bodyLength = 500, .seed = 20});
        std::copy(loader.begin(), loader.end(), flash.begin());
        std::copy(old.begin(), old.end(), flash.begin() + 0x8000);
        flashPath = dir.Write("adapter.flash", flash);
        imagePath = dir.Write("new.bin", BuildImageFile({.version = "1.1", .bodyLength = 700, .seed = 22}));
        received = dir.File("received.log");
        logged = dir.File("velflash.log");
    }
    Outcome Update(std::uint64_t signalAt, int signal = SIGINT) const
    {
        return RunCli({"--log", logged, "update", imagePath, "--yes", "--force"},
                      {{"LD_LIBRARY_PATH", VELFLASH_REPLACEMENT_DIR},
                       {"VELREC_FLASH", flashPath},
                       {"VELREC_LOG", received},
                       {"VELREC_ANSWERS", "1"},
                       {"VELREC_SIGNAL_AT", std::to_string(signalAt)},
                       {"VELREC_SIGNAL", std::to_string(signal)}});
    }
};

TEST(CliCallLog, MatchesWhatTheLibraryReceivedCallForCall)
{
    for (const std::uint64_t signalAt : {0u, 500u}) {
        SCOPED_TRACE(signalAt ? "Ctrl-C at call 500" : "a whole update");
        LogRig rig;
        const Outcome run = rig.Update(signalAt);
        ASSERT_EQ(run.termSignal, 0);
        std::vector<std::string> expected;
        for (const std::string& line : FileLines(rig.received))
            expected.push_back(AsLogged(line));
        std::vector<std::string> notes;
        const std::vector<std::string> log = FileLines(rig.logged);
        ASSERT_FALSE(log.empty());
        // The first line names the format, the session and the image file with its digest.
        const std::string image = rig.imagePath;
        EXPECT_EQ(log[0].rfind("velflash-call-record 1 program=\"velflash-cli\" version=\"", 0), 0u) << log[0];
        EXPECT_NE(
            log[0].find(" library=\"" + std::string(VELFLASH_REPLACEMENT_DIR) + "/libVelDll.so\" adapter=0 date="),
            std::string::npos)
            << log[0];
        EXPECT_NE(log[0].find(" image=\"" + image + "\" image_size=" + std::to_string(ReadFileBytes(image).size())
                              + " image_sha256=" + Sha256Of(image)),
                  std::string::npos)
            << log[0];
        const std::vector<std::string> calls = LoggedCalls(log, notes);
        ASSERT_GT(expected.size(), 100u);
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(calls.back(), "VelClose result=0") << "the log ends with the library's close";
        // The loader 1.5 makes the update ask; the answer follows the question.
        // Notes of the program's own (sleep could not be held off) may come first.
        notes.erase(std::remove_if(notes.begin(), notes.end(),
                                   [](const std::string& note) { return note.rfind("note: ", 0) == 0; }),
                    notes.end());
        ASSERT_GE(notes.size(), 4u);
        EXPECT_EQ(notes[0], "status: Verifying new image");
        // The outcome closes the update's lines.
        EXPECT_EQ(notes.back().rfind("result: outcome=", 0), 0u) << notes.back();
        const auto question = std::find(notes.begin(), notes.end(),
                                        "question: Loader is too old that it does not support new image.\\nDo you "
                                        "want to continue?");
        ASSERT_NE(question, notes.end());
        EXPECT_EQ(*(question + 1), "answer: yes");
    }
}

// Each line is in the file once its call returns: a program killed at any call leaves a log of
// every call before it, each line whole.
TEST(CliCallLog, AKilledProgramLeavesEveryFinishedCallInTheLog)
{
    LogRig rig;
    const Outcome run = rig.Update(100, SIGKILL);
    ASSERT_EQ(run.termSignal, SIGKILL);
    std::vector<std::string> expected;
    for (const std::string& line : FileLines(rig.received))
        expected.push_back(AsLogged(line));
    ASSERT_GT(expected.size(), 90u);
    std::vector<std::string> notes;
    EXPECT_EQ(LoggedCalls(FileLines(rig.logged), notes), expected);
    const auto bytes = ReadFileBytes(rig.logged);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
}

class CallLogGuard : public SimAdaptersTest {};

// The log never takes the place of a file the command names, however it is reached, nor of a
// file that holds something other than a call log (the simulated adapter's flash, say): the
// command is refused before it does anything, with exit status 2, and every file stays as it was.
TEST_F(CallLogGuard, RefusesToOverwriteAnInputOrAFileThatIsNoCallLog)
{
    ASSERT_EQ(Cli({"info"}).exitCode, 0);
    const std::string image = m_dir.Write("same.efi", ReadFileBytes(Sample("firmware-1.1.efi")));
    const std::string flash = m_dir.File("state/adapter0.flash");
    std::filesystem::create_symlink("same.efi", m_dir.File("link.efi"));
    const std::string link = m_dir.File("link.efi");
    const std::string notes = m_dir.Write("notes.txt", {'m', 'i', 'n', 'e', '\n'});
    const std::string missing = m_dir.File("backup.bin");
    const std::string sameFile = "velflash-cli: refusing the call log %s: it is the same file as %s, which the log "
                                 "would overwrite";
    const std::string noLog = "velflash-cli: refusing the call log %s: the file exists and does not hold a call log, "
                              "so it is left as it is";
    const auto with = [](std::string text, const std::string& log, const std::string& other = "") {
        text.replace(text.find("%s"), 2, log);
        if (const std::size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, other);
        return text;
    };
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--log", image, "update", image, "--yes"}, with(sameFile, image, image)},
        {{"--log", link, "update", image, "--yes"}, with(sameFile, link, image)},
        {{"update", link, "--yes", "--log", image}, with(sameFile, image, link)},
        {{"--log", image, "inspect", link}, with(sameFile, image, link)},
        {{"--log", missing, "backup", missing}, with(sameFile, missing, missing)},
        {{"--log", link, "pack", notes, image}, with(sameFile, link, image)},
        {{"--log", flash, "list"}, with(noLog, flash)},
        {{"--log", notes, "info"}, with(noLog, notes)},
        {{"--log", notes, "update", image, "--yes"}, with(noLog, notes)},
    };
    const std::vector<std::string> before = m_dir.Entries();
    const auto flashBefore = ReadFileBytes(flash);
    const auto imageBefore = ReadFileBytes(image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const Outcome run = Cli(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err + "\n");
        EXPECT_EQ(m_dir.Entries(), before);
        EXPECT_TRUE(ReadFileBytes(image) == imageBefore) << "the image was changed";
        EXPECT_TRUE(ReadFileBytes(flash) == flashBefore) << "the adapter's flash was changed";
        EXPECT_EQ(ReadFileBytes(notes), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e', '\n'}));
    }
    // With --json the refusal is the one JSON error object.
    const Outcome json = Cli({"--json", "--log", link, "update", image, "--yes"});
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false),
              (nlohmann::json{{"error", "usage"}, {"message", with(sameFile, link, image)}}));
    // pack IN OUT where OUT is IN: the container would take the image's place.
    const Outcome pack = Cli({"pack", image, link});
    EXPECT_EQ(pack.exitCode, 2);
    EXPECT_EQ(pack.err, "velflash-cli pack: " + image + " and " + link
                            + " are the same file; the container would overwrite the image it is made from\n");
    EXPECT_TRUE(ReadFileBytes(image) == imageBefore);
}

// What a log may replace: an earlier log, an empty file, or nothing.
TEST_F(CallLogGuard, ReplacesAnEarlierLogOrAnEmptyFile)
{
    const std::string log = m_dir.File("calls.log");
    for (const char* before : {"", "earlier", "empty"}) {
        SCOPED_TRACE(before);
        if (std::string(before) == "empty")
            m_dir.Write("calls.log", {});
        const Outcome run = Cli({"--log", log, "info"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto lines = FileLines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("velflash-call-record 1 ", 0), 0u);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("velflash-call-record ", 0) == 0; }),
                  1)
            << "the earlier log was not emptied";
    }
}

} // namespace
