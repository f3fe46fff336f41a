// Flash chip commands: the register writes of one bus cycle, the command sequences, the
// identification check and the sector erase with its wait and re-reads, on the virtual clock.
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "device/raw_request.h"
#include "tests/device/device_test_util.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

namespace {

// Both unlock cycles precede every command cycle, and the expected cycle lists in this file are
// built from them.
const std::vector<Cycle> kUnlock{{0x5555, 0xAA}, {0x2AAA, 0x55}};

// Expected cycles of one command: the two unlock cycles, then the command cycle. For example,
// Command(0x5555, 0x90) gives three cycles ending with {0x5555, 0x90}.
std::vector<Cycle> Command(std::uint32_t address, std::uint8_t data)
{
    auto cycles = kUnlock;
    cycles.push_back({address, data});
    return cycles;
}

// a is taken by value, so the caller's vector stays as it was and the concatenation is returned.
std::vector<Cycle> Join(std::vector<Cycle> a, const std::vector<Cycle>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Starting config for the parameterised cases, which then set the erase time or the chip IDs on it
// before building their bench.
sim::SimConfig Traced()
{
    sim::SimConfig config;
    config.trace = true;
    return config;
}

TEST(BusWrite, IsSixRegisterWritesInOrder)
{
    SimBench bench;
    // One bus cycle: address and data go to register 0x604 first, four writes to 0x608 follow, and
    // 0x604 is set to 0xE0000000 at the end.
    FlashBusWrite(0x1F000, 0x30);
    const auto trace = bench.Adapter().Trace();
    EXPECT_EQ(RegisterWrites(trace), (std::vector<Reg>{{0x604, 0xA1F00030},
                                                       {0x608, 0x0E000000},
                                                       {0x608, 0x0C000000},
                                                       {0x608, 0x0E000000},
                                                       {0x608, 0x0F000000},
                                                       {0x604, 0xE0000000}}));
    ASSERT_FALSE(trace.empty());
    // Each trace entry keeps the 32-byte record handed over. The register number 0x604 is
    // little-endian in bytes 0-1, the value 0xA1F00030 is little-endian in bytes 8-11, and every
    // other byte is zero.
    EXPECT_EQ(trace[0].recordSize, 32u);
    Bytes record(32, 0);
    record[0] = 0x04;
    record[1] = 0x06;
    record[8] = 0x30;
    record[9] = 0x00;
    record[10] = 0xF0;
    record[11] = 0xA1;
    EXPECT_EQ(trace[0].record, record);
    // The six register writes still count as a single bus cycle in the adapter's cycle log.
    EXPECT_EQ(Cycles(bench.Adapter().BusCycles()), (std::vector<Cycle>{{0x1F000, 0x30}}));
}

TEST(BusWrite, CycleValueCarriesAddressAndData)
{
    SimBench bench;
    struct Row {
        std::uint32_t address;
        std::uint8_t data;
        std::uint32_t value;
    };
    // The value is 0xA0000000 | address << 8 | data. For example, 0x1FFFF << 8 is 0x1FFFF00, which
    // gives 0xA1FFFF00 | 0xFF = 0xA1FFFFFF, so a 17-bit address reaches bit 24.
    for (const Row& r : {Row{0x5555, 0xAA, 0xA05555AA}, Row{0x2AAA, 0x55, 0xA02AAA55}, Row{0, 0, 0xA0000000},
                         Row{0x1FFFF, 0xFF, 0xA1FFFFFF}, Row{0x10000, 0x30, 0xA1000030}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << r.address);
        // All rows share one bench, so the trace is cleared to leave only this row's six writes.
        bench.Adapter().ClearTrace();
        FlashBusWrite(r.address, r.data);
        const auto writes = RegisterWrites(bench.Adapter().Trace());
        ASSERT_EQ(writes.size(), 6u);
        EXPECT_EQ(writes[0], (Reg{0x604, r.value}));
    }
}

TEST(Command, IsTheTwoUnlockCyclesThenTheCommand)
{
    SimBench bench;
    FlashCommand(0x5555, 0xF0);
    const auto writes = RegisterWrites(bench.Adapter().Trace());
    // Three cycles of six writes each. Writes 0, 6 and 12 are the first write of each cycle and
    // carry its address and data.
    ASSERT_EQ(writes.size(), 18u);
    EXPECT_EQ(writes[0], (Reg{0x604, 0xA05555AA}));
    EXPECT_EQ(writes[6], (Reg{0x604, 0xA02AAA55}));
    EXPECT_EQ(writes[12], (Reg{0x604, 0xA05555F0}));
    EXPECT_EQ(Cycles(bench.Adapter().BusCycles()), Command(0x5555, 0xF0));
}

TEST(EraseSector, SendsTheEraseCyclesWaits20msAndChecksTheFirstByte)
{
    SimBench bench;
    // Zeros cover the erased sector and the one before it. So 0xFF can only come from the erase,
    // and the neighbour shows whether it was spared.
    bench.Put(0x1E000, Bytes(0x2000, 0x00));
    const std::uint64_t start = bench.Clock().NowMicros();

    EXPECT_TRUE(FlashEraseSector(0x1F000));

    const auto trace = bench.Adapter().Trace();
    // The erase setup (0x80 at 0x5555) comes first, then the sector command (0x30 at the sector
    // offset), each behind its own unlock cycles.
    EXPECT_EQ(Cycles(bench.Adapter().BusCycles()), Join(Command(0x5555, 0x80), Command(0x1F000, 0x30)));
    EXPECT_EQ(trace.size(), kFlashEraseSectorCalls);
    const auto writes = RegisterWrites(trace);
    // Six cycles make 36 writes. One extra write to 0x608 comes first, which moves the sixth
    // cycle's first write to index 1 + 5 * 6 = 31.
    ASSERT_EQ(writes.size(), 37u);
    EXPECT_EQ(writes.front(), (Reg{0x608, 0x0E000000}));
    EXPECT_EQ(writes[31], (Reg{0x604, 0xA1F00030}));
    // When the simulated chip is already done, the whole check is one 1-byte read of the sector's
    // first byte at device address 0x83F000, made after the wait.
    EXPECT_EQ(Requests(trace), (std::vector<Req>{{5, 0x83F000, 1, 24}}));
    EXPECT_EQ(trace.back().kind, sim::CallKind::UsbRequest);
    EXPECT_EQ(bench.Clock().NowMicros() - start, 20000u);
    EXPECT_EQ(bench.FlashAt(0x1F000, 0x1000), Bytes(0x1000, 0xFF));
    EXPECT_EQ(bench.FlashAt(0x1E000, 0x1000), Bytes(0x1000, 0x00));
}

TEST(EraseSector, MisalignedOffsetIsRefusedBeforeAnyBusCycle)
{
    SimBench bench;
    bench.Put(0, Bytes(0x3000, 0x00));
    // Each offset is off a 0x1000 boundary, including half a sector (0x1F800) and one byte short
    // of a boundary (0x0FFF).
    for (std::uint32_t offset : {0x1001u, 0x0FFFu, 0x1F800u, 0x1u}) {
        SCOPED_TRACE(offset);
        EXPECT_FALSE(FlashEraseSector(offset));
    }
    // Refusal comes before any adapter call, any flash change and any advance of the virtual
    // clock.
    EXPECT_TRUE(bench.Adapter().Trace().empty());
    EXPECT_EQ(bench.FlashAt(0, 0x3000), Bytes(0x3000, 0x00));
    EXPECT_EQ(bench.Clock().NowMicros(), 0u);
}

TEST(EraseSector, AnOffsetPastTheFlashEndErasesNothing)
{
    SimBench bench;
    const Bytes loader = Pattern(kSectorSize, 1);
    bench.Put(0, loader);
    const RunningFlag running{1};
    // The failures print, so stdout is captured and dropped to keep the test output quiet.
    testing::internal::CaptureStdout();
    // 0x20000 is one past the last offset 0x1FFFF, so no sector starts there.
    EXPECT_FALSE(FlashEraseSector(0x20000));
    EXPECT_FALSE(FlashEraseRange(0x1F000, 2 * kSectorSize, &running)); // the last sector, then past the end
    testing::internal::GetCapturedStdout();
    Bytes now(kSectorSize);
    // Sector 0 holds a pattern and must read back unchanged after both refused erases.
    ASSERT_TRUE(FlashRead(0, now.data(), kSectorSize));
    EXPECT_EQ(now, loader);
}

// eraseMicros is how long the simulated chip needs. reads is how many first-byte reads the erase
// makes, and elapsedMicros is the virtual time at which it ends.
struct EraseTimeCase {
    const char* name;
    std::uint32_t eraseMicros;
    bool passes;
    std::size_t reads;
    std::uint64_t elapsedMicros;
};

class EraseTime : public testing::TestWithParam<EraseTimeCase> {};

// The chip's erase time against the fixed 20 ms wait and up to ten 1 ms re-reads.
TEST_P(EraseTime, DecidesTheResultAndTheNumberOfReads)
{
    const EraseTimeCase& c = GetParam();
    auto config = Traced();
    config.eraseMicros = c.eraseMicros;
    SimBench bench(config);
    // The sector starts at zero, so a read sees 0xFF only once the simulated erase time has
    // passed.
    bench.Put(0x5000, Bytes(0x1000, 0x00));

    EXPECT_EQ(FlashEraseSector(0x5000), c.passes);

    // Every read is the same 1-byte read of offset 0x5000, at device address 0x80D000.
    EXPECT_EQ(Requests(bench.Adapter().Trace()), std::vector<Req>(c.reads, Req{5, 0x80D000, 1, 24}));
    EXPECT_EQ(bench.Clock().NowMicros(), c.elapsedMicros);
}

// With 21 ms, the read at 20 ms fails and the re-read at 21 ms passes, so there are two reads.
// With 30 ms, the tenth re-read passes, eleven reads in all. With 31 ms, all eleven reads fail and
// the clock stays at 30 ms, so no wait follows the last read.
INSTANTIATE_TEST_SUITE_P(Chips, EraseTime,
                         testing::Values(EraseTimeCase{"Typical18msPassesAtOnce", 18000, true, 1, 20000},
                                         EraseTimeCase{"Exactly20msPassesAtOnce", 20000, true, 1, 20000},
                                         EraseTimeCase{"Slow21msPassesOnTheFirstReread", 21000, true, 2, 21000},
                                         EraseTimeCase{"Slow25msPassesAfterRereads", 25000, true, 6, 25000},
                                         EraseTimeCase{"Slow30msPassesOnTheLastReread", 30000, true, 11, 30000},
                                         EraseTimeCase{"Slow31msFails", 31000, false, 11, 30000},
                                         EraseTimeCase{"Broken40msFails", 40000, false, 11, 30000}),
                         CaseName<EraseTimeCase>);

// manufacturer and device are the bytes the simulated chip answers with in identification mode.
// passes says whether FlashCheckId accepts them.
struct IdCase {
    const char* name;
    std::uint8_t manufacturer;
    std::uint8_t device;
    bool passes;
};

class CheckId : public testing::TestWithParam<IdCase> {};

TEST_P(CheckId, ReadsBothBytesInIdentificationModeAndAlwaysLeavesIt)
{
    const IdCase& c = GetParam();
    auto config = Traced();
    config.manufacturerId = c.manufacturer;
    config.deviceId = c.device;
    SimBench bench(config);
    bench.Put(0, {0x12, 0x34});

    EXPECT_EQ(FlashCheckId(), c.passes);

    const auto trace = bench.Adapter().Trace();
    // The 37 register writes (six cycles plus the leading 0x608 write) and the two ID reads make
    // 39 calls. The reads land at entries 19 and 20, after the leading write and the three entry
    // cycles.
    ASSERT_EQ(trace.size(), 39u);
    EXPECT_EQ(trace.size(), kFlashReadIdCalls);
    EXPECT_EQ(RegisterWrites(trace).size(), 37u);
    EXPECT_EQ(RegisterWrites(trace).front(), (Reg{0x608, 0x0E000000}));
    // The reads fall between entering and leaving identification mode.
    EXPECT_EQ(Requests({trace[19], trace[20]}), (std::vector<Req>{{5, 0x808000, 1, 24}, {5, 0x808001, 1, 24}}));
    // Identification mode is entered with 0x90 and left with 0xF0, both at 0x5555.
    EXPECT_EQ(Cycles(bench.Adapter().BusCycles()), Join(Command(0x5555, 0x90), Command(0x5555, 0xF0)));
    EXPECT_EQ(bench.Clock().NowMicros(), 2000u);
    // Ordinary reads return the array contents again, not the ID bytes, once the exit command has
    // been sent.
    EXPECT_EQ(FlashReadByte(0), 0x12);
    EXPECT_EQ(FlashReadByte(1), 0x34);

    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    // FlashReadId hands back the raw bytes whatever the check decided, so swapped or unknown IDs
    // come out as configured.
    FlashReadId(manufacturer, device);
    EXPECT_EQ(manufacturer, c.manufacturer);
    EXPECT_EQ(device, c.device);
}

// Only 0xBF followed by 0xD5 passes. The same two bytes in the other order fail, and so does 0xFF
// for both.
INSTANTIATE_TEST_SUITE_P(Chips, CheckId,
                         testing::Values(IdCase{"Supported", 0xBF, 0xD5, true},
                                         IdCase{"OtherDevice", 0xBF, 0xB5, false},
                                         IdCase{"BytesSwapped", 0xD5, 0xBF, false},
                                         IdCase{"NoChip", 0xFF, 0xFF, false}),
                         CaseName<IdCase>);

TEST(CheckId, FailsWhenTheReadIsRefused)
{
    SimBench bench;
    // Calls are counted from 1, so call 20 is trace entry 19, the first of the two ID reads.
    bench.Adapter().ArmRefusal(20); // the read of the manufacturer byte
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FlashCheckId());
    // The refused read must print an error line.
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(FlashReadByte(0), 0xFF); // identification mode was left all the same
}

} // namespace
