// The call records of tests/replays/, replayed through velflash-cli by the driver library's
// replay mode: each must end with its exit status and lines, and make the record's calls again.
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const fs::path kReplays = VELFLASH_REPLAYS_DIR;

std::vector<std::string> FileLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// A case: the command the record was made with, and what it showed.
struct ReplayCase {
    std::string name;
    std::vector<std::string> command;
    int exit = -1;
    std::vector<std::string> out, err;
};

ReplayCase ReadCase(const fs::path& expect)
{
    ReplayCase c;
    c.name = expect.stem().string();
    for (const std::string& line : FileLines(expect)) {
        const auto value = [&](const char* key) { return line.substr(std::string(key).size()); };
        if (line.rfind("command: ", 0) == 0)
            c.command = Words(value("command: "));
        else if (line.rfind("exit: ", 0) == 0)
            c.exit = std::stoi(value("exit: "));
        else if (line.rfind("out: ", 0) == 0 || line == "out:")
            c.out.push_back(line.size() > 5 ? value("out: ") : "");
        else if (line.rfind("err: ", 0) == 0 || line == "err:")
            c.err.push_back(line.size() > 5 ? value("err: ") : "");
    }
    return c;
}

// The calls of a log without their times, and the header's value of a key.
std::vector<std::string> Calls(const std::vector<std::string>& log)
{
    std::vector<std::string> calls;
    for (std::size_t i = 1; i < log.size(); ++i)
        if (!log[i].empty() && log[i][0] != '#')
            calls.push_back(log[i].substr(log[i].find(' ') + 1));
    return calls;
}

std::string HeaderField(const std::vector<std::string>& log, const std::string& key)
{
    if (log.empty())
        return {};
    for (const std::string& word : Words(log[0]))
        if (word.rfind(key + "=", 0) == 0)
            return word.substr(key.size() + 1);
    return {};
}

// A folder with the sample images and any image file dropped beside the records; the replay
// runs in it, so the command's file names are found as they were when the record was made.
class ReplayFolder {
public:
    ReplayFolder()
    {
        const std::string make = std::string(kMakeSamplesPath) + " " + m_dir.Path() + " >/dev/null";
        if (std::system(make.c_str()) != 0)
            throw std::runtime_error("velflash-make-samples failed");
        for (const auto& entry : fs::directory_iterator(kReplays)) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && ext != ".log" && ext != ".expect")
                fs::copy_file(entry.path(), m_dir.File(entry.path().filename().string()),
                              fs::copy_options::overwrite_existing);
        }
    }
    std::string File(const std::string& name) const { return m_dir.File(name); }

    // velflash-cli --log LOG ARGS..., answered from the record, in this folder.
    Outcome Replay(const fs::path& record, const std::vector<std::string>& args, const std::string& log) const
    {
        std::vector<std::string> all{"--log", log};
        all.insert(all.end(), args.begin(), args.end());
        const fs::path before = fs::current_path();
        fs::current_path(m_dir.Path());
        Outcome outcome = RunCli(all, {{"VELFLASH_SIM_REPLAY", record.string()}});
        fs::current_path(before);
        return outcome;
    }

private:
    TempDir m_dir;
};

TEST(Replays, EveryRecordGivesItsLinesExitStatusAndCalls)
{
    ReplayFolder folder;
    std::size_t cases = 0;
    for (const auto& entry : fs::directory_iterator(kReplays)) {
        if (entry.path().extension() != ".expect")
            continue;
        const ReplayCase c = ReadCase(entry.path());
        SCOPED_TRACE(c.name);
        fs::path record = entry.path();
        record.replace_extension(".log");
        ASSERT_TRUE(fs::exists(record));
        ASSERT_FALSE(c.command.empty());
        const std::string log = folder.File(c.name + ".replayed.log");
        const Outcome run = folder.Replay(record, c.command, log);
        EXPECT_EQ(run.exitCode, c.exit);
        // The first line names the library, whose path is the build's: the record holds the rest.
        std::vector<std::string> out = WithoutPercentages(Lines(run.out));
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(out.front().starts_with("Driver library: ") && out.front().ends_with(" (simulated adapters)"))
            << out.front();
        out.erase(out.begin());
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(Lines(run.err), c.err);
        const auto recorded = FileLines(record);
        const auto replayed = FileLines(log);
        EXPECT_EQ(Calls(replayed), Calls(recorded));
        EXPECT_EQ(HeaderField(replayed, "image_sha256"), HeaderField(recorded, "image_sha256"))
            << "the image file is not the one the record was made with";
        ++cases;
    }
    EXPECT_GE(cases, 8u);
}

// The normal update's record with another image: the first write that differs is refused and
// named, and the update ends as a failure with the old image left.
TEST(Replays, AnotherImageIsStoppedAtTheFirstDifferingCall)
{
    ReplayFolder folder;
    const fs::path record = kReplays / "normal-update.log";
    const Outcome run = folder.Replay(record, {"update", "firmware-1.2.bin", "--yes"}, folder.File("other.log"));
    EXPECT_EQ(run.exitCode, 1);
    const auto err = Lines(run.err);
    const auto differs = std::count_if(err.begin(), err.end(), [](const std::string& line) {
        return line.rfind("libVelDll: replay of ", 0) == 0 && line.find(": call ") != std::string::npos
               && line.find(" differs from the record (line ") != std::string::npos
               && line.find("; expected: VelAdapterGetUsbRequest request=0x10 ") != std::string::npos
               && line.find("; came: VelAdapterGetUsbRequest request=0x10 ") != std::string::npos;
    });
    EXPECT_EQ(differs, 1) << run.err;
    EXPECT_NE(std::find(err.begin(), err.end(), "Failed to write new flash image"), err.end()) << run.err;
    EXPECT_EQ(run.out.find("Flash update completed successfully."), std::string::npos);
}

// A host that ends before the record does is told which calls were left over.
TEST(Replays, AHostThatStopsEarlyIsReported)
{
    ReplayFolder folder;
    const std::string longer = folder.File("longer.log");
    std::filesystem::copy_file(kReplays / "unsupported-chip.log", longer);
    std::ofstream(longer, std::ios::app) << "9.000000 VelOpen result=0\n";
    const auto calls = Calls(FileLines(longer)).size();
    const Outcome run = folder.Replay(longer, {"update", "firmware-1.1.efi", "--yes"}, folder.File("replayed.log"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("libVelDll: replay of " + longer + ": the host stopped after call "
                           + std::to_string(calls - 1) + "; 1 calls of the record are left over, the first (line "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("): VelOpen\n"), std::string::npos) << run.err;
}

TEST(Replays, ARecordThatCannotBeReplayedIsRefusedAtOpen)
{
    ReplayFolder folder;
    const std::string old = folder.File("old.log");
    std::ofstream(old) << "0.000119 VelOpen result=0\n";
    const Outcome run = folder.Replay(old, {"info"}, folder.File("info.log"));
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.err.find("libVelDll: " + old + ": not a call record"), std::string::npos) << run.err;
}

} // namespace
