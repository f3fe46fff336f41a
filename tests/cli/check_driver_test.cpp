// velflash-cli check-driver against every driver library the project has: the simulator passes
// every check, a replay of its own recorded session too, and each misbehaving library fails
// exactly the check that names its fault, whether it answers wrongly, hangs, crashes, ends its
// process or writes where it was not asked to; the report is written every time, and the flash
// is as it was. Without --write-free-slot the call record holds only reads and the chip's
// identification; with it, a cut at any of its writes leaves the flash outside the free slot as
// it was.
#include "tests/cli/cli_harness.h"
#include "tests/cli/sha256_hex.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <set>

namespace {

constexpr std::uint32_t kFlash = 0x20000;
constexpr std::uint32_t kFreeSlot = 0x10000; // the factory flash's image stands at 0x8000
constexpr std::uint32_t kSlotBytes = 0x8000;
constexpr const char* kSimulatorPath = VELFLASH_SIMULATOR_PATH;
const std::string kMisbehaving = std::string(VELFLASH_MISBEHAVING_DIR) + "/libVelDll.so";
const std::string kNoClose = std::string(VELFLASH_MISBEHAVING_NOCLOSE_DIR) + "/libVelDll.so";

const std::vector<std::string> kChecks{"exports",       "lifecycle",   "second-program", "identification",
                                       "status",        "whole-flash", "edges",          "record-sizes",
                                       "worker-thread", "free-slot",   "timing"};

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A call line: the time since the log began, the export, its fields.
std::string CallName(const std::string& line)
{
    const std::size_t from = line.find(' ') + 1;
    return line.substr(from, line.find(' ', from) - from);
}

class CheckDriverTest : public ::testing::Test {
protected:
    Environment Env(const Environment& extra = {}) const
    {
        Environment env{
            {"VELFLASH_SIM_DIR", m_dir.Path()}, {"VELFLASH_SIM_ERASE_MS", "0"}, {"XDG_STATE_HOME", m_dir.Path()}};
        for (const auto& [name, value] : extra)
            env[name] = value;
        return env;
    }
    std::string FlashPath() const { return m_dir.File("adapter0.flash"); }

    // check-driver --json with the given arguments: its verdicts by check, and its exit status.
    std::map<std::string, std::string> Verdicts(const std::vector<std::string>& args, const Environment& extra,
                                                int& status, std::string* evidence = nullptr) const
    {
        std::vector<std::string> line{"check-driver", "--json"};
        line.insert(line.end(), args.begin(), args.end());
        const Outcome run = RunCli(line, Env(extra));
        status = run.exitCode;
        const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
        std::map<std::string, std::string> verdicts;
        if (report.is_discarded() || !report.contains("checks")) {
            ADD_FAILURE() << "no JSON report: " << run.out << run.err;
            return verdicts;
        }
        for (const auto& check : report["checks"]) {
            verdicts[check["name"]] = check["verdict"];
            if (evidence)
                *evidence += check["name"].get<std::string>() + ": " + check["evidence"].get<std::string>() + "\n";
        }
        EXPECT_EQ(report["status"], status);
        return verdicts;
    }

    // Every check passes but the named one, which gets verdict, and those skipped; free-slot is
    // skipped unless named or written.
    static std::map<std::string, std::string> AllPassBut(const std::string& failing,
                                                         const std::set<std::string>& skipped = {},
                                                         const std::string& verdict = "fail", bool written = false)
    {
        std::map<std::string, std::string> verdicts;
        for (const std::string& check : kChecks)
            verdicts[check] = check == failing                                             ? verdict
                              : (check == "free-slot" && !written) || skipped.count(check) ? "skip"
                                                                                           : "pass";
        return verdicts;
    }

    TempDir m_dir;
};

TEST_F(CheckDriverTest, EachLibraryFailsExactlyTheCheckOfItsFault)
{
    struct Row {
        const char* fault; // VELODD_FAULT of the misbehaving library; empty: the simulator itself
        const char* failing;
        std::set<std::string> skipped; // the checks that need what the failing one could not give
        const char* verdict = "fail";  // warn: a recommendation of the programs, not the interface
    };
    const Row rows[] = {
        {"", "", {}},
        {"handle-changes", "lifecycle", {}},
        {"shares", "second-program", {}},
        {"id-flaky", "identification", {}},
        {"toggling", "status", {}},
        {"read-noise", "whole-flash", {"edges", "record-sizes", "worker-thread"}},
        {"page-end", "edges", {}},
        {"size-ignored", "record-sizes", {}},
        {"thread-bound", "worker-thread", {}},
        {"slow-small", "timing", {}, "warn"},
        {"refuses-other", "second-program", {}, "warn"},
        {"count-minus-one", "lifecycle", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("fault ") + row.fault);
        const bool faulty = *row.fault != '\0';
        const Environment extra =
            faulty ? Environment{{"VELODD_WRAP", kSimulatorPath}, {"VELODD_FAULT", row.fault}} : Environment{};
        int status = -1;
        std::string evidence;
        const auto verdicts =
            Verdicts(faulty ? std::vector<std::string>{"--driver", kMisbehaving} : std::vector<std::string>{}, extra,
                     status, &evidence);
        EXPECT_EQ(verdicts, AllPassBut(row.failing, row.skipped, row.verdict)) << evidence;
        EXPECT_EQ(status, faulty && std::string(row.verdict) == "fail" ? 1 : 0) << evidence;
    }
}

// Whether a process is gone: ended, or ended and not yet reaped by its new parent.
bool ProcessGone(const std::string& pid)
{
    const std::vector<std::uint8_t> stat = ReadFileBytes("/proc/" + pid + "/stat");
    const std::string text(stat.begin(), stat.end());
    const std::size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

TEST_F(CheckDriverTest, ALibraryThatHangsCrashesExitsOrWritesElsewhereFailsOnlyItsCheckAndKeepsTheFlash)
{
    struct Row {
        const char* fault; // VELODD_FAULT; empty: the simulator itself
        bool write;        // --write-free-slot
        const char* failing;
        const char* evidence; // what the failing check's evidence says
        Environment extra;
        const char* warned = ""; // a check that may warn beside it
    };
    const Row rows[] = {
        {"hang", false, "identification", "no answer within 2.0 s", {}},
        {"crash", false, "identification", "killed by signal 11 (SIGSEGV)", {}},
        {"exit", false, "identification", "ended with exit status 7", {}},
        {"exit-open", false, "lifecycle", "VelOpen(a block of 2180 bytes): the process ended with exit status 0", {}},
        {"hang-program", true, "free-slot", "the slot was erased again", {{"VELODD_AT", "3"}}},
        {"ctrl-c", true, "free-slot", "Ctrl-C stopped the write before programming", {{"VELODD_AT", "10"}}},
        {"program-page0",
         true,
         "free-slot",
         "1 byte outside the free slot changed, the first at 0x07FFF: 0xFF became 0x66; the sectors 0x07000 were "
         "erased, programmed from the backup and read back equal",
         {}},
        {"program-page1", true, "free-slot", "the first at 0x0FFFF", {}},
        {"spew", false, "", "", {}},
        {"fork-helper", true, "", "", {}},
        // The chip erases in 800 ms: the erase wait fails free-slot; the reads made while it erases
        // may be slow enough for timing to warn.
        {"", true, "free-slot", "read erased only after", {{"VELFLASH_SIM_ERASE_MS", "800"}}, "timing"},
    };
    int status = -1;
    Verdicts({}, {}, status);
    ASSERT_EQ(status, 0);
    const std::vector<std::uint8_t> original = ReadFileBytes(FlashPath());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("fault ") + row.fault + (row.write ? " with --write-free-slot" : ""));
        const std::string fired = m_dir.File("fired");
        const std::string helpers = m_dir.File("helpers");
        std::remove(fired.c_str());
        std::remove(helpers.c_str());
        Environment extra = row.extra;
        std::vector<std::string> args{"--junit", m_dir.File("checks.xml")};
        if (*row.fault) {
            extra.insert({{"VELODD_WRAP", kSimulatorPath},
                          {"VELODD_FAULT", row.fault},
                          {"VELODD_FIRED", fired},
                          {"VELODD_HELPER_PIDS", helpers}});
            args.insert(args.end(), {"--driver", kMisbehaving});
        }
        if (row.write)
            args.push_back("--write-free-slot");
        std::string evidence;
        const auto verdicts = Verdicts(args, extra, status, &evidence);
        auto expected = AllPassBut(row.failing, {}, "fail", row.write);
        if (*row.warned && verdicts.count(row.warned) && verdicts.at(row.warned) == "warn")
            expected[row.warned] = "warn";
        EXPECT_EQ(verdicts, expected) << evidence;
        EXPECT_EQ(status, *row.failing ? 1 : 0) << evidence;
        EXPECT_NE(evidence.find(std::string(row.failing) + ": "), std::string::npos) << evidence;
        EXPECT_NE(evidence.find(row.evidence), std::string::npos) << evidence;
        EXPECT_TRUE(FileExists(m_dir.File("checks.xml")));
        // Restored where it was written elsewhere, the slot erased again: the flash is as it was.
        EXPECT_EQ(ReadFileBytes(FlashPath()), original);
        for (const std::string& pid : FileLines(helpers))
            EXPECT_TRUE(pid.empty() || ProcessGone(pid)) << "helper " << pid << " outlived the kit";
        if (::testing::Test::HasFailure())
            break;
    }
}

// A slot that holds an image with a valid header and tag block is not free, even with a broken
// trailer: a loader that checks only those would start it.
TEST_F(CheckDriverTest, ASlotWithAHeaderValidImageIsNeverWritten)
{
    int status = -1;
    Verdicts({}, {}, status);
    std::vector<std::uint8_t> flash = ReadFileBytes(FlashPath());
    ASSERT_EQ(flash.size(), kFlash);
    constexpr std::uint32_t kImageSlot = 0x8000;
    std::copy(flash.begin() + kImageSlot, flash.begin() + kImageSlot + kSlotBytes, flash.begin() + kFreeSlot);
    std::size_t last = kFreeSlot + kSlotBytes - 1;
    while (flash[last] == 0xFF)
        --last;
    flash[last] ^= 0x01; // the trailer no longer matches
    WriteBytes(FlashPath(), flash);
    std::string evidence;
    const auto verdicts = Verdicts({"--write-free-slot"}, {}, status, &evidence);
    EXPECT_EQ(verdicts, AllPassBut("")) << evidence;
    EXPECT_NE(evidence.find("free-slot: no free slot: 0x10000 holds an image with a valid header and tag block (its "
                            "trailer does not match)"),
              std::string::npos)
        << evidence;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFileBytes(FlashPath()), flash);
}

TEST_F(CheckDriverTest, LibraryWithoutAnExportOrAdapterEndsWithStatusThree)
{
    int status = -1;
    std::string evidence;
    auto verdicts = Verdicts({"--driver", kNoClose}, {}, status, &evidence);
    EXPECT_EQ(verdicts["exports"], "fail") << evidence;
    EXPECT_NE(evidence.find("VelClose"), std::string::npos) << evidence;
    EXPECT_EQ(status, 3);

    evidence.clear();
    verdicts = Verdicts({"--adapter", "5"}, {}, status, &evidence);
    EXPECT_EQ(verdicts["exports"], "pass") << evidence;
    EXPECT_EQ(verdicts["lifecycle"], "fail") << evidence;
    EXPECT_EQ(verdicts["whole-flash"], "skip") << evidence;
    EXPECT_EQ(status, 3);
}

TEST_F(CheckDriverTest, ReplayOfARecordedSessionPassesEveryCheck)
{
    const std::string record = m_dir.File("session.log");
    int status = -1;
    std::string evidence;
    EXPECT_EQ(Verdicts({"--log", record}, {}, status, &evidence), AllPassBut("")) << evidence;
    EXPECT_EQ(status, 0);

    evidence.clear();
    const Outcome replay = RunCli({"check-driver", "--json"}, Env({{"VELFLASH_SIM_REPLAY", record}}));
    const nlohmann::json report = nlohmann::json::parse(replay.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << replay.out << replay.err;
    for (const auto& check : report["checks"])
        EXPECT_EQ(check["verdict"], check["name"] == "free-slot" ? "skip" : "pass") << check.dump();
    EXPECT_EQ(replay.exitCode, 0) << replay.err;
    // The replay met every call of the record, in order, and none was left over.
    EXPECT_EQ(replay.err.find("libVelDll"), std::string::npos) << replay.err;
}

// A replay gives the verdicts of the recorded session, check for check, whatever the recorded
// library did.
TEST_F(CheckDriverTest, ReplayOfAFaultyLibrarysSessionGivesItsVerdicts)
{
    for (const char* fault : {"shares", "refuses-other", "page-end"}) {
        SCOPED_TRACE(std::string("fault ") + fault);
        const std::string record = m_dir.File(std::string(fault) + ".log");
        int status = -1;
        const auto recorded = Verdicts({"--log", record, "--driver", kMisbehaving},
                                       {{"VELODD_WRAP", kSimulatorPath}, {"VELODD_FAULT", fault}}, status);
        int replayStatus = -1;
        std::string evidence;
        auto replayed = Verdicts({}, {{"VELFLASH_SIM_REPLAY", record}}, replayStatus, &evidence);
        replayed.erase("timing"); // the timing figures are the replay's own
        auto expected = recorded;
        expected.erase("timing");
        EXPECT_EQ(replayed, expected) << evidence;
        EXPECT_EQ(replayStatus, status) << evidence;
    }
}

// The calls of a record that would change the adapter: a request other than a read, a register
// other than the flash bus's, or a bus cycle other than identification and its end.
bool Changes(const std::string& line)
{
    const std::set<std::string> identifyCycles{"0xa05555aa", "0xa02aaa55", "0xa0555590", "0xa05555f0", "0xe0000000"};
    const std::set<std::string> lifecycle{"VelOpen", "VelGetNumAvailAdapters", "VelAdapterGetHandle", "VelClose"};
    if (line.empty() || line[0] == '#')
        return false;
    const std::string name = CallName(line);
    const bool reads = name == "VelAdapterGetUsbRequest" && Field(line, "request") == "0x05";
    const std::string reg = Field(line, "register");
    const bool identifies = name == "SysDriverHwRegisterSet"
                            && (reg == "0x608" || (reg == "0x604" && identifyCycles.count(Field(line, "value"))));
    return !reads && !identifies && !lifecycle.count(name);
}

std::vector<std::string> ChangingCalls(const std::string& record)
{
    std::vector<std::string> changing;
    const std::vector<std::string> lines = FileLines(record);
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (Changes(lines[i]))
            changing.push_back(lines[i]);
    return changing;
}

TEST_F(CheckDriverTest, WithoutWriteFreeSlotOnlyReadsAndIdentificationReachTheAdapter)
{
    const std::string record = m_dir.File("read-only.log");
    int status = -1;
    Verdicts({"--log", record}, {}, status);
    ASSERT_EQ(status, 0);
    const std::vector<std::uint8_t> before = ReadFileBytes(FlashPath());
    ASSERT_EQ(before.size(), kFlash);
    EXPECT_EQ(ChangingCalls(record), std::vector<std::string>{});
    EXPECT_GT(FileLines(record).size(), 8000u);

    // The same scan finds the writes of --write-free-slot, and the flash is as it was after them.
    const std::string writing = m_dir.File("writing.log");
    const auto verdicts = Verdicts({"--write-free-slot", "--log", writing}, {}, status);
    EXPECT_EQ(verdicts.at("free-slot"), "pass");
    EXPECT_EQ(status, 0);
    EXPECT_GT(ChangingCalls(writing).size(), 64u);
    EXPECT_EQ(ReadFileBytes(FlashPath()), before);
}

TEST_F(CheckDriverTest, WriteFreeSlotIsRefusedWithoutACurrentImage)
{
    WriteBytes(FlashPath(), std::vector<std::uint8_t>(kFlash, 0xFF));
    const std::string record = m_dir.File("refused.log");
    int status = -1;
    std::string evidence;
    const auto verdicts = Verdicts({"--write-free-slot", "--log", record}, {}, status, &evidence);
    EXPECT_EQ(verdicts, AllPassBut("free-slot")) << evidence;
    EXPECT_NE(evidence.find("free-slot: refused"), std::string::npos) << evidence;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ChangingCalls(record), std::vector<std::string>{});
    EXPECT_EQ(ReadFileBytes(FlashPath()), std::vector<std::uint8_t>(kFlash, 0xFF));
}

// The adapter calls (numbered from 1 since the adapter was opened last) that change the adapter.
std::vector<std::uint64_t> WriteCalls(const std::string& record)
{
    std::uint64_t call = 0;
    std::vector<std::uint64_t> writes;
    for (const std::string& line : FileLines(record)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::string name = CallName(line);
        if (name == "VelAdapterGetHandle")
            call = 0;
        if (name != "VelAdapterGetUsbRequest" && name != "SysDriverHwRegisterSet")
            continue;
        ++call;
        if (Changes(line))
            writes.push_back(call);
    }
    return writes;
}

TEST_F(CheckDriverTest, CutAtAnyWriteLeavesTheFlashOutsideTheFreeSlot)
{
    const std::string record = m_dir.File("write.log");
    int status = -1;
    Verdicts({"--write-free-slot", "--log", record}, {}, status);
    ASSERT_EQ(status, 0);
    const std::vector<std::uint8_t> original = ReadFileBytes(FlashPath());
    const std::vector<std::uint64_t> writes = WriteCalls(record);
    ASSERT_GT(writes.size(), 64u);
    const bool quick = std::getenv("VELFLASH_SWEEP") && std::string(std::getenv("VELFLASH_SWEEP")) == "quick";
    const std::size_t stride = quick ? 25 : 6;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (i % stride != 0 && i + 1 != writes.size())
            continue;
        const std::uint64_t cut = writes[i];
        SCOPED_TRACE("power cut at call " + std::to_string(cut));
        WriteBytes(FlashPath(), original);
        const Outcome run =
            RunCli({"check-driver", "--write-free-slot"}, Env({{"VELFLASH_SIM_POWERCUT", std::to_string(cut)}}));
        EXPECT_EQ(run.exitCode, 1) << run.out;
        const std::vector<std::uint8_t> flash = ReadFileBytes(FlashPath());
        ASSERT_EQ(flash.size(), kFlash);
        EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kFreeSlot, original.begin()));
        EXPECT_TRUE(
            std::equal(flash.begin() + kFreeSlot + kSlotBytes, flash.end(), original.begin() + kFreeSlot + kSlotBytes));
        // The slot never begins an image: the adapter starts the image it started before.
        EXPECT_NE(flash[kFreeSlot], 0xD7);
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST_F(CheckDriverTest, TextAndJunitReports)
{
    const std::string junit = m_dir.File("checks.xml");
    const Outcome run = RunCli({"check-driver", "--junit", junit}, Env());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4 + kChecks.size()) << run.out;
    EXPECT_EQ(lines[0], std::string("Driver library: ") + kSimulatorPath + " (simulated adapters)");
    const std::string digest = Sha256Hex(ReadFileBytes(kSimulatorPath));
    EXPECT_EQ(lines[1], "Library file: " + std::to_string(ReadFileBytes(kSimulatorPath).size()) + " bytes, SHA-256 "
                            + digest + ", soname libVelDll.so");
    EXPECT_EQ(lines[2], "Adapter 0");
    EXPECT_EQ(lines[3].rfind("PASS  exports          ", 0), 0u) << lines[3];
    EXPECT_EQ(lines.back(), "11 checks: 10 passed, 0 failed, 1 skipped");
    std::string xml;
    for (const std::string& line : FileLines(junit))
        xml += line + "\n";
    EXPECT_NE(xml.find("<testsuites name=\"velflash-cli check-driver\" tests=\"11\" failures=\"0\" errors=\"0\" "
                       "skipped=\"1\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"velflash-cli check-driver\" name=\"free-slot\""), std::string::npos);
    EXPECT_NE(xml.find("<property name=\"driver.sha256\" value=\"" + digest + "\"/>"), std::string::npos) << xml;

    const Outcome failing = RunCli({"check-driver", "--driver", kMisbehaving, "--junit", junit},
                                   Env({{"VELODD_WRAP", kSimulatorPath}, {"VELODD_FAULT", "page-end"}}));
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_NE(failing.out.find("FAIL  edges"), std::string::npos) << failing.out;
    xml.clear();
    for (const std::string& line : FileLines(junit))
        xml += line + "\n";
    EXPECT_NE(xml.find("failures=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"edges\" time="), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message=\"the read of 9 bytes at 0x07FF7 gave"), std::string::npos) << xml;

    // The call log never takes the place of the report or of the library.
    const std::string both = m_dir.File("both.xml");
    const Outcome clash = RunCli({"--log", both, "check-driver", "--junit", both}, Env());
    EXPECT_EQ(clash.exitCode, 2);
    EXPECT_NE(clash.err.find("it is the same file as"), std::string::npos) << clash.err;
    EXPECT_FALSE(FileExists(both));
}

} // namespace
