// velflash-cli update interrupted at chosen device calls: the stand-in driver library raises
// SIGINT (or SIGPIPE) as call N begins, so every point is hit exactly, whatever the timing.
// The exit status must say what the adapter runs afterwards: 0 exactly when the new image is
// current. The flash is judged here from its bytes, by the slot order an adapter starts from.
#include "image/image_builder.h"
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr std::uint32_t kFlash = 0x20000;
constexpr std::uint32_t kLoader = 0x0000;
constexpr std::uint32_t kLow = 0x8000;
constexpr std::uint32_t kMiddle = 0x10000;
constexpr std::uint32_t kHigh = 0x18000;
// The order in which an adapter looks for the image it starts.
constexpr std::uint32_t kScanOrder[] = {kHigh, kMiddle, kLow};
constexpr const char* kAfterCommitLine = "Cancelled after the commit: the new image is written, verified and current.";
constexpr const char* kStoppedLine = "Update stopped before the new image was committed: adapter 0 still runs 1.1.";

void Put(std::vector<std::uint8_t>& flash, std::uint32_t at, const std::vector<std::uint8_t>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), flash.begin() + at);
}

bool Holds(const std::vector<std::uint8_t>& flash, std::uint32_t at, const std::vector<std::uint8_t>& bytes)
{
    return flash.size() == kFlash && std::equal(bytes.begin(), bytes.end(), flash.begin() + at);
}

// Loader at 0, the factory image at 0x8000 and the old image at 0x18000: the new image goes to
// 0x10000, and the old one must be erased before the new one is what the adapter starts.
struct Rig {
    TempDir dir;
    std::vector<std::uint8_t> oldImage = BuildFlashImageBytes({.version = "1.1", .bodyLength = 700, .seed = 21});
    std::vector<std::uint8_t> newImage = BuildFlashImageBytes({.version = "1.2", .bodyLength = 900, .seed = 22});
    std::vector<std::uint8_t> initial = std::vector<std::uint8_t>(kFlash, 0xFF);
    std::string flashPath, imagePath, logPath;

    Rig()
    {
        Put(initial, kLoader, BuildFlashImageBytes({.version = "2.0", .loader = true, .bodyLength = 300, .seed = 7}));
        Put(initial, kLow, BuildFlashImageBytes({.version = "1.0", .bodyLength = 500, .seed = 20}));
        Put(initial, kHigh, oldImage);
        flashPath = dir.Write("adapter.flash", initial);
        imagePath = dir.Write("new.bin", BuildImageFile({.version = "1.2", .bodyLength = 900, .seed = 22}));
        logPath = dir.File("calls.log");
    }

    Environment Env(std::uint64_t signalAt, int signal) const
    {
        return {{"LD_LIBRARY_PATH", VELFLASH_REPLACEMENT_DIR},
                {"VELREC_FLASH", flashPath},
                {"VELREC_LOG", logPath},
                {"VELREC_SIGNAL_AT", std::to_string(signalAt)},
                {"VELREC_SIGNAL", std::to_string(signal)}};
    }

    void Reset() const
    {
        dir.Write("adapter.flash", initial);
        std::remove(logPath.c_str());
    }

    enum class Current { Old, New, Other };
    Current Judge() const
    {
        const auto flash = ReadFileBytes(flashPath);
        for (std::uint32_t slot : kScanOrder) {
            if (Holds(flash, slot, newImage))
                return slot == kMiddle ? Current::New : Current::Other;
            if (Holds(flash, slot, oldImage))
                return slot == kHigh ? Current::Old : Current::Other;
            if (flash[slot] != 0xFF)
                return Current::Other; // something else begins the slot: neither image whole
        }
        return Current::Other;
    }

    // Lines of the log: the library's calls in order.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

std::size_t AdapterCalls(const std::vector<std::string>& calls)
{
    std::size_t n = 0;
    for (const auto& line : calls)
        n += line.rfind("VelAdapterGetUsbRequest", 0) == 0 || line.rfind("SysDriverHwRegisterSet", 0) == 0;
    return n;
}

std::size_t Count(const std::vector<std::string>& calls, const std::string& name)
{
    std::size_t n = 0;
    for (const auto& line : calls)
        n += line.rfind(name, 0) == 0;
    return n;
}

TEST(CliInterruptPoints, ExitStatusSaysWhetherTheNewImageIsCurrentAtEveryPoint)
{
    Rig rig;
    // A healthy run tells how many calls an update makes and where the old image's erase begins.
    const Outcome healthy = RunCli({"update", rig.imagePath, "--yes"}, rig.Env(0, SIGINT));
    ASSERT_EQ(healthy.exitCode, 0) << healthy.err;
    ASSERT_EQ(rig.Judge(), Rig::Current::New);
    const std::size_t total = AdapterCalls(rig.Calls());
    ASSERT_GT(total, 100u);

    // Every twentieth call, and every call of the last stretch: the commit, the old image's erase.
    std::vector<std::size_t> points;
    for (std::size_t k = 1; k <= total; ++k)
        if (k % 20 == 0 || k + 150 >= total)
            points.push_back(k);

    int trueStatus = 0, newCurrent = 0;
    for (const int signal : {SIGINT, SIGPIPE}) {
        for (std::size_t k : points) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " at call " + std::to_string(k));
            rig.Reset();
            const Outcome run = RunCli({"update", rig.imagePath, "--yes"}, rig.Env(k, signal));
            ASSERT_EQ(run.termSignal, 0) << "died of a signal";
            const Rig::Current current = rig.Judge();
            ASSERT_NE(current, Rig::Current::Other) << "neither image is whole and current";
            const bool isNew = current == Rig::Current::New;
            EXPECT_EQ(run.exitCode, isNew ? 0 : 1) << run.out << run.err;
            EXPECT_EQ(run.out.find(kAfterCommitLine) != std::string::npos, isNew) << run.out;
            // A flash changed only in the target slot, whose first byte is still erased, was never
            // committed: the update says that the old image runs on, and says so of no other flash
            // (an erase of a blank target changes no byte, and may still be said that way).
            const auto flash = ReadFileBytes(rig.flashPath);
            const bool uncommitted = flash.size() == kFlash && flash[kMiddle] == 0xFF
                                     && std::equal(flash.begin(), flash.begin() + kMiddle, rig.initial.begin())
                                     && std::equal(flash.begin() + kHigh, flash.end(), rig.initial.begin() + kHigh);
            const bool stopped = run.err.find(kStoppedLine) != std::string::npos;
            EXPECT_TRUE(!stopped || uncommitted) << run.err;
            EXPECT_TRUE(stopped || !uncommitted || flash == rig.initial) << run.err;
            EXPECT_EQ(run.err.find("This may render") != std::string::npos, !isNew && !uncommitted) << run.err;
            const auto calls = rig.Calls();
            EXPECT_EQ(Count(calls, "VelClose"), 1u) << "the driver is closed once";
            trueStatus += run.exitCode == (isNew ? 0 : 1);
            newCurrent += isNew;
        }
    }
    std::cout << "[ points   ] " << 2 * points.size() << " interrupted updates, " << trueStatus
              << " with a true exit status, " << newCurrent << " left the new image current\n";
    EXPECT_GT(newCurrent, 0) << "no point fell after the commit";
}

// update --json at the same points: the one result event, the last line, says what the flash holds.
TEST(CliInterruptPoints, TheJsonResultAgreesWithTheFlashAtEveryPoint)
{
    Rig rig;
    const Outcome healthy = RunCli({"update", rig.imagePath, "--yes", "--json"}, rig.Env(0, SIGINT));
    ASSERT_EQ(healthy.exitCode, 0) << healthy.err;
    const std::size_t total = AdapterCalls(rig.Calls());
    const bool quick = std::getenv("VELFLASH_SWEEP") && std::string(std::getenv("VELFLASH_SWEEP")) == "quick";
    std::vector<std::size_t> points;
    for (std::size_t k = 1; k <= total; ++k)
        if (k % (quick ? 97 : 37) == 0 || k + (quick ? 40 : 120) >= total)
            points.push_back(k);

    int agreed = 0;
    for (const std::size_t k : points) {
        SCOPED_TRACE("Ctrl-C at call " + std::to_string(k));
        rig.Reset();
        const std::string record = rig.dir.File("record.log");
        const Outcome run = RunCli({"--log", record, "update", rig.imagePath, "--yes", "--json"}, rig.Env(k, SIGINT));
        ASSERT_EQ(run.termSignal, 0);
        // Nothing failed but Ctrl-C: no error, and no question or answer after it, in the events
        // or in the call record (a check cut short by Cancel must not ask or complain).
        EXPECT_EQ(run.out.find("\"event\":\"error\""), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\"event\":\"question\""), std::string::npos) << run.out;
        const std::vector<std::uint8_t> bytes = ReadFileBytes(record);
        const std::string recorded(bytes.begin(), bytes.end());
        for (const char* note : {" error: ", " question: ", " answer: "})
            EXPECT_EQ(recorded.find(note), std::string::npos) << note;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_GE(lines.size(), 2u) << run.out;
        std::vector<nlohmann::json> events;
        for (const std::string& line : lines) {
            events.push_back(nlohmann::json::parse(line, nullptr, false));
            ASSERT_FALSE(events.back().is_discarded()) << line;
        }
        EXPECT_EQ(events.front()["schema"], 1);
        const auto results =
            std::count_if(events.begin(), events.end(), [](const nlohmann::json& e) { return e["event"] == "result"; });
        ASSERT_EQ(results, 1);
        const nlohmann::json& result = events.back();
        ASSERT_EQ(result["event"], "result");
        EXPECT_TRUE(result["lastError"].is_null()) << result.dump();
        const Rig::Current current = rig.Judge();
        ASSERT_NE(current, Rig::Current::Other);
        const bool isNew = current == Rig::Current::New;
        EXPECT_EQ(result["newImageCurrent"], isNew) << result.dump();
        EXPECT_EQ(result["outcome"], isNew ? "updated" : "cancelled") << result.dump();
        // A Cancel before the current image was read leaves the versions unknown.
        if (!result["before"].is_null()) {
            EXPECT_EQ(result["after"], isNew ? "1.2" : "1.1") << result.dump();
        }
        EXPECT_EQ(run.exitCode, isNew ? 0 : 1);
        if (!result["flashWritten"].get<bool>()) {
            EXPECT_EQ(ReadFileBytes(rig.flashPath), rig.initial) << "flashWritten false, yet the flash changed";
        }
        agreed += result["newImageCurrent"] == isNew;
    }
    std::cout << "[ points   ] " << points.size() << " interrupted JSON updates, " << agreed
              << " results agreeing with the flash\n";
}

std::string TextOf(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

// Ctrl-C landing on each register write that clears the adapter before the first erase, and on
// the calls around them: the update says "Nothing was written", and records flashWritten=no,
// exactly while no erase has reached the chip; from the first erase on it says that it stopped
// before the commit, the old image untouched.
TEST(CliInterruptPoints, CtrlCBeforeTheFirstEraseSaysNothingWasWritten)
{
    Rig rig;
    // Bytes that are no image in the target slot: its erase changes the flash.
    Put(rig.initial, kMiddle, std::vector<std::uint8_t>(64, 0x5A));
    rig.Reset();
    const std::string state = rig.dir.File("state");
    const auto env = [&](std::uint64_t signalAt) {
        Environment e = rig.Env(signalAt, SIGINT);
        e["XDG_STATE_HOME"] = state;
        return e;
    };
    const std::string record = rig.dir.File("healthy.log");
    const Outcome healthy = RunCli({"--log", record, "update", rig.imagePath, "--yes"}, env(0));
    ASSERT_EQ(healthy.exitCode, 0) << healthy.err;
    // The device calls in the order the call log gives them: the clear is the first write to 0x208.
    std::vector<std::string> calls;
    for (const std::string& line : Lines(TextOf(record)))
        if (line.find(" SysDriverHwRegisterSet ") != std::string::npos
            || line.find(" VelAdapterGetUsbRequest ") != std::string::npos)
            calls.push_back(line);
    const auto clear = std::find_if(calls.begin(), calls.end(), [](const std::string& line) {
        return line.find("register=0x208 ") != std::string::npos;
    });
    ASSERT_NE(clear, calls.end());
    const auto firstClearCall = static_cast<std::uint64_t>(clear - calls.begin()) + 1;
    ASSERT_NE(calls[firstClearCall].find("register=0x204 "), std::string::npos);
    ASSERT_NE(calls[firstClearCall + 1].find("register=0x204 "), std::string::npos);
    const std::uint64_t firstEraseCall = firstClearCall + 3;

    for (std::uint64_t k = firstClearCall - 2; k <= firstEraseCall + 2; ++k) {
        SCOPED_TRACE("Ctrl-C at call " + std::to_string(k));
        rig.Reset();
        const Outcome run = RunCli({"update", rig.imagePath, "--yes"}, env(k));
        ASSERT_EQ(run.termSignal, 0);
        EXPECT_EQ(run.exitCode, 1);
        const bool changed = ReadFileBytes(rig.flashPath) != rig.initial;
        EXPECT_EQ(changed, k >= firstEraseCall) << "the erase begins at call " << firstEraseCall;
        EXPECT_EQ(Rig::Current::Old, rig.Judge());
        const std::string shown = run.out + run.err;
        EXPECT_EQ(shown.find("Nothing was written: adapter 0 still runs") != std::string::npos, !changed) << shown;
        EXPECT_EQ(shown.find(kStoppedLine) != std::string::npos, changed) << shown;
        EXPECT_EQ(shown.find("This may render the USB device inoperative."), std::string::npos) << shown;

        const std::vector<std::string> history = Lines(TextOf(state + "/velflash/history.jsonl"));
        ASSERT_FALSE(history.empty());
        const nlohmann::json line = nlohmann::json::parse(history.back(), nullptr, false);
        ASSERT_TRUE(line.is_object()) << history.back();
        EXPECT_EQ(line["outcome"], "cancelled");
        const std::string kept = TextOf(line["callRecord"].get<std::string>());
        EXPECT_NE(kept.find(changed ? " flashWritten=yes " : " flashWritten=no "), std::string::npos) << kept;
    }
}

// A reader that goes away closes standard output: the update stops as after Ctrl-C.
TEST(CliInterruptPoints, AClosedOutputPipeCancelsAndTheExitStatusStaysTrue)
{
    Rig rig;
    Environment env = rig.Env(0, SIGINT);
    env["PATH"] = "/usr/bin:/bin";
    std::string command = "'" + std::string(kCliPath) + "' update '" + rig.imagePath
                          + "' --yes | head -c 1 >/dev/null;"
                            " exit ${PIPESTATUS[0]}";
    const Outcome run = CliProcess({"-c", command}, env, "/bin/bash").Finish();
    ASSERT_EQ(run.termSignal, 0);
    const Rig::Current current = rig.Judge();
    ASSERT_NE(current, Rig::Current::Other);
    EXPECT_EQ(run.exitCode, current == Rig::Current::New ? 0 : 1) << run.err;
    EXPECT_NE(run.exitCode, 128 + SIGPIPE);
    // The reader leaves at the first byte, long before the commit: the old image stays.
    EXPECT_EQ(current, Rig::Current::Old);
    EXPECT_EQ(Count(rig.Calls(), "VelClose"), 1u);
}

} // namespace

namespace {

// On a terminal one bar shows the whole update: its percentages never go back and end at 100,
// and it says how long the update has taken and how long it will still take.
TEST(CliTerminalProgress, OneBarOnlyGoesForwardAndEndsAtOneHundred)
{
    Rig rig;
    Environment env = rig.Env(0, SIGINT);
    env["PATH"] = "/usr/bin:/bin";
    // script gives the update a pseudo-terminal as its standard output.
    const std::string command = "'" + std::string(kCliPath) + "' update '" + rig.imagePath + "' --yes";
    const Outcome run = CliProcess({"-qefc", command, "/dev/null"}, env, "/usr/bin/script").Finish();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<int> shown;
    for (std::size_t at = run.out.find("] "); at != std::string::npos; at = run.out.find("] ", at + 2)) {
        std::size_t end = at + 2;
        while (end < run.out.size() && run.out[end] == ' ')
            ++end;
        const std::size_t digits = end;
        while (end < run.out.size() && std::isdigit(static_cast<unsigned char>(run.out[end])))
            ++end;
        if (end > digits && end < run.out.size() && run.out[end] == '%')
            shown.push_back(std::stoi(run.out.substr(digits, end - digits)));
    }
    ASSERT_GT(shown.size(), 10u) << run.out;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(shown.back(), 100);
    EXPECT_NE(run.out.find(" elapsed, "), std::string::npos);
    EXPECT_NE(run.out.find(" left"), std::string::npos);
}

} // namespace
