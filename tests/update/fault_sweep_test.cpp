// Updates under the simulator's harder faults, swept over every point where each can strike: a
// program cycle that lies, a stuck bit in the target slot, a read that returns one wrong byte
// once, and a second power cut in the update that follows a first. At every point two things
// must hold: the scan finds a valid image (the old one, the whole new one, or the one at 0x8000
// beneath them), and the update claims success only when the new image is current.
//
// VELFLASH_SWEEP=quick (the sanitizer builds) thins the points; the calls around the commit
// are always tried.
#include "tests/update/sweep.h"

namespace {

using Current = Sweep::Current;

const char* CurrentName(Current c)
{
    switch (c) {
    case Current::Old:
        return "old";
    case Current::New:
        return "new";
    case Current::Low:
        return "0x8000";
    case Current::Broken:
        return "none";
    }
    return "?";
}

// The two properties, for an update that ended with `result`.
std::string Verdict(Sweep& sweep, bool result, Current& current)
{
    std::string fault;
    current = sweep.Inspect(fault, true);
    if (result && current != Current::New)
        fault += std::string(" success while the scan takes the ") + CurrentName(current) + " image;";
    return fault;
}

// The two properties, and that a failed update leaves the old image current.
std::string VerdictKeepingTheOldOnFailure(Sweep& sweep, bool result)
{
    Current current;
    std::string fault = Verdict(sweep, result, current);
    if (!result && current != Current::Old)
        fault += std::string(" failure leaves the ") + CurrentName(current) + " image current;";
    return fault;
}

std::uint64_t BytesProgrammed(const Plan& plan)
{
    std::uint64_t bytes = 0;
    for (const TracedWrite& write : FlashWrites(plan.trace))
        bytes += write.length;
    return bytes;
}

// The read requests of the plan, in order: their call numbers.
std::vector<std::uint64_t> ReadCalls(const Plan& plan)
{
    std::vector<std::uint64_t> calls;
    for (const auto& entry : plan.trace)
        if (entry.kind == sim::CallKind::UsbRequest && entry.code == kRequestRead)
            calls.push_back(entry.index);
    return calls;
}

// 1..count, or every fifth in quick mode; the last `tail` always.
std::vector<std::uint64_t> Points(std::uint64_t count, std::uint64_t tail)
{
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 1; n <= count; ++n)
        if (FullSweep() || n % 5 == 0 || n + tail > count)
            points.push_back(n);
    return points;
}

TEST(UpdateLyingProgram, EveryByteProgrammedLeftUnchangedOrHalfProgrammed)
{
    for (auto make : {FromLow, FromMiddle, FromHigh}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        const std::uint64_t programs = BytesProgrammed(plan);
        ASSERT_EQ(programs, sweep.NewImage().size());
        SweepRun run(sweep, "lying programs");
        std::size_t harmless = 0;
        for (const std::uint64_t n : Points(programs, 3)) {
            for (const std::uint8_t mask : {0x00, 0xF0}) {
                std::ostringstream point;
                point << "byte " << n << " of " << programs << " programs bits " << std::hex << int(mask);
                harmless += run.Point(
                    point.str(), n, [&](RecordingUpdate&) { sweep.Bench().Adapter().ArmLyingProgram(n, mask); },
                    [&](RecordingUpdate&, bool result) { return VerdictKeepingTheOldOnFailure(sweep, result); });
            }
        }
        EXPECT_TRUE(run.Finish(std::to_string(harmless) + " of them changed nothing the image needed"));
    }
}

TEST(UpdateStuckBit, EveryByteOfTheTargetSlotStuckAtZeroAndAtOne)
{
    for (auto make : {FromLow, FromMiddle, FromHigh}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        sweep.MakePlan();
        const auto size = static_cast<std::uint32_t>(sweep.NewImage().size());
        auto& config = sweep.Bench().Driver().Config();
        SweepRun run(sweep, "stuck bits");
        std::size_t succeeded = 0;
        for (std::uint32_t at = 0; at < size; at += FullSweep() ? 1 : 7) {
            for (const bool value : {false, true}) {
                const std::uint32_t offset = sweep.T().newSlot + at;
                const auto bit = static_cast<std::uint8_t>(at % 8);
                // The adapter is built with the stuck bit, and keeps it when power comes back.
                config.stuck = true;
                config.stuckOffset = offset;
                config.stuckBit = bit;
                config.stuckValue = value;
                std::ostringstream point;
                point << "bit " << int(bit) << " of 0x" << std::hex << offset << " stuck at " << value;
                succeeded += run.Point(
                    point.str(), at, [](RecordingUpdate&) {},
                    [&](RecordingUpdate&, bool result) { return VerdictKeepingTheOldOnFailure(sweep, result); },
                    SweepRun::Then::Nothing);
            }
        }
        config.stuck = false;
        sweep.Reset(0);
        EXPECT_TRUE(run.Finish(std::to_string(succeeded) + " of them matched the image's own bit"));
    }
}

TEST(UpdateReadError, EveryReadRequestReturnsOneWrongByteOnce)
{
    for (auto make : {FromLow, FromMiddle, FromHigh}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        const auto reads = ReadCalls(plan);
        SweepRun run(sweep, "transient read errors");
        std::size_t succeeded = 0, toLow = 0;
        for (const std::uint64_t r : Points(reads.size(), 8)) {
            std::ostringstream point;
            point << "read " << r << " (call " << reads[r - 1] << ", " << plan.PhaseOf(reads[r - 1]) << ")";
            succeeded += run.Point(
                point.str(), r, [&](RecordingUpdate&) { sweep.Bench().Adapter().ArmReadError(r, 0xFF); },
                [&](RecordingUpdate&, bool result) {
                    Current current;
                    std::string fault = Verdict(sweep, result, current);
                    toLow += current == Current::Low;
                    return fault;
                });
        }
        EXPECT_TRUE(run.Finish(std::to_string(succeeded) + " of them still succeed, " + std::to_string(toLow)
                               + " leave the image at 0x8000 current"));
    }
}

TEST(UpdateSecondPowerCut, ACutInTheUpdateThatFollowsACut)
{
    for (auto make : {FromLow, FromMiddle}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        std::vector<std::uint64_t> firsts;
        const std::uint64_t spread = FullSweep() ? 40 : 8;
        for (std::uint64_t i = 0; i < spread; ++i)
            firsts.push_back(1 + i * (plan.calls - 1) / (spread - 1));
        for (std::uint64_t k = plan.commitCall - 2; k <= plan.commitCall + 2; ++k)
            firsts.push_back(k);
        const std::uint64_t step = FullSweep() ? 5 : 40;
        SweepRun run(sweep, "second power cuts");
        std::size_t newer = 0;
        for (const std::uint64_t first : firsts) {
            bool cut = true;
            for (std::uint64_t second = 1; cut; second += step) {
                std::ostringstream point;
                point << "cut during call " << first << " (" << plan.PhaseOf(first) << "), then call " << second;
                // The first update loses power; the update that runs when it comes back is the swept one.
                const auto arm = [&](RecordingUpdate&) {
                    sweep.Bench().Adapter().ArmPowerCut(first, sim::CutMoment::During);
                    RecordingUpdate interrupted;
                    sweep.Update(interrupted);
                    sweep.Bench().Reopen();
                    sweep.Bench().Adapter().ArmPowerCut(second, sim::CutMoment::During);
                };
                run.Point(point.str(), first * 131 + second, arm, [&](RecordingUpdate&, bool result) {
                    cut = sweep.Bench().Adapter().PowerFailed(); // false: the update ended before its cut
                    Current current;
                    std::string fault = Verdict(sweep, result, current);
                    newer += current == Current::New;
                    return fault;
                });
            }
        }
        EXPECT_TRUE(run.Finish(std::to_string(newer) + " of them leave the new image current"));
    }
}

// Where the sequence cannot keep its word: a program cycle that leaves a byte unchanged, and a
// transient read error in the read-back that returns exactly the byte that should be there. The
// read-back compares equal, the commit completes the header, and the update reports success;
// the image in the new slot is not the new image (here its magic is broken), so the scan takes
// the old one. The sequence reads each byte once, so no mend that keeps its calls can see it.
TEST(FaultLimits, AReadErrorThatHidesALyingProgramGivesSuccessWithTheOldImageCurrent)
{
    Sweep sweep(FromLow(300));
    const Plan plan = sweep.MakePlan();
    // The first byte programmed is the image's byte 1; the read-back's first request starts there.
    std::uint64_t readBack = 0;
    const auto reads = ReadCalls(plan);
    for (std::size_t r = 0; r < reads.size() && !readBack; ++r)
        if (plan.PhaseOf(reads[r]) == "Verifying new image from flash")
            readBack = r + 1;
    ASSERT_NE(readBack, 0u);
    const std::uint8_t wanted = sweep.NewImage()[1];
    sweep.Reset(1);
    sweep.Bench().Adapter().ArmLyingProgram(1, 0x00);
    sweep.Bench().Adapter().ArmReadError(readBack, static_cast<std::uint8_t>(0xFF ^ wanted));
    RecordingUpdate update;
    bool result = false;
    {
        QuietStdout quiet;
        result = sweep.Update(update);
    }
    std::string fault;
    const Current current = sweep.Inspect(fault, true);
    EXPECT_TRUE(result) << "the update reports success";
    EXPECT_EQ(current, Current::Old) << fault;
    EXPECT_EQ(sweep.Bench().FlashAt(sweep.T().newSlot, 2), (std::vector<std::uint8_t>{sweep.NewImage()[0], 0xFF}));
}

// A wrong byte in the header of the current image at 0x18000 hides it from the scan, which takes
// the image at 0x8000 and sends the new one to 0x10000, beneath 0x18000. After the commit the scan
// is asked again, finds the image at 0x18000 still first, and the update says it failed.
TEST(FaultLimits, AReadErrorThatHidesTheCurrentImageFromTheScanEndsInAFailure)
{
    Sweep sweep(FromHigh(300));
    const Plan plan = sweep.MakePlan();
    sweep.Reset(1);
    const auto reads = ReadCalls(plan);
    std::uint64_t header = 0;
    for (std::size_t r = 0; r < reads.size() && !header; ++r)
        if (plan.PhaseOf(reads[r]) == "Reading current image from flash")
            header = r + 1;
    ASSERT_NE(header, 0u);
    sweep.Bench().Adapter().ArmReadError(header, 0xFF);
    RecordingUpdate update;
    bool result = true;
    {
        QuietStdout quiet;
        result = sweep.Update(update);
    }
    EXPECT_FALSE(result);
    ASSERT_FALSE(update.lines.empty());
    EXPECT_EQ(update.lines.back(), Error("Error: another image in flash still comes before the new one"));
    EXPECT_TRUE(update.outcome.committed);
    std::string fault;
    EXPECT_EQ(sweep.Inspect(fault, true), Current::Old) << fault;
    EXPECT_TRUE(Holds(sweep.Bench().Flash(), kSlotMiddle, sweep.NewImage())) << "the new image stands beneath";
}

} // namespace
