// What velflash-cli keeps of each update and gives to a support desk: the history line of every
// update (update --all included), the kept call records, velflash-cli history, and the bundle of
// velflash-cli report.
#include "tests/cli/sha256_hex.h"
#include "tests/cli/sim_adapters_fixture.h"
#include "tests/cli/tar_members.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

constexpr std::size_t kKept = 5;

class History : public StateFolderTest {
protected:
    nlohmann::json Records(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> args{"history", "--json"};
        args.insert(args.end(), more.begin(), more.end());
        const Outcome run = Cli(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return nlohmann::json::parse(run.out, nullptr, false);
    }
};

TEST_F(History, EachUpdateAppendsItsRecordWithTheFileDigestAndItsCallRecord)
{
    const std::string image = Sample("firmware-1.2.bin");
    const Outcome updated = Cli({"update", image, "--yes"});
    ASSERT_EQ(updated.exitCode, 0) << updated.err;
    const Outcome failed = Cli({"update", Sample("firmware-damaged.efi"), "--yes"});
    ASSERT_EQ(failed.exitCode, 1);

    const nlohmann::json records = Records();
    ASSERT_EQ(records.size(), 2u) << records.dump();
    const nlohmann::json& last = records[0];
    EXPECT_EQ(last["outcome"], "failed");
    EXPECT_TRUE(last["lastError"].is_string());
    const nlohmann::json& first = records[1];
    EXPECT_EQ(first["outcome"], "updated");
    EXPECT_EQ(first["program"], "velflash-cli");
    EXPECT_EQ(first["adapter"], 0);
    EXPECT_EQ(first["before"]["version"], "1.0");
    EXPECT_EQ(first["after"]["version"], "1.2");
    EXPECT_NE(first["before"]["slot"], first["after"]["slot"]);
    EXPECT_EQ(first["image"]["file"], image);
    EXPECT_EQ(first["image"]["sha256"], Sha256Hex(ReadFileBytes(image)));
    EXPECT_EQ(first["image"]["version"], "1.2");
    EXPECT_TRUE(first["chip"].is_object());
    EXPECT_TRUE(first["loader"].is_string());
    EXPECT_TRUE(first["driver"]["path"].is_string());
    EXPECT_TRUE(first["lastError"].is_null());
    EXPECT_TRUE(first["time"].get<std::string>().ends_with("Z"));
    // Who ran it: the real user, with the name the user database gives.
    EXPECT_EQ(first["user"]["uid"], getuid());
    const passwd* user = getpwuid(getuid());
    EXPECT_EQ(first["user"]["name"], user ? nlohmann::json(user->pw_name) : nlohmann::json()) << first.dump();
    // The kept call record is the one the update made, complete to the closing call.
    const std::vector<std::uint8_t> record = ReadFileBytes(first["callRecord"].get<std::string>());
    const std::string text(record.begin(), record.end());
    EXPECT_EQ(text.rfind("velflash-call-record ", 0), 0u);
    EXPECT_NE(text.find(Sha256Hex(ReadFileBytes(image))), std::string::npos);
    EXPECT_NE(text.find(" VelClose "), std::string::npos);
}

TEST_F(History, UpdateAllAppendsOneWholeRecordPerAdapter)
{
    const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--all", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json records = Records();
    ASSERT_EQ(records.size(), std::size_t{kAdapters}) << run.err;
    std::set<int> adapters;
    for (const nlohmann::json& record : records) {
        EXPECT_EQ(record["outcome"], "updated");
        adapters.insert(record["adapter"].get<int>());
    }
    EXPECT_EQ(adapters.size(), std::size_t{kAdapters});
    EXPECT_EQ(Records({"--adapter", "2"}).size(), 1u);
}

// A file refused before any adapter was opened is refused for each adapter update --all would
// have updated: every adapter's history shows why it was left as it was.
TEST_F(History, ARefusedUpdateAllIsRecordedForEachAdapter)
{
    const Outcome run =
        Cli({"--json", "update", Sample("firmware-1.2.bin"), "--all", "--yes", "--sha256", std::string(64, '0')});
    ASSERT_EQ(run.exitCode, 1) << run.err;
    const nlohmann::json said = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_EQ(said["error"], "sha256-mismatch") << run.out;
    EXPECT_EQ(said["outcome"], "refused") << run.out;
    const nlohmann::json records = Records();
    ASSERT_EQ(records.size(), std::size_t{kAdapters}) << records.dump();
    std::set<int> adapters;
    for (const nlohmann::json& record : records) {
        EXPECT_EQ(record["outcome"], "refused");
        EXPECT_EQ(record["error"], "sha256-mismatch");
        EXPECT_TRUE(record["callRecord"].is_null());
        adapters.insert(record["adapter"].get<int>());
    }
    EXPECT_EQ(adapters, (std::set<int>{0, 1, 2}));
}

TEST_F(History, KeepsTheLastFiveCallRecordsAndStillWritesTheAskedLog)
{
    const std::string image = Sample("firmware-1.2.bin");
    for (std::size_t i = 0; i < kKept + 2; ++i) {
        const Outcome run = Cli({"--log", m_dir.File("asked.log"), "update", image, "--yes"});
        ASSERT_LE(run.exitCode, 1) << run.err;
    }
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(State("call-records")))
        kept.push_back(entry.path());
    EXPECT_EQ(kept.size(), kKept);
    const nlohmann::json records = Records();
    ASSERT_EQ(records.size(), kKept + 2);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(FileExists(records[i]["callRecord"].get<std::string>()), i < kKept) << i;
    // The log asked for is the last update's, beside the kept record of the same calls.
    const std::vector<std::uint8_t> asked = ReadFileBytes(m_dir.File("asked.log"));
    const std::vector<std::uint8_t> newest = ReadFileBytes(records[0]["callRecord"].get<std::string>());
    EXPECT_GT(asked.size(), 0u);
    EXPECT_EQ(asked.size(), newest.size());
}

// The kept records, by name.
std::set<std::string> KeptRecordNames(const std::string& folder)
{
    std::set<std::string> names;
    if (std::filesystem::is_directory(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename());
    return names;
}

// What a support desk needs after a bad day stays: checks, refusals and later good runs never
// remove the record of an update that failed, and no history line names a record that is gone.
TEST_F(History, ChecksAndRefusalsKeepNothingAndRemoveNothing)
{
    // A read refused in the middle of the checks.
    const Outcome failed = Cli({"update", Sample("firmware-1.2.bin"), "--yes"}, {{"VELFLASH_SIM_REFUSE", "300"}});
    ASSERT_EQ(failed.exitCode, 1) << failed.err;
    const std::set<std::string> afterFailure = KeptRecordNames(State("call-records"));
    ASSERT_EQ(afterFailure.size(), 1u);

    const std::string wrongSha256(64, '0');
    const std::vector<std::vector<std::string>> checks = {
        {"update", Sample("firmware-1.2.bin"), "--dry-run", "--yes"},
        {"update", Sample("firmware-1.2.bin"), "--dry-run", "--yes", "--json"},
        {"update", Sample("firmware-1.2.bin"), "--dry-run", "--all", "--yes"},
    };
    const std::vector<std::vector<std::string>> refusals = {
        {"update", m_dir.File("no-such-file.bin"), "--yes"},
        {"update", Sample("firmware-1.2.bin"), "--yes", "--sha256", wrongSha256},
        {"update", Sample("firmware-1.2.bin"), "--yes"}, // no driver library
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& args : checks)
            EXPECT_EQ(Cli(args).exitCode, 0) << args.back();
        EXPECT_EQ(Cli(refusals[0]).exitCode, 1);
        EXPECT_EQ(Cli(refusals[1]).exitCode, 1);
        EXPECT_EQ(Cli(refusals[2], {{"VELFLASH_DRIVER", m_dir.File("missing/libVelDll.so")}}).exitCode, 3);
    }
    EXPECT_EQ(KeptRecordNames(State("call-records")), afterFailure);
    const nlohmann::json records = Records();
    // Dry runs leave no line; each refusal leaves one, naming no record.
    ASSERT_EQ(records.size(), 1u + 3 * refusals.size()) << records.dump();
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        // A file --sha256 refuses is a refusal; a missing file or driver library a failure.
        EXPECT_EQ(records[i]["outcome"], i % refusals.size() == 1 ? "refused" : "failed") << i;
        EXPECT_TRUE(records[i]["callRecord"].is_null()) << records[i].dump();
    }

    // Good runs after it: the five newest stay beside the failed run's record.
    for (std::size_t i = 0; i < kKept + 1; ++i)
        ASSERT_EQ(
            Cli({"update", Sample(i % 2 ? "firmware-1.1.efi" : "firmware-1.2.bin"), "--yes", "--allow-older"}).exitCode,
            0);
    EXPECT_EQ(KeptRecordNames(State("call-records")).size(), kKept + 1);
    const nlohmann::json all = Records();
    for (std::size_t i = 0; i <= kKept; ++i)
        EXPECT_EQ(FileExists(all[i]["callRecord"].get<std::string>()), i < kKept) << i;
    EXPECT_EQ(all.back()["outcome"], "failed");
    EXPECT_TRUE(FileExists(all.back()["callRecord"].get<std::string>()));
}

// update --all keeps every child's record: the parent removes old ones once, after all ended.
TEST_F(History, UpdateAllKeepsTheRecordOfEveryAdapter)
{
    constexpr int kMany = 8;
    const Environment many{{"VELFLASH_SIM_ADAPTERS", std::to_string(kMany)}};
    for (const char* image : {"firmware-1.1.efi", "firmware-1.2.bin"}) {
        const Outcome run = Cli({"update", Sample(image), "--all", "--yes"}, many);
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    const nlohmann::json records = Records();
    ASSERT_EQ(records.size(), 2u * kMany);
    for (const nlohmann::json& record : records)
        EXPECT_TRUE(FileExists(record["callRecord"].get<std::string>())) << record.dump();
}

TEST_F(History, ShowsNewestFirstAndCountsLinesThatAreNoRecords)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.1.efi"), "--yes"}).exitCode, 0);
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--yes"}).exitCode, 0);
    {
        std::ofstream history(State("history.jsonl"), std::ios::app);
        history << "a hand edit\n{\"time\": \"2026-01-01T00:00:00Z\", \"adap"; // cut off by a crash
    }
    const Outcome shown = Cli({"history"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.err.find("2 lines skipped"), std::string::npos) << shown.err;
    const std::size_t newer = shown.out.find("1.1 -> 1.2");
    const std::size_t older = shown.out.find("1.0 -> 1.1");
    EXPECT_NE(newer, std::string::npos) << shown.out;
    EXPECT_LT(newer, older) << shown.out;
    EXPECT_EQ(Records({"--adapter", "1"}).size(), 0u);
}

TEST_F(History, AHistoryThatCannotBeWrittenIsSaidOnceAndChangesNoOutcome)
{
    // The state folder's place is taken by a file.
    ASSERT_TRUE(std::ofstream(m_dir.File("xdg")).good());
    const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--yes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::size_t said = 0;
    for (std::size_t at = run.err.find("cannot write the update history"); at != std::string::npos;
         at = run.err.find("cannot write the update history", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << run.err;
}

// A kept record that cannot be made is said as what it is, once, and the history line is still
// written: call-records/ is a file here.
TEST_F(History, ARecordThatCannotBeKeptIsSaidAsSuchAndTheLineIsStillWritten)
{
    ASSERT_EQ(mkdir(m_dir.File("xdg").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(State().c_str(), 0700), 0);
    ASSERT_TRUE(std::ofstream(State("call-records")).good());
    const Outcome run = Cli({"update", Sample("firmware-1.2.bin"), "--yes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("cannot write the update history"), std::string::npos) << run.err;
    const std::size_t said = run.err.find("cannot keep the call record: ");
    ASSERT_NE(said, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("cannot keep the call record", said + 1), std::string::npos) << run.err;
    const nlohmann::json records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "updated");
    EXPECT_TRUE(records[0]["callRecord"].is_null());
}

TEST_F(History, ReportBundlesWhatSupportNeedsAndOnlyReadsTheFlash)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--yes"}).exitCode, 0);
    const std::vector<std::uint8_t> flashBefore = ReadFileBytes(m_dir.File("state/adapter0.flash"));
    const std::string bundle = m_dir.File("support.tar.gz");
    const Outcome run = Cli({"report", bundle});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(bundle), std::string::npos);
    EXPECT_NE(run.out.find("adapter-2/flash.bin"), std::string::npos);
    const auto members = Unpack(bundle);
    for (const char* name : {"versions.json", "os-release", "history/history.jsonl", "adapter-0/info.json"})
        EXPECT_EQ(members.count(name), 1u) << name;
    for (int i = 0; i < kAdapters; ++i)
        EXPECT_EQ(members.at("adapter-" + std::to_string(i) + "/flash.bin"),
                  ReadFileBytes(m_dir.File("state/adapter" + std::to_string(i) + ".flash")));
    const nlohmann::json info = nlohmann::json::parse(members.at("adapter-0/info.json"));
    EXPECT_EQ(info["current"], 0x10000);
    std::size_t records = 0;
    for (const auto& [name, bytes] : members)
        records += name.rfind("call-records/", 0) == 0;
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(ReadFileBytes(m_dir.File("state/adapter0.flash")), flashBefore);
}

TEST_F(History, ReportFollowsTheOutputRulesOfBackup)
{
    const std::string file = m_dir.File("file.tar.gz");
    const std::string linked = m_dir.File("linked.tar.gz");
    const std::string link = m_dir.File("link.tar.gz");
    const std::string folder = m_dir.File("folder.tar.gz");
    ASSERT_TRUE(std::ofstream(file).good() && std::ofstream(linked).good());
    ASSERT_EQ(symlink(linked.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct {
        std::string target;
        std::string written; // the file that gets the bundle, or empty for a refusal
    } cases[] = {
        {file, file},
        {link, linked}, // the link stays and its file is replaced
        {m_dir.File("missing/out.tar.gz"), ""},
        {folder, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Outcome run = Cli({"report", c.target});
        EXPECT_EQ(run.exitCode, c.written.empty() ? 1 : 0) << run.err;
        if (c.written.empty())
            EXPECT_NE(run.err, "");
        else
            EXPECT_FALSE(Unpack(c.written).empty());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

} // namespace
