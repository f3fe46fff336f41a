// The exact traffic of one healthy update, against a reference built from the documented steps
// of each layer, and the guards that keep the update's writes inside the two upper slots.
#include "tests/update/update_harness.h"

#include <clocale>
#include <cstdlib>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// One adapter call reduced to the fields compared. reg tells a register write from a request, and
// the fields of the other kind stay zero so the defaulted equality works for both.
struct Call {
    bool reg;
    std::uint8_t code = 0;     // request
    std::uint32_t address = 0; // request: device address
    std::uint16_t length = 0;
    std::uint16_t number = 0; // register
    std::uint32_t value = 0;
    bool operator==(const Call&) const = default;
};

// A readable form for failure messages: the request code and length in decimal, addresses and
// register values in hex.
std::string Describe(const Call& c)
{
    std::ostringstream os;
    os << std::hex;
    if (c.reg)
        os << "register 0x" << c.number << " <- 0x" << c.value;
    else
        os << "request " << std::dec << int{c.code} << std::hex << " at 0x" << c.address << std::dec << " for "
           << c.length;
    return os.str();
}

// Keeps from a trace entry only the fields Call compares for its kind.
Call FromTrace(const sim::TraceEntry& e)
{
    if (e.kind == sim::CallKind::HwRegister)
        return {.reg = true, .number = e.reg, .value = e.value};
    return {.reg = false, .code = e.code, .address = e.address, .length = e.length};
}

// What the host must send, step by step as the layers document it.
class Reference {
public:
    std::vector<Call> calls;

    void Register(std::uint16_t number, std::uint32_t value)
    {
        calls.push_back({.reg = true, .number = number, .value = value});
    }
    // Each bus cycle is six register writes. The first packs address and data as 0xA0000000 +
    // address * 0x100 + data, so 0x5555 with 0xAA gives 0xA05555AA.
    void BusCycle(std::uint32_t address, std::uint8_t data)
    {
        Register(0x604, 0xA0000000u + address * 0x100u + data);
        Register(0x608, 0x0E000000);
        Register(0x608, 0x0C000000);
        Register(0x608, 0x0E000000);
        Register(0x608, 0x0F000000);
        Register(0x604, 0xE0000000);
    }
    // Three bus cycles, which is 18 register writes: two fixed cycles, then the one that carries
    // the command.
    void Command(std::uint32_t address, std::uint8_t data)
    {
        BusCycle(0x5555, 0xAA);
        BusCycle(0x2AAA, 0x55);
        BusCycle(address, data);
    }
    // 1 + 18 + 18 register writes and two one-byte reads, so 37 + 2 calls, as checked in the test.
    void CheckId()
    {
        Register(0x608, 0x0E000000);
        Command(0x5555, 0x90);
        Read(0, 1);
        Read(1, 1);
        Command(0x5555, 0xF0);
    }
    // 1 + 18 + 18 register writes and one read of the sector, so 37 + 1 calls per erased sector.
    void EraseSector(std::uint32_t offset)
    {
        Register(0x608, 0x0E000000);
        Command(0x5555, 0x80);
        Command(offset, 0x30);
        Read(offset, 1);
    }
    // One sector per started 4096 bytes: 5008 bytes take two sectors (0 and 4096).
    void EraseRange(std::uint32_t offset, std::uint32_t length)
    {
        for (std::uint32_t done = 0; done < length; done += 4096)
            EraseSector(offset + done);
    }
    // Requests of at most `chunk` bytes that never cross a 32 KB page.
    void Requests(std::uint8_t code, std::uint32_t base, std::uint32_t chunk, std::uint32_t offset,
                  std::uint32_t length)
    {
        while (length > 0) {
            // Requests never cross a page. At offset 0x7FF0 with a 32-byte chunk, inPage is 16, so
            // two 16-byte requests go out.
            const std::uint32_t inPage = 0x8000 - offset % 0x8000;
            const std::uint32_t n = std::min({chunk, length, inPage});
            // Pages of 32 KB sit 64 KB apart in device addresses: a read at offset 0x10005 goes to
            // 0x808000 + 5 + 2 * 0x10000 = 0x828005.
            const std::uint32_t address = base + offset % 0x8000 + offset / 0x8000 * 0x10000;
            calls.push_back({.reg = false, .code = code, .address = address, .length = static_cast<std::uint16_t>(n)});
            offset += n;
            length -= n;
        }
    }
    void Read(std::uint32_t offset, std::uint32_t length) { Requests(5, 0x808000, 32, offset, length); }
    void Write(std::uint32_t offset, std::uint32_t length) { Requests(16, 0, 8, offset, length); }
    // Splits a range into about `steps` pieces of length / steps bytes, each at least 1. 5007
    // bytes give 100 pieces of 50 and a last piece of 7, and each piece is split again into
    // requests.
    template <typename Piece>
    void Pieces(std::uint32_t offset, std::uint32_t length, std::uint32_t steps, Piece piece)
    {
        const std::uint32_t size = std::max<std::uint32_t>(length / steps, 1);
        for (std::uint32_t done = 0; done < length; done += size)
            piece(offset + done, std::min(size, length - done));
    }
    void ReadRange(std::uint32_t offset, std::uint32_t length)
    {
        Pieces(offset, length, 100, [this](std::uint32_t o, std::uint32_t n) { Read(o, n); });
    }
    void WriteRange(std::uint32_t offset, std::uint32_t length)
    {
        Pieces(offset, length, 100, [this](std::uint32_t o, std::uint32_t n) { Write(o, n); });
    }
    // The 6-byte header in one read, then the body and its two trailer bytes read in pieces.
    void ReadImage(std::uint32_t offset, std::uint32_t bodyLength)
    {
        Read(offset, 6);
        ReadRange(offset + 6, bodyLength + 2);
    }
};

enum class Phase { IdCheck, Loader, Scan, Registers, EraseTarget, Write, ReadBackAndCommit, EraseOld };

TEST(UpdateSequence, HealthyChipGetsExactlyTheDocumentedTraffic)
{
    // 6 + 5000 + 2 and 6 + 4100 + 2 bytes each cross 4096, so both slots take two sector erases:
    // four in all.
    const std::uint32_t loaderBody = 1000, oldBody = 4100, newBody = 5000;
    SimBench bench;
    PutLayout(bench, {.loader = LoaderImage("2.0", loaderBody),
                      .low = FirmwareImage("0.9", 71),
                      .middle = FirmwareImage("1.0", 72, oldBody)});
    TempDir dir;
    RecordingUpdate update;
    ASSERT_TRUE(update.Load(dir.Write("new.bin", BuildImageFile(FirmwareSpec("1.1", 73, newBody)))));
    // Where each phase begins, by the status line that opens it.
    std::map<Phase, std::uint64_t> begins;
    const std::map<std::string, Phase> opening = {
        {"Checing flash device id", Phase::IdCheck},
        {"Reading loader from flash", Phase::Loader},
        {"Reading current image from flash", Phase::Scan},
        {"Comparing flash memory against new image", Phase::Registers},
        {"Preparing to write new image to flash", Phase::EraseTarget},
        {"Writing new image into flash", Phase::Write},
        {"Verifying new image from flash", Phase::ReadBackAndCommit},
        {"Erasing old image", Phase::EraseOld},
    };
    std::uint64_t end = 0;
    // The call count when a phase's status line appears equals the index of that phase's first
    // call in the reference.
    update.atStatus = [&](RecordingUpdate&, int, const Line& line) {
        if (auto it = opening.find(line.text); it != opening.end())
            begins[it->second] = bench.Adapter().CallCount();
        if (line.text == "Flash update complete")
            end = bench.Adapter().CallCount();
    };
    const std::uint64_t startTime = bench.Clock().NowMicros();
    ASSERT_TRUE(update.Run());

    // The current image is at 0x10000, so the new one goes to 0x18000.
    const std::uint32_t target = kSlotHigh, old = kSlotMiddle;
    const std::uint32_t length = 6 + newBody;
    Reference ref;
    std::map<Phase, std::size_t> refBegins;
    refBegins[Phase::IdCheck] = ref.calls.size();
    ref.CheckId();
    refBegins[Phase::Loader] = ref.calls.size();
    ref.ReadImage(0, loaderBody);
    refBegins[Phase::Scan] = ref.calls.size();
    ref.Read(kSlotHigh, 6); // erased: no header, on to the next slot
    ref.ReadImage(kSlotMiddle, oldBody);
    refBegins[Phase::Registers] = ref.calls.size();
    ref.Register(0x208, 0);
    ref.Register(0x204, 0);
    ref.Register(0x204, 0);
    refBegins[Phase::EraseTarget] = ref.calls.size();
    ref.EraseRange(target, length + 2);
    refBegins[Phase::Write] = ref.calls.size();
    // Every byte but the first is written and read back. The first byte is written last and read
    // back, and that write is the commit.
    ref.WriteRange(target + 1, length + 1);
    refBegins[Phase::ReadBackAndCommit] = ref.calls.size();
    ref.ReadRange(target + 1, length + 1);
    ref.Write(target, 1);
    ref.Read(target, 1);
    refBegins[Phase::EraseOld] = ref.calls.size();
    // The old image's whole length with its trailer is erased, only after the commit's read back.
    ref.EraseRange(old, 6 + oldBody + 2);
    const std::size_t refEnd = ref.calls.size();

    // The documented counts the reference must itself agree with.
    EXPECT_EQ(refBegins[Phase::Loader] - refBegins[Phase::IdCheck], 37u + 2u);
    EXPECT_EQ(refBegins[Phase::Write] - refBegins[Phase::EraseTarget], 2u * (37u + 1u));

    const auto trace = bench.Adapter().Trace();
    std::vector<Call> actual;
    for (const auto& e : trace) {
        actual.push_back(FromTrace(e));
        // A healthy chip must answer every call with result 0.
        EXPECT_EQ(e.result, 0) << "call " << e.index << " failed";
    }
    // Compares call by call up to the shorter list, so the first difference is reported with both
    // calls described; the lengths are checked after.
    for (std::size_t i = 0; i < std::min(actual.size(), ref.calls.size()); ++i)
        ASSERT_EQ(actual[i], ref.calls[i])
            << "call " << i + 1 << " is " << Describe(actual[i]) << ", expected " << Describe(ref.calls[i]);
    ASSERT_EQ(actual.size(), ref.calls.size());

    // Phase by phase, the lines open each phase where the reference says it begins.
    for (const auto& [phase, at] : refBegins) {
        SCOPED_TRACE(static_cast<int>(phase));
        EXPECT_EQ(begins[phase], at);
    }
    EXPECT_EQ(end, refEnd);
    EXPECT_TRUE(CommittedLast(trace, target, length + 2));
    // The host waited 1 ms twice for the identification and 20 ms after each of four erases.
    EXPECT_EQ(bench.Clock().NowMicros() - startTime, 2 * 1000u + 4 * 20000u);
}

// Whatever the slot scan reads, the update writes and erases nowhere but 0x10000 and 0x18000: a
// read of the checks that goes wrong, a refused one, or Cancel at any of their progress reports.
TEST(UpdateProgramNewImage, WritesAndErasesOnlyTheUpperSlotsWhateverTheScanReads)
{
    SimBench bench;
    const Layout layout{.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 11)};
    PutLayout(bench, layout);
    TempDir dir;
    const std::string path = dir.Write("new.bin", BuildImageFile(FirmwareSpec("1.1", 74)));
    // The calls and progress reports of the checks, from a healthy run.
    std::uint64_t checkCalls = 0;
    int checkPercents = 0;
    {
        RecordingUpdate update;
        update.atStatus = [&](RecordingUpdate& u, int, const Line& line) {
            if (line.text == "Comparing flash memory against new image" && checkCalls == 0) {
                checkCalls = bench.Adapter().CallCount();
                checkPercents = static_cast<int>(u.percents.size());
            }
        };
        ASSERT_TRUE(update.Load(path));
        ASSERT_TRUE(update.Run());
        ASSERT_GT(checkCalls, 0u);
    }
    enum class Fault { ReadError, Refusal, Cancel };
    int points = 0;
    for (const Fault fault : {Fault::ReadError, Fault::Refusal, Fault::Cancel}) {
        // Cancel is tried at each progress report, while the adapter faults are tried at each call
        // number.
        const std::uint64_t count = fault == Fault::Cancel ? static_cast<std::uint64_t>(checkPercents) : checkCalls;
        for (std::uint64_t k = 1; k <= count; ++k) {
            SCOPED_TRACE(std::to_string(static_cast<int>(fault)) + " at " + std::to_string(k));
            // Each fault point starts from a freshly reopened bench with the same layout and an
            // empty trace.
            bench.Reopen();
            PutLayout(bench, layout);
            bench.Adapter().ClearTrace();
            RecordingUpdate update;
            update.answers = {true};
            if (fault == Fault::ReadError)
                bench.Adapter().ArmReadError(k, 0xFF);
            else if (fault == Fault::Refusal)
                bench.Adapter().ArmRefusal(k);
            else
                update.atPercent = [k](RecordingUpdate& u, int i) {
                    if (static_cast<std::uint64_t>(i) == k)
                        u.Cancel();
                };
            ASSERT_TRUE(update.Load(path));
            // Run's result does not matter here; only where the trace shows writes and erases.
            update.Run();
            const auto trace = bench.Adapter().Trace();
            // Every erase and every flash write must start at 0x10000 or above.
            for (const TracedErase& erase : SectorErases(trace))
                EXPECT_GE(erase.sector, kSlotMiddle) << "sector 0x" << std::hex << erase.sector << " erased";
            for (const TracedWrite& write : FlashWrites(trace))
                EXPECT_GE(write.offset, kSlotMiddle) << "0x" << std::hex << write.offset << " written";
            ++points;
        }
    }
    // Records how many fault points were tried in gtest's XML output.
    RecordProperty("points", points);
}

// A leftover target of an earlier update on the same object does not steer a cancelled one.
TEST(UpdateProgramNewImage, RecordsOfAnEarlierUpdateAreNotReused)
{
    SimBench bench;
    PutLayout(bench, {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 11)});
    TempDir dir;
    RecordingUpdate update;
    ASSERT_TRUE(update.Load(dir.Write("first.bin", BuildImageFile(FirmwareSpec("1.1", 75)))));
    ASSERT_TRUE(update.Run());
    // The first run leaves its target recorded in the outcome, the record that must not carry
    // over.
    ASSERT_EQ(update.outcome.targetSlot, kSlotMiddle);
    const auto committed = bench.Flash();

    // The second update is cancelled in the middle of the slot scan.
    ASSERT_TRUE(update.Load(dir.Write("second.bin", BuildImageFile(FirmwareSpec("1.2", 76)))));
    bench.Adapter().ClearTrace();
    bool scanning = false;
    // scanning is true only while the latest status line is the scan's, so the first progress
    // report after that line cancels.
    update.atStatus = [&](RecordingUpdate&, int, const Line& line) {
        scanning = line.text == "Reading current image from flash";
    };
    update.atPercent = [&](RecordingUpdate& u, int) {
        if (scanning)
            u.Cancel();
    };
    update.questions.clear();
    EXPECT_FALSE(update.Run());
    EXPECT_TRUE(update.Cancelled());
    EXPECT_EQ(update.viewCallsAfterCancel, 0);
    EXPECT_TRUE(update.questions.empty());
    // The outcome is reset: no target, no previous version, nothing written.
    EXPECT_EQ(update.outcome.targetSlot, 0u);
    EXPECT_EQ(update.outcome.previousVersion, "");
    EXPECT_FALSE(update.outcome.flashWritten);
    EXPECT_TRUE(FlashWrites(bench.Adapter().Trace()).empty());
    EXPECT_TRUE(SectorErases(bench.Adapter().Trace()).empty());
    EXPECT_TRUE(SameFlash(bench.Flash(), committed));
}

// Version texts are numbers in the C locale whatever the process's locale says.
TEST(UpdateVersionCheck, DecimalCommaLocaleDoesNotChangeTheVerdicts)
{
#ifdef VELFLASH_TEST_LOCALE_DIR
    // Points the C library at a locale directory given at build time, when one is given.
    setenv("LOCPATH", VELFLASH_TEST_LOCALE_DIR, 1);
#endif
    // Saves the current locale to restore it after the run.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma to run under";
    // Proves the locale matters: atof stops at the point, so "1.5" reads as 1.0.
    ASSERT_EQ(std::atof("1.5"), 1.0) << "the locale reads a point as the end of the number";

    SimBench bench;
    // Read as numbers, 1.5 is above 1.25 and the 1.9 loader is not old, so no question may appear.
    // Under the comma locale, 1.5 and 1.25 would both read as 1.0 and compare equal.
    PutLayout(bench, {.loader = LoaderImage("1.9"), .middle = FirmwareImage("1.25", 77)});
    TempDir dir;
    RecordingUpdate update;
    ASSERT_TRUE(update.Load(dir.Write("new.bin", BuildImageFile(FirmwareSpec("1.5", 78)))));
    const bool result = update.Run();
    // Restored before the expectations, so their outcome does not leave the process in this
    // locale.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_TRUE(result);
    // The message is built only when the expectation fails, which is when questions holds an
    // entry.
    EXPECT_TRUE(update.questions.empty()) << update.questions.front();
    EXPECT_EQ(update.lines, SuccessLines(true));
}

// Progress reaches a view only while an update runs with it, and never an update that is gone.
TEST(UpdateProgressSink, ForwardsOnlyToTheViewOfARunningUpdateOfALiveObject)
{
    SimBench bench;
    PutLayout(bench, {.loader = LoaderImage("2.0", 1000), .low = FirmwareImage("1.0", 11)});
    TempDir dir;
    const std::string path = dir.Write("new.bin", BuildImageFile(FirmwareSpec("1.1", 79)));
    // RunningFlag set to 1, passed to every read below.
    RunningFlag running{1};
    std::vector<std::uint8_t> buffer(1000);
    {
        RecordingUpdate update;
        SetProgressSink(ForwardProgress, &update.Update());
        // A read before Load and Run must not reach the update's percents.
        EXPECT_TRUE(FlashReadRange(0, buffer.data(), 1000, 100, &running));
        EXPECT_TRUE(update.percents.empty()) << "no update runs";
        ASSERT_TRUE(update.Load(path));
        ASSERT_TRUE(update.Run());
        const std::size_t shown = update.percents.size();
        // Over 100 reports for the run, more than one read's 100 pieces alone.
        EXPECT_GT(shown, 100u);
        // The update has ended: its view is no longer attached, though the sink still names it.
        EXPECT_TRUE(FlashReadRange(0, buffer.data(), 1000, 100, &running));
        EXPECT_EQ(update.percents.size(), shown);
    }
    // Under ASan a sink left pointing at the destroyed update shows here.
    EXPECT_TRUE(FlashReadRange(0, buffer.data(), 1000, 100, &running));
}

} // namespace
