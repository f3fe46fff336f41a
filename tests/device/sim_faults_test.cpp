// The simulator's harder faults, driven the way the host drives the adapter: a program cycle
// that lies, a stuck bit, a read that returns one wrong byte once, and a second power cut in
// the run after a first.
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "driver/sim_driver.h"
#include "tests/device/device_test_util.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

namespace {

TEST(LyingProgram, TheNthByteKeepsTheBitsOutsideTheMaskOnceAndTheWriteSucceeds)
{
    struct Row {
        const char* name;
        std::uint8_t mask;
        std::uint8_t third; // what the third byte holds after writing 0x00
    };
    for (const Row& row : {Row{"unchanged", 0x00, 0xFF}, Row{"some bits", 0x0F, 0xF0}}) {
        SCOPED_TRACE(row.name);
        SimBench bench;
        bench.Adapter().ArmLyingProgram(3, row.mask);
        const Bytes zeros(8, 0x00);
        ASSERT_TRUE(FlashWrite(0x2000, zeros.data(), 8));
        ASSERT_TRUE(FlashWrite(0x2008, zeros.data(), 8));
        Bytes expected(16, 0x00);
        expected[2] = row.third;
        EXPECT_EQ(bench.FlashAt(0x2000, 16), expected);
    }
}

TEST(StuckBit, ReadsAsItsValueWhateverIsWrittenOrErased)
{
    for (const bool value : {false, true}) {
        SCOPED_TRACE(value ? "stuck at 1" : "stuck at 0");
        SimBench bench;
        bench.Adapter().SetStuckBit(0x3005, 2, value);
        const std::uint8_t stuck = value ? 0x04 : 0x00;
        EXPECT_EQ(FlashReadByte(0x3005), value ? 0xFF : 0xFB) << "as erased";
        const Bytes zeros(8, 0x00);
        ASSERT_TRUE(FlashWrite(0x3000, zeros.data(), 8));
        EXPECT_EQ(FlashReadByte(0x3005), stuck);
        EXPECT_EQ(FlashReadByte(0x3004), 0x00) << "its neighbours are not touched";
        ASSERT_TRUE(FlashEraseSector(0x3000));
        bench.Clock().Advance(20000);
        EXPECT_EQ(FlashReadByte(0x3005), value ? 0xFF : 0xFB);
        bench.Reopen();
        EXPECT_EQ(bench.FlashAt(0x3005, 1)[0], value ? 0xFF : 0xFB);
    }
}

TEST(ReadError, TheNthReadReturnsItsFirstByteWrongOnce)
{
    SimBench bench;
    bench.Put(0x4000, {0x11, 0x22, 0x33, 0x44});
    bench.Adapter().ArmReadError(2, 0x81);
    Bytes first(4), second(4), third(4);
    ASSERT_TRUE(FlashRead(0x4000, first.data(), 4));
    ASSERT_TRUE(FlashRead(0x4000, second.data(), 4));
    ASSERT_TRUE(FlashRead(0x4000, third.data(), 4));
    EXPECT_EQ(first, (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(second, (Bytes{0x90, 0x22, 0x33, 0x44}));
    EXPECT_EQ(third, first);
    EXPECT_EQ(bench.FlashAt(0x4000, 4), first) << "the flash itself is right";
}

// The run after a cut loses its power at its own call; the run after that keeps it.
TEST(SecondPowerCut, TheRunAfterACutIsCutAgainAndTheThirdKeepsItsPower)
{
    sim::SimConfig config;
    config.powerCutCall = 3;
    config.powerCutAgainCall = 5;
    SimBench bench(config);
    const auto callsUntilCut = [&] {
        for (int call = 1; call <= 10; ++call) {
            Bytes byte(1);
            // Only whether the power failed during the read counts here.
            [[maybe_unused]] const bool read = FlashRead(0x100, byte.data(), 1);
            if (bench.Adapter().PowerFailed())
                return call;
        }
        return 0;
    };
    EXPECT_EQ(callsUntilCut(), 3);
    bench.Close();
    ASSERT_TRUE(bench.Open());
    EXPECT_EQ(callsUntilCut(), 5);
    bench.Close();
    ASSERT_TRUE(bench.Open());
    EXPECT_EQ(callsUntilCut(), 0);
}

} // namespace
