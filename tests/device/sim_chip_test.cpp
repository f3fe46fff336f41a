// The simulated adapter and its flash chip, driven the way the host drives them: the command
// state machine, programming, refused requests, power cuts, the flash file and its lock.
#include "device/adapter.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "driver/sim_driver.h"
#include "image/flash_image.h"
#include "image/image_builder.h"
#include "tests/device/device_test_util.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Tracing makes Adapter().Trace() record each call, which the power-cut tests use to find the call
// to cut. The default of 18000 is the erase time that the other tests advance the clock by to
// finish an erase.
sim::SimConfig Traced(std::uint32_t eraseMicros = 18000)
{
    sim::SimConfig config;
    config.trace = true;
    config.eraseMicros = eraseMicros;
    return config;
}

// A file that cannot be opened leaves the stream failed, so the iterator range is empty and the
// result is an empty Bytes.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The record buffer is passed in place, so any reply comes back in the same bytes. That is why
// RefusedRecord checks that the record is unchanged and reads its data from bytes 16 to 20.
std::int32_t Send(Bytes& record, std::int32_t handle)
{
    return GetDriverApi()->VelAdapterGetUsbRequest(handle, record.data(), static_cast<std::uint32_t>(record.size()));
}

// In identification mode a read answers by address parity instead of with the stored bytes, so
// these two offsets tell whether the chip is still in that mode.
bool InIdentificationMode()
{
    // Offsets 0 and 1 hold 0x12 0x34 in every case that asks.
    return FlashReadByte(0) == 0xBF && FlashReadByte(1) == 0xD5;
}

TEST(Chip, IdentificationModeAnswersByAddressParityUntilAResetCycle)
{
    SimBench bench;
    bench.Put(0, {0x12, 0x34});
    bench.Put(0x1000, {1, 2, 3, 4});
    // After this command the read from 0x1000, an even address, starts with the first
    // identification byte and then alternates with the second.
    FlashCommand(0x5555, 0x90);
    Bytes id(4);
    ASSERT_TRUE(FlashRead(0x1000, id.data(), 4));
    EXPECT_EQ(id, (Bytes{0xBF, 0xD5, 0xBF, 0xD5}));
    // Programming does nothing in identification mode, though the request is carried out.
    const std::uint8_t zero = 0x00;
    EXPECT_TRUE(FlashWrite(0x1000, &zero, 1));
    FlashBusWrite(0x1234, 0xF0); // a reset needs no unlock cycles
    ASSERT_TRUE(FlashRead(0x1000, id.data(), 4));
    EXPECT_EQ(id, (Bytes{1, 2, 3, 4}));
}

TEST(Chip, ProgrammingCanOnlyClearBits)
{
    SimBench bench;
    const Bytes old{0xFF, 0xF0, 0x00, 0xA5, 0x0F, 0x5A};
    const Bytes data{0x3C, 0x3C, 0xFF, 0xFF, 0xF0, 0xA5};
    // Each byte is old AND new, for example 0xF0 & 0x3C = 0x30, 0x0F & 0xF0 = 0x00 and 0x5A & 0xA5
    // = 0x00.
    const Bytes expected{0x3C, 0x30, 0x00, 0xA5, 0x00, 0x00};
    bench.Put(0x2000, old);
    ASSERT_TRUE(FlashWrite(0x2000, data.data(), 6));
    EXPECT_EQ(bench.FlashAt(0x2000, 6), expected);
}

TEST(Chip, DuringAnEraseReadsGiveTheToggleStatusAndTheBusAndProgrammingAreIgnored)
{
    SimBench bench;
    bench.Put(0, {0x12, 0x34});
    bench.Put(0x3000, Bytes(0x1000, 0x00));
    bench.Put(0x5000, {0x12});
    FlashCommand(0x5555, 0x80);
    // This starts an erase of the 0x1000-byte sector at 0x3000, which runs for the default 18000
    // µs of simulated time.
    FlashCommand(0x3000, 0x30);

    // While the erase runs, a read at any address, even one outside the sector, returns status
    // rather than data.
    Bytes status(6);
    for (auto& b : status)
        b = FlashReadByte(0x5000);
    // Each byte of a burst read counts as one more status read, so the toggle check runs across
    // both kinds of read.
    Bytes burst(4);
    ASSERT_TRUE(FlashRead(0x3000, burst.data(), 4));
    status.insert(status.end(), burst.begin(), burst.end());
    for (std::size_t i = 0; i < status.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status[i] & 0x80, 0);
        if (i > 0) {
            // Bit 6 must flip on every read, while bit 7 stays 0 for as long as the erase lasts.
            EXPECT_NE(status[i] & 0x40, status[i - 1] & 0x40);
        }
    }
    const std::uint8_t zero = 0x00;
    EXPECT_TRUE(FlashWrite(0x5000, &zero, 1));
    FlashCommand(0x5555, 0x90);

    bench.Clock().Advance(18000);
    EXPECT_EQ(FlashReadByte(0x5000), 0x12);
    EXPECT_FALSE(InIdentificationMode());
    EXPECT_EQ(bench.FlashAt(0x3000, 0x1000), Bytes(0x1000, 0xFF));
}

TEST(Chip, AnEraseWhoseTimeHasPassedIsInTheFlashWithoutAnotherCall)
{
    SimBench bench;
    bench.Put(0x3000, Bytes(kSectorSize, 0x00));
    FlashCommand(0x5555, 0x80);
    FlashCommand(0x3000, 0x30);
    bench.Clock().Advance(18000);
    EXPECT_EQ(bench.FlashAt(0x3000, kSectorSize), Bytes(kSectorSize, 0xFF));
    // The file is read only after Close and still holds the erased sector. So the erase was
    // applied when its time passed, not on some later adapter call.
    bench.Close();
    const Bytes file = ReadFile(bench.FlashPath());
    EXPECT_EQ(Bytes(file.begin() + 0x3000, file.begin() + 0x4000), Bytes(kSectorSize, 0xFF));
}

// name becomes the test name through CaseName, and wrongHandle sends the record to AdapterHandle +
// 1 instead.
struct RefusedCase {
    const char* name;
    Bytes record;
    bool wrongHandle = false;
};

class RefusedRecord : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRecord, ReturnsNonzeroAndChangesNothing)
{
    const RefusedCase& c = GetParam();
    SimBench bench;
    // Every byte is set to 0x5A, so a write that slipped through would show up anywhere in the
    // flash.
    bench.Put(0, Bytes(kFlashSize, 0x5A));
    Bytes record = c.record;
    // This keeps a copy, to prove the driver wrote nothing back into a record it refused.
    const Bytes sent = record;

    EXPECT_NE(Send(record, c.wrongHandle ? AdapterHandle + 1 : AdapterHandle), 0);

    EXPECT_EQ(record, sent);
    EXPECT_EQ(bench.Flash(), Bytes(kFlashSize, 0x5A));
    // The adapter still serves the next proper request.
    Bytes good = RawRecord(5, 0x808000, 4, 24, 0);
    EXPECT_EQ(Send(good, AdapterHandle), 0);
    EXPECT_EQ(Bytes(good.begin() + 16, good.begin() + 20), Bytes(4, 0x5A));
}

// The record is taken by value, so each case changes only its own copy.
Bytes WithByte(Bytes record, std::size_t at, std::uint8_t value)
{
    record[at] = value;
    return record;
}

// Worked boundaries for the cases below: a 16-byte read from 0x80FFF8 would run 8 bytes past
// 0x810000, and an 8-byte write from 0x7FFC would end at 0x8003, past 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRecord,
    testing::Values(RefusedCase{"ReadRecordOneByteLong", RawRecord(5, 0x808000, 4, 25, 0)},
                    RefusedCase{"ReadRecordTooShort", RawRecord(5, 0x808000, 4, 20, 0)},
                    RefusedCase{"WriteRecordOneByteLong", RawRecord(16, 0x000000, 8, 25, 0)},
                    RefusedCase{"WriteRecordOneByteShort", RawRecord(16, 0x000000, 8, 23, 0)},
                    RefusedCase{"ReadAboveTheWindow", RawRecord(5, 0x848000, 1, 24, 0)},
                    RefusedCase{"ReadBelowTheWindow", RawRecord(5, 0x7F8000, 1, 24, 0)},
                    RefusedCase{"ReadWithoutTheWindowBit", RawRecord(5, 0x800000, 1, 24, 0)},
                    RefusedCase{"WriteWithTheWindowBit", RawRecord(16, 0x008000, 1, 24, 0)},
                    RefusedCase{"WriteBeyondTheFlash", RawRecord(16, 0x040000, 1, 24, 0)},
                    RefusedCase{"Read33Bytes", RawRecord(5, 0x808000, 33, 49, 0)},
                    RefusedCase{"Write9Bytes", RawRecord(16, 0x000000, 9, 25, 0)},
                    RefusedCase{"ReadCrossingAPage", RawRecord(5, 0x80FFF8, 16, 32, 0)},
                    RefusedCase{"WriteCrossingAPage", RawRecord(16, 0x007FFC, 8, 24, 0)},
                    RefusedCase{"ZeroLength", RawRecord(5, 0x808000, 0, 24, 0)},
                    RefusedCase{"PlainWriteCode4", RawRecord(4, 0x000000, 1, 24, 0)},
                    RefusedCase{"UnknownCode", RawRecord(7, 0x808000, 1, 24, 0)},
                    RefusedCase{"ReservedByteSet", WithByte(RawRecord(16, 0x000000, 1, 24, 0), 1, 1)},
                    RefusedCase{"DataBeyondTheLength", WithByte(RawRecord(16, 0x000000, 1, 24, 0), 17, 0x11)},
                    RefusedCase{"WrongHandle", RawRecord(16, 0x000000, 8, 24, 0), true}),
    CaseName<RefusedCase>);

TEST(Registers, OnlyProperRecordsOfKnownRegistersAreAccepted)
{
    SimBench bench;
    // Each record is 32 bytes long. It holds the register number little-endian in bytes 0 and 1
    // and the value little-endian in bytes 8 to 11, and every other byte is zero.
    auto record = [](std::uint16_t reg, std::uint32_t value) {
        Bytes r(32, 0);
        r[0] = static_cast<std::uint8_t>(reg);
        r[1] = static_cast<std::uint8_t>(reg >> 8);
        for (int i = 0; i < 4; ++i)
            r[8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return r;
    };
    struct Row {
        const char* name;
        Bytes record;
        std::uint32_t size;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"204", record(0x204, 0), 32, true},
        {"208", record(0x208, 0x1234), 32, true},
        {"UnknownRegister", record(0x700, 1), 32, false},
        {"ShortRecord", record(0x604, 0xA05555AA), 31, false},
        {"ReservedWordSet", WithByte(record(0x604, 0xA05555AA), 4, 1), 32, false},
        {"UpperHalfOfTheNumberSet", WithByte(record(0x604, 0xA05555AA), 2, 1), 32, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The snapshot lets a refused record be checked as leaving every register as it was.
        const auto before = bench.Adapter().Registers();
        Bytes r = row.record;
        const std::int32_t result = GetDriverApi()->SysDriverHwRegisterSet(AdapterHandle, r.data(), row.size);
        EXPECT_EQ(result == 0, row.accepted);
        const auto after = bench.Adapter().Registers();
        if (row.accepted) {
            // Only value bytes 8 and 9 are compared, which is enough for the accepted values 0 and
            // 0x1234.
            EXPECT_EQ(after.at(static_cast<std::uint16_t>(row.record[0] | row.record[1] << 8)),
                      static_cast<std::uint32_t>(row.record[8] | row.record[9] << 8));
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(Registers, AStrobeWithoutABusCycleLatchesNothing)
{
    SimBench bench;
    WriteHwRegister(0x604, 0xE0000000);
    WriteHwRegister(0x608, 0x0E000000);
    WriteHwRegister(0x608, 0x0C000000);
    WriteHwRegister(0x608, 0x0E000000);
    // A cycle set up but never strobed low then high is not latched either.
    WriteHwRegister(0x604, 0xA05555AA);
    WriteHwRegister(0x608, 0x0F000000);
    WriteHwRegister(0x608, 0x0E000000);
    // Neither sequence above may leave a latched cycle behind.
    EXPECT_TRUE(bench.Adapter().BusCycles().empty());
}

// identification is whether the chip should still be in identification mode after the cycles, and
// erased is whether the sector at 0x3000 should have become all 0xFF.
struct SequenceCase {
    const char* name;
    std::vector<Cycle> cycles;
    bool identification;
    bool erased;
};

class CommandSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(CommandSequence, AnyCycleThatDoesNotContinueResetsToReadMode)
{
    const SequenceCase& c = GetParam();
    SimBench bench;
    bench.Put(0, {0x12, 0x34});
    bench.Put(0x3000, Bytes(0x1000, 0x00));
    // The cycles go out one by one as raw bus writes, so a stray or misplaced cycle reaches the
    // chip exactly as written.
    for (const Cycle& cycle : c.cycles)
        FlashBusWrite(cycle.address, cycle.data);
    // 100000 µs is far beyond the 18000 µs erase time, so any erase that was started has finished.
    bench.Clock().Advance(100000);
    EXPECT_EQ(InIdentificationMode(), c.identification);
    // A single reset cycle needs no unlock, and it leaves every case in read mode before the
    // sector is checked.
    FlashBusWrite(0, 0xF0);
    EXPECT_EQ(bench.FlashAt(0x3000, 0x1000) == Bytes(0x1000, 0xFF), c.erased);
}

// IdentifyWithUpperAddressBitsSet passes because only the low 15 bits count: 0x1D555 & 0x7FFF =
// 0x5555 and 0x0AAAA & 0x7FFF = 0x2AAA. EraseSector aims at 0x3456 and so erases the whole sector
// 0x3000 to 0x3FFF that contains it.
INSTANTIATE_TEST_SUITE_P(
    Chip, CommandSequence,
    testing::Values(
        SequenceCase{"Identify", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}}, true, false},
        SequenceCase{
            "IdentifyWithUpperAddressBitsSet", {{0x1D555, 0xAA}, {0x0AAAA, 0x55}, {0x15555, 0x90}}, true, false},
        SequenceCase{
            "StrayCycleBeforeIdentify", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x1234, 0x00}, {0x5555, 0x90}}, false, false},
        SequenceCase{"UnlockOutOfOrder", {{0x2AAA, 0x55}, {0x5555, 0xAA}, {0x5555, 0x90}}, false, false},
        SequenceCase{"UnlockAtWrongAddress", {{0x5555, 0xAA}, {0x2AAB, 0x55}, {0x5555, 0x90}}, false, false},
        SequenceCase{"IdentifyAtWrongAddress", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5554, 0x90}}, false, false},
        SequenceCase{"EraseSector",
                     {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x3456, 0x30}},
                     false,
                     true},
        SequenceCase{
            "EraseBrokenAfterSetup",
            {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0, 0}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x3000, 0x30}},
            false,
            false},
        SequenceCase{"EraseWithWrongSecondUnlock",
                     {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x1111, 0x55}, {0x3000, 0x30}},
                     false,
                     false},
        SequenceCase{"EraseWithoutSetup", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x3000, 0x30}}, false, false},
        SequenceCase{"ResetLeavesIdentification",
                     {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xF0}},
                     false,
                     false}),
    CaseName<SequenceCase>);

// Untouched means every byte still holds the old value, Erased means every byte is 0xFF, and Torn
// means a mix that includes partly erased bytes.
enum class Outcome { Untouched, Torn, Erased };
// This chooses the call to cut: for EraseStrobe, the call that latched the 0x30 cycle; for
// CheckRead, the call NthRequestCall finds for 1 in the trace.
enum class CutAt { EraseStrobe, CheckRead };

struct EraseCutCase {
    const char* name;
    std::uint32_t eraseMicros;
    CutAt at;
    sim::CutMoment moment;
    Outcome outcome;
};

class PowerCutDuringErase : public testing::TestWithParam<EraseCutCase> {};

// Each byte is 0x11 × (i mod 15), which runs from 0x00 to 0xEE. No byte is 0xFF, so every byte of
// the sector shows whether it was erased.
Bytes OldSector()
{
    Bytes old(kSectorSize);
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<std::uint8_t>(0x11 * (i % 15)); // never 0xFF
    return old;
}

TEST_P(PowerCutDuringErase, LeavesTheSectorAsThePowerFoundItAndFailsEveryLaterCall)
{
    const EraseCutCase& c = GetParam();
    const std::uint32_t sector = 0x3000;
    const Bytes old = OldSector();
    std::uint64_t cutCall = 0;
    {
        SimBench dry(Traced(c.eraseMicros));
        ASSERT_TRUE(FlashEraseSector(sector));
        const auto trace = dry.Adapter().Trace();
        cutCall = c.at == CutAt::EraseStrobe ? LatchCall(trace, 0x30) : NthRequestCall(trace, 1);
        ASSERT_NE(cutCall, 0u);
    }
    SimBench bench(Traced(c.eraseMicros));
    bench.Put(sector - 1, {0x00});
    bench.Put(sector, old);
    bench.Put(sector + kSectorSize, {0x00});
    bench.Adapter().ArmPowerCut(cutCall, c.moment);

    // Output from the failing calls is captured and thrown away, which keeps it out of the test
    // log.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FlashEraseSector(sector));
    Bytes probe(4);
    EXPECT_FALSE(FlashRead(0, probe.data(), 4));
    EXPECT_FALSE(FlashWrite(0, probe.data(), 4));
    testing::internal::GetCapturedStdout();
    // A register write goes through the driver as well. The last trace entry shows that even this
    // call is refused once the power is gone.
    WriteHwRegister(0x608, 0x0E000000);
    EXPECT_TRUE(bench.Adapter().PowerFailed());
    EXPECT_NE(bench.Adapter().Trace().back().result, 0);

    const Bytes after = bench.FlashAt(sector, kSectorSize);
    std::size_t kept = 0, erased = 0, between = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // An erase may only turn bits on. So old 0x22 may become 0x2A or 0xFF, but never 0x20.
        ASSERT_EQ(after[i] & old[i], old[i]) << "an erase only sets bits, at byte " << i;
        kept += after[i] == old[i];
        erased += after[i] == 0xFF;
        between += after[i] != old[i] && after[i] != 0xFF;
    }
    switch (c.outcome) {
    case Outcome::Untouched:
        EXPECT_EQ(kept, kSectorSize);
        break;
    case Outcome::Erased:
        EXPECT_EQ(erased, kSectorSize);
        break;
    case Outcome::Torn:
        EXPECT_GT(kept, 0u);
        EXPECT_GT(between, 0u);
        EXPECT_LT(erased, kSectorSize);
        break;
    }
    EXPECT_EQ(bench.FlashAt(sector - 1, 1), Bytes{0x00});
    EXPECT_EQ(bench.FlashAt(sector + kSectorSize, 1), Bytes{0x00});

    // Time passing changes nothing; the file holds exactly that state, and power comes back
    // with the next opening.
    bench.Clock().Advance(1000000);
    EXPECT_EQ(bench.FlashAt(sector, kSectorSize), after);
    EXPECT_EQ(ReadFile(bench.FlashPath()), bench.Flash());
    bench.Reopen();
    Bytes reread(kSectorSize);
    ASSERT_TRUE(FlashRead(sector, reread.data(), kSectorSize));
    EXPECT_EQ(reread, after);
    EXPECT_TRUE(FlashEraseSector(sector));
}

INSTANTIATE_TEST_SUITE_P(
    Chip, PowerCutDuringErase,
    testing::Values(
        EraseCutCase{"DuringTheEraseStrobe", 18000, CutAt::EraseStrobe, sim::CutMoment::During, Outcome::Torn},
        EraseCutCase{"JustAfterTheEraseStrobe", 18000, CutAt::EraseStrobe, sim::CutMoment::After, Outcome::Torn},
        EraseCutCase{"JustBeforeTheEraseStrobe", 18000, CutAt::EraseStrobe, sim::CutMoment::Before, Outcome::Untouched},
        EraseCutCase{"AtTheCheckWhileStillErasing", 25000, CutAt::CheckRead, sim::CutMoment::Before, Outcome::Torn},
        EraseCutCase{"AtTheCheckAfterTheErase", 18000, CutAt::CheckRead, sim::CutMoment::Before, Outcome::Erased}),
    CaseName<EraseCutCase>);

TEST(PowerCutDuringProgram, GetsSomeBytesInAndTheLastPartly)
{
    struct Row {
        const char* name;
        sim::CutMoment moment;
        bool callSucceeds;
    };
    for (const Row& row : {Row{"Before", sim::CutMoment::Before, false}, Row{"During", sim::CutMoment::During, false},
                           Row{"After", sim::CutMoment::After, true}}) {
        SCOPED_TRACE(row.name);
        SimBench bench;
        const Bytes data(8, 0x00);
        // Call 1 is the first write. With After, that write still succeeds, but the power is gone
        // for the write to 0x5000.
        bench.Adapter().ArmPowerCut(1, row.moment);
        testing::internal::CaptureStdout();
        EXPECT_EQ(FlashWrite(0x4000, data.data(), 8), row.callSucceeds);
        EXPECT_FALSE(FlashWrite(0x5000, data.data(), 8));
        testing::internal::GetCapturedStdout();
        const Bytes after = bench.FlashAt(0x4000, 8);
        // The second write must leave its bytes erased in every row, because the power is gone
        // before it starts.
        EXPECT_EQ(bench.FlashAt(0x5000, 8), Bytes(8, 0xFF));
        if (row.moment == sim::CutMoment::Before) {
            EXPECT_EQ(after, Bytes(8, 0xFF));
        } else if (row.moment == sim::CutMoment::After) {
            EXPECT_EQ(after, data);
        } else {
            // Whole bytes first, then at most one torn byte, then untouched ones.
            std::size_t whole = 0;
            // The loop counts the leading bytes that were fully programmed. The byte at whole may
            // be torn, and every byte after it must still be 0xFF.
            while (whole < 8 && after[whole] == 0x00)
                ++whole;
            // A cut during programming never lets all 8 bytes in.
            EXPECT_LT(whole, 8u);
            for (std::size_t i = whole + 1; i < 8; ++i)
                EXPECT_EQ(after[i], 0xFF) << "byte " << i;
        }
    }
}

TEST(FlashFile, EveryChangeIsInTheFileAtOnceAndSurvivesReopening)
{
    SimBench bench;
    const Bytes data = Pattern(20, 4);
    ASSERT_TRUE(FlashWrite(0x1234, data.data(), 20));
    bench.Put(0x6000, Bytes(kSectorSize, 0x00));
    ASSERT_TRUE(FlashEraseSector(0x6000));
    const Bytes file = ReadFile(bench.FlashPath());
    // The file holds exactly one flash image, no more and no less, and the changes can be found at
    // their flash offsets.
    ASSERT_EQ(file.size(), kFlashSize);
    EXPECT_EQ(Bytes(file.begin() + 0x1234, file.begin() + 0x1234 + 20), data);
    EXPECT_EQ(Bytes(file.begin() + 0x6000, file.begin() + 0x7000), Bytes(kSectorSize, 0xFF));

    // Reopening reads the adapter back from the file, so the data returned comes from what was
    // stored.
    bench.Reopen();
    Bytes back(20);
    ASSERT_TRUE(FlashRead(0x1234, back.data(), 20));
    EXPECT_EQ(back, data);
}

TEST(FlashFile, AFileOfTheWrongSizeIsRefusedAndKept)
{
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1000}, std::size_t{kFlashSize - 1}, std::size_t{kFlashSize + 1}}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const Bytes content(size, 0x3C);
        sim::SimConfig config;
        config.flashPath = dir.Write("adapter0.flash", content);
        StandaloneDriver standalone(config);
        std::int32_t handle = -1;
        EXPECT_NE(standalone.Take(0, handle), 0);
        EXPECT_EQ(handle, -1);
        const std::string& error = standalone.driver.LastError();
        EXPECT_NE(error.find(config.flashPath), std::string::npos) << error;
        EXPECT_NE(error.find("131072 bytes"), std::string::npos) << error;
        EXPECT_EQ(ReadFile(config.flashPath), content);
    }
}

// A factory-fresh flash made with the image builder, which the simulator must not use.
Bytes FactoryFlash()
{
    // The loader image goes at 0 and the firmware at 0x8000, and the rest stays 0xFF, as erased
    // flash does.
    Bytes flash(kFlashSize, 0xFF);
    const Bytes loader = BuildFlashImageBytes(
        {.version = "2.0", .built = "2025-06-02 09:30", .loader = true, .bodyLength = 6000, .seed = 7});
    const Bytes firmware =
        BuildFlashImageBytes({.version = "1.0", .built = "2025-06-02 09:41", .bodyLength = 12000, .seed = 11});
    std::copy(loader.begin(), loader.end(), flash.begin());
    std::copy(firmware.begin(), firmware.end(), flash.begin() + 0x8000);
    return flash;
}

TEST(FlashFile, AMissingFileStartsAFactoryFreshAdapter)
{
    TempDir dir;
    sim::SimConfig config;
    // The folder "sub" does not exist yet, so creating the file must create its parent folder as
    // well.
    config.flashPath = dir.File("sub/adapter0.flash");
    StandaloneDriver standalone(config);
    std::int32_t handle = -1;
    ASSERT_EQ(standalone.Take(0, handle), 0) << standalone.driver.LastError();
    const Bytes flash = standalone.driver.Adapter()->Flash();
    EXPECT_EQ(ReadFile(config.flashPath), flash);
    EXPECT_EQ(flash, FactoryFlash());

    struct Expect {
        std::uint32_t offset;
        bool loader;
        const char* version;
    };
    for (const Expect& e : {Expect{0, true, "2.0"}, Expect{0x8000, false, "1.0"}}) {
        SCOPED_TRACE(e.offset);
        const std::uint8_t* image = flash.data() + e.offset;
        ASSERT_TRUE(IsImageHeaderValid(image));
        // The body length sits little-endian in header bytes 4 and 5, and the tags start at byte
        // 6. For a body of n bytes, the checksum sits at 6+n and 7+n, high byte first.
        const std::uint32_t body = image[4] | image[5] << 8;
        ImageTags tags{};
        ASSERT_TRUE(ParseImageTags(image + 6, body, tags));
        EXPECT_EQ(tags.isLoader, e.loader);
        EXPECT_STREQ(tags.version, e.version);
        const std::uint16_t sum = ImageChecksum(image, 6 + body);
        EXPECT_EQ(image[6 + body], sum >> 8);
        EXPECT_EQ(image[7 + body], sum & 0xFF);
    }
    // The whole upper half, from 0x10000 to the end, must be left erased.
    EXPECT_EQ(Bytes(flash.begin() + 0x10000, flash.end()), Bytes(0x10000, 0xFF));
}

TEST(FlashFile, ATakenTemporaryNameIsNeitherFollowedNorTruncatedNorRemoved)
{
    for (const bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "a symbolic link to another file" : "a file left behind");
        TempDir dir;
        const std::string flashPath = dir.File("adapter0.flash");
        // The name is built as flashPath + ".new." + pid. StandaloneDriver runs in this process,
        // so this is the temporary name it would use.
        const std::string temp = flashPath + ".new." + std::to_string(getpid());
        const Bytes kept{'k', 'e', 'e', 'p'};
        if (planted) {
            ASSERT_EQ(symlink(dir.Write("victim", kept).c_str(), temp.c_str()), 0);
        } else {
            dir.Write(std::filesystem::path(temp).filename(), kept);
        }

        sim::SimConfig config;
        config.flashPath = flashPath;
        StandaloneDriver standalone(config);
        std::int32_t handle = -1;
        EXPECT_NE(standalone.Take(0, handle), 0);
        EXPECT_EQ(handle, -1);
        EXPECT_NE(standalone.driver.LastError().find(temp), std::string::npos) << standalone.driver.LastError();
        EXPECT_EQ(ReadFile(temp), kept);
        EXPECT_EQ(std::filesystem::is_symlink(std::filesystem::symlink_status(temp)), planted);
        // Because the temporary file could not be used, the flash file is never created.
        EXPECT_FALSE(std::filesystem::exists(flashPath));
    }
}

// What a second SimDriver on the same flash file gets from AdapterGetHandle: 0 with a handle,
// or its failure code with the handle left at -1.
std::int32_t TryToTakeTheAdapter(const std::string& path, std::int32_t& handle)
{
    sim::SimConfig config;
    config.flashPath = path;
    StandaloneDriver standalone(config);
    return standalone.Take(0, handle);
}

// Runs TryToTakeTheAdapter in a child process; true when the child saw what was expected.
bool ChildSees(const std::string& path, bool expectBusy)
{
    // A forked child holds its own descriptors, so its attempt tests the lock from another process
    // rather than from this one.
    const pid_t pid = fork();
    if (pid == 0) {
        std::int32_t handle = -1;
        const std::int32_t result = TryToTakeTheAdapter(path, handle);
        const bool ok = expectBusy ? (result == kDriverResultBusy && handle == -1) : (result == 0 && handle != -1);
        // _exit ends the child without running the copied process's exit handlers or test
        // teardown. The exit status alone carries the result.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Failing to fork or to wait counts as the child not seeing what was expected.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AdapterLock, OneHolderAtATimeUntilItCloses)
{
    SimBench bench;
    std::int32_t handle = 0;
    // Even inside the same process; and that failed attempt closing its descriptor must not
    // drop the holder's lock.
    EXPECT_EQ(TryToTakeTheAdapter(bench.FlashPath(), handle), kDriverResultBusy);
    EXPECT_EQ(handle, -1);
    EXPECT_TRUE(ChildSees(bench.FlashPath(), true));

    // Closing releases the lock, so the child can take the adapter. Open takes the lock again, and
    // the next child must find the adapter busy.
    bench.Close();
    EXPECT_TRUE(ChildSees(bench.FlashPath(), false));
    ASSERT_TRUE(bench.Open());
    EXPECT_TRUE(ChildSees(bench.FlashPath(), true));
}

} // namespace
