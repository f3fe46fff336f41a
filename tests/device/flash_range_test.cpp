// Range transfers: piece sizes, progress reports, the stop flag between pieces, and failures.
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "tests/device/device_test_util.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

// Selects which range operation a case runs; OpName gives the label used in scoped traces.
enum class Op { Write, Read, Erase };

const char* OpName(Op op)
{
    return op == Op::Write ? "write" : op == Op::Read ? "read" : "erase";
}

// Bytes moved by the requests made for each reported piece.
std::vector<std::uint32_t> ReportedPieces(const std::vector<sim::TraceEntry>& trace, const ProgressLog& log)
{
    // Walks the trace once with a single cursor. For each report it adds up the lengths of USB
    // requests whose call index is at most the call count stored with that report. Each request
    // thus lands in exactly one bucket, and requests after the last report land in none.
    std::vector<std::uint32_t> pieces;
    std::size_t next = 0;
    for (const std::uint64_t callsAtReport : log.callsAt) {
        std::uint32_t bytes = 0;
        for (; next < trace.size() && trace[next].index <= callsAtReport; ++next)
            if (trace[next].kind == sim::CallKind::UsbRequest)
                bytes += trace[next].length;
        pieces.push_back(bytes);
    }
    return pieces;
}

// Builds expected piece lists such as Repeat(163, 100, {84}): a hundred 163s followed by 84.
std::vector<std::uint32_t> Repeat(std::uint32_t value, std::size_t times, std::vector<std::uint32_t> tail = {})
{
    std::vector<std::uint32_t> out(times, value);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Expected percentages for one-byte pieces of a 50-byte range: 0, 2, 4 and so on up to last.
std::vector<std::int32_t> EvenUpTo(std::int32_t last)
{
    std::vector<std::int32_t> out;
    for (std::int32_t p = 0; p <= last; p += 2)
        out.push_back(p);
    return out;
}

// requests counts the USB requests of the whole range. pieces and reports are checked against the
// progress log.
struct PieceCase {
    const char* name;
    Op op;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint16_t steps;
    std::vector<std::uint32_t> pieces; // bytes of each reported piece
    std::vector<std::int32_t> reports; // all reports, when listed; else first 0 and last 99
    std::size_t requests;
};

class RangePieces : public testing::TestWithParam<PieceCase> {};

TEST_P(RangePieces, CutsTheRangeAndReportsTheShareDoneBeforeEachPiece)
{
    const PieceCase& c = GetParam();
    SimBench bench;
    // The log is given the adapter so each report also stores the call count, which ReportedPieces
    // uses to split the trace.
    ProgressLog log(&bench.Adapter());
    const RunningFlag running{1};
    const Bytes data = Pattern(c.length, 9);
    if (c.op == Op::Write) {
        ASSERT_TRUE(FlashWriteRange(c.offset, data.data(), c.length, c.steps, &running));
        EXPECT_EQ(bench.FlashAt(c.offset, c.length), data);
    } else {
        bench.Put(c.offset, data);
        // The 0xEE fill shows any byte the read failed to overwrite.
        Bytes buffer(c.length, 0xEE);
        ASSERT_TRUE(FlashReadRange(c.offset, buffer.data(), c.length, c.steps, &running));
        EXPECT_EQ(buffer, data);
    }
    const auto trace = bench.Adapter().Trace();
    EXPECT_EQ(Requests(trace).size(), c.requests);
    EXPECT_EQ(ReportedPieces(trace, log), c.pieces);
    // Each report is the share done before its piece, done * 100 / length. For 16384 bytes the
    // last piece starts at 16300, so the last report is 16300 * 100 / 16384 = 99.
    if (!c.reports.empty()) {
        EXPECT_EQ(log.percents, c.reports);
    } else if (c.steps != 0) {
        ASSERT_EQ(log.percents.size(), c.pieces.size());
        EXPECT_EQ(log.percents.front(), 0);
        EXPECT_EQ(log.percents.back(), 99);
        EXPECT_TRUE(std::is_sorted(log.percents.begin(), log.percents.end()));
    }
}

// The piece size is length / steps, so 16384 / 100 = 163 with an 84-byte remainder. Writes take up
// to 8 bytes per request and reads up to 32. A 163-byte read is therefore five requests of 32 and
// one of 3, and 84 bytes are three requests. 50 bytes over 100 steps give one-byte pieces, so each
// report rises by 2. 150 bytes also give one-byte pieces, 150 of them, since 150 / 100 rounds down
// to 1.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangePieces,
    testing::Values(
        // 163-byte pieces: 20 requests of 8 bytes and one of 3; the last piece of 84 bytes.
        PieceCase{"Write16384Steps100", Op::Write, 0x10000, 16384, 100, Repeat(163, 100, {84}), {}, 100 * 21 + 11},
        // The first piece has one byte in front of the page boundary and 162 behind it.
        PieceCase{
            "Write16384CrossingAPage", Op::Write, 0x7FFF, 16384, 100, Repeat(163, 100, {84}), {}, 100 * 21 + 11 + 1},
        PieceCase{"Read16384Steps100", Op::Read, 0x18000, 16384, 100, Repeat(163, 100, {84}), {}, 100 * 6 + 3},
        PieceCase{"Read10000Steps100", Op::Read, 0x8000, 10000, 100, Repeat(100, 100), {}, 100 * 4},
        PieceCase{"Write50Steps100", Op::Write, 0x100, 50, 100, Repeat(1, 50), EvenUpTo(98), 50},
        PieceCase{"Read150Steps100", Op::Read, 0x100, 150, 100, Repeat(1, 150), {}, 150},
        PieceCase{"Write1Steps0", Op::Write, 0x100, 1, 0, {}, {}, 1},
        PieceCase{"Read5Steps0", Op::Read, 0x100, 5, 0, {}, {}, 5}),
    CaseName<PieceCase>);

// sectors lists the offsets that must receive a sector erase command. reports are the expected
// percentages.
struct EraseCase {
    const char* name;
    std::uint32_t offset;
    std::uint32_t length;
    std::vector<std::uint32_t> sectors;
    std::vector<std::int32_t> reports;
};

class EraseRange : public testing::TestWithParam<EraseCase> {};

TEST_P(EraseRange, ErasesEveryTouchedSectorAndNothingElse)
{
    const EraseCase& c = GetParam();
    SimBench bench;
    // The whole flash is zeroed so that exactly the erased sectors read as all 0xFF afterwards.
    bench.Put(0, Bytes(kFlashSize, 0x00));
    ProgressLog log;
    const RunningFlag running{1};

    EXPECT_TRUE(FlashEraseRange(c.offset, c.length, &running));

    std::vector<std::uint32_t> erased;
    // Among these cycles only the sector command carries data 0x30, so its address names the
    // erased sector.
    for (const Cycle& cycle : Cycles(bench.Adapter().BusCycles()))
        if (cycle.data == 0x30)
            erased.push_back(cycle.address);
    EXPECT_EQ(erased, c.sectors);
    EXPECT_EQ(log.percents, c.reports);
    const auto flash = bench.Flash();
    // Every sector is checked, listed or not, so an erase outside the range also fails the test.
    for (std::uint32_t sector = 0; sector < kFlashSize; sector += kSectorSize) {
        const bool expected = std::find(c.sectors.begin(), c.sectors.end(), sector) != c.sectors.end();
        const auto first = flash.begin() + sector;
        EXPECT_EQ(std::all_of(first, first + kSectorSize, [](std::uint8_t b) { return b == 0xFF; }), expected)
            << "sector 0x" << std::hex << sector;
    }
}

// 16386 bytes are four sectors plus two bytes, so a fifth sector is erased whole. The reports are
// bytes done * 100 / 16386, for example 4096 * 100 / 16386 = 24. Two sectors give 0 and 4096 * 100
// / 8192 = 50.
INSTANTIATE_TEST_SUITE_P(Ranges, EraseRange,
                         testing::Values(EraseCase{"PartOfALastSectorErasesItWhole",
                                                   0x8000,
                                                   16386,
                                                   {0x8000, 0x9000, 0xA000, 0xB000, 0xC000},
                                                   {0, 24, 49, 74, 99}},
                                         EraseCase{"OneByte", 0x10000, 1, {0x10000}, {0}},
                                         EraseCase{"TwoSectors", 0x18000, 0x2000, {0x18000, 0x19000}, {0, 50}},
                                         EraseCase{"TheLastSector", 0x1F000, 0x1000, {0x1F000}, {0}}),
                         CaseName<EraseCase>);

TEST(EraseRangeMisaligned, FailsAtOnceWithoutErasingOrReporting)
{
    SimBench bench;
    ProgressLog log;
    const RunningFlag running{1};
    // 0x8800 is half a sector in, so the range is refused before any call or report.
    EXPECT_FALSE(FlashEraseRange(0x8800, 0x2000, &running));
    EXPECT_TRUE(bench.Adapter().Trace().empty());
    EXPECT_TRUE(log.percents.empty());
}

// The erase uses only the length of bytes and ignores steps. The final return is reached only for
// a value outside the enum.
bool RunOp(Op op, std::uint32_t offset, Bytes& bytes, std::uint16_t steps, const RunningFlag& running)
{
    const auto length = static_cast<std::uint32_t>(bytes.size());
    switch (op) {
    case Op::Write:
        return FlashWriteRange(offset, bytes.data(), length, steps, &running);
    case Op::Read:
        return FlashReadRange(offset, bytes.data(), length, steps, &running);
    case Op::Erase:
        return FlashEraseRange(offset, length, &running);
    }
    return false;
}

TEST(RangeWithNothingToDo, SucceedsWithoutTouchingTheFlash)
{
    // Each operation gets two ways of having nothing to do: a zero length with the flag set, or a
    // 0x1000-byte range with the flag already 0. The second case needs the flag checked before the
    // first piece.
    for (Op op : {Op::Write, Op::Read, Op::Erase}) {
        for (const bool stopped : {false, true}) {
            SCOPED_TRACE(testing::Message() << OpName(op) << (stopped ? " with the flag already 0" : " of length 0"));
            SimBench bench;
            bench.Put(0x8000, Bytes(0x1000, 0x00));
            ProgressLog log;
            const RunningFlag running{static_cast<std::uint8_t>(stopped ? 0 : 1)};
            Bytes bytes(stopped ? 0x1000 : 0, 0x11);
            EXPECT_TRUE(RunOp(op, 0x8000, bytes, 100, running));
            EXPECT_TRUE(bench.Adapter().Trace().empty());
            EXPECT_TRUE(log.percents.empty());
            EXPECT_EQ(bench.FlashAt(0x8000, 0x1000), Bytes(0x1000, 0x00));
        }
    }
}

// The first pass, with a progress log, records the requests. The second, with none, must issue the
// same list, so the order {true, false} matters.
TEST(RangeWithoutCallback, RunsTheSameRequests)
{
    for (Op op : {Op::Write, Op::Read, Op::Erase}) {
        SCOPED_TRACE(OpName(op));
        std::vector<Req> withSink;
        for (const bool sink : {true, false}) {
            SimBench bench;
            std::unique_ptr<ProgressLog> log;
            if (sink)
                log = std::make_unique<ProgressLog>();
            const RunningFlag running{1};
            Bytes bytes = Pattern(0x1800, 4);
            EXPECT_TRUE(RunOp(op, 0x10000, bytes, 100, running));
            const auto requests = Requests(bench.Adapter().Trace());
            if (sink) {
                withSink = requests;
            } else {
                EXPECT_EQ(requests, withSink);
            }
        }
    }
}

struct ThirdPieceCase {
    const char* name;
    Op op;
    std::uint32_t length;
    std::vector<std::int32_t> reports;
};

class FailureInThirdPiece : public testing::TestWithParam<ThirdPieceCase> {};

TEST_P(FailureInThirdPiece, EndsWithFalseAfterTwoReportsKeepingTheFirstTwoPieces)
{
    const ThirdPieceCase& c = GetParam();
    // Write and read pieces of 3 bytes take one request each. An erase fails when the strobe
    // that would start its third sector's erase is refused; a dry run finds that call.
    std::uint64_t refuseAt = 3;
    // The dry run uses its own bench. The erase issues the same calls on the real bench, so the
    // call number found there still applies.
    if (c.op == Op::Erase) {
        SimBench dry;
        const RunningFlag running{1};
        ASSERT_TRUE(FlashEraseRange(0x10000, c.length, &running));
        refuseAt = LatchCall(dry.Adapter().Trace(), 0x30, 3);
        ASSERT_NE(refuseAt, 0u);
    }
    SimBench bench;
    const std::uint32_t offset = 0x10000;
    const Bytes data = Pattern(c.length, 6);
    // A read needs the data in flash. An erase needs zeros so that erased sectors stand out as
    // 0xFF.
    if (c.op != Op::Write)
        bench.Put(offset, c.op == Op::Read ? data : Bytes(c.length, 0x00));
    bench.Adapter().ArmRefusal(refuseAt);
    ProgressLog log;
    const RunningFlag running{1};
    Bytes bytes = c.op == Op::Write ? data : Bytes(c.length, 0xEE);

    testing::internal::CaptureStdout();
    // The third piece fails, and only the two reports after the first two pieces are expected, so
    // no report follows a failed piece. 300 bytes give 3-byte pieces with reports 0 and 3 * 100 /
    // 300 = 1. Three sectors give 0 and 4096 * 100 / 12288 = 33.
    EXPECT_FALSE(RunOp(c.op, offset, bytes, 100, running));
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(log.percents, c.reports);
    // Two pieces survive: two sectors for an erase, or 2 * 3 bytes otherwise. Bytes past them keep
    // their starting value.
    const std::uint32_t kept = c.op == Op::Erase ? 2 * kSectorSize : 6;
    Bytes expected(c.length);
    for (std::uint32_t i = 0; i < c.length; ++i) {
        switch (c.op) {
        case Op::Write:
            expected[i] = i < kept ? data[i] : 0xFF;
            break;
        case Op::Read:
            expected[i] = i < kept ? data[i] : 0xEE;
            break;
        case Op::Erase:
            expected[i] = i < kept ? 0xFF : 0x00;
            break;
        }
    }
    if (c.op == Op::Read)
        EXPECT_EQ(bytes, expected);
    else
        EXPECT_EQ(bench.FlashAt(offset, c.length), expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, FailureInThirdPiece,
                         testing::Values(ThirdPieceCase{"Write", Op::Write, 300, {0, 1}},
                                         ThirdPieceCase{"Read", Op::Read, 300, {0, 1}},
                                         ThirdPieceCase{"Erase", Op::Erase, 3 * kSectorSize, {0, 33}}),
                         CaseName<ThirdPieceCase>);

// A cleared flag is seen before the next piece starts: the piece that was under way finishes,
// and the operation returns that piece's result.
TEST(StopFlag, ClearedByTheCallbackStopsBeforeTheNextPiece)
{
    for (Op op : {Op::Write, Op::Read, Op::Erase}) {
        SCOPED_TRACE(OpName(op));
        SimBench bench;
        const std::uint32_t offset = 0x10000;
        const Bytes data = Pattern(16384, 2);
        if (op != Op::Write)
            bench.Put(offset, op == Op::Read ? data : Bytes(16384, 0x00));
        RunningFlag running{1};
        ProgressLog log;
        // Report numbers start at 1. The erase stops after its first sector, the others after
        // their third 163-byte piece.
        const std::size_t stopAt = op == Op::Erase ? 1 : 3;
        // Clearing the flag inside a report takes effect at the next check, so the run returns
        // true and starts no further piece.
        log.onReport = [&](std::size_t n) {
            if (n == stopAt)
                running.store(0);
        };
        Bytes bytes = op == Op::Write ? data : Bytes(16384, 0xEE);

        EXPECT_TRUE(RunOp(op, offset, bytes, 100, running));

        EXPECT_EQ(log.percents.size(), stopAt);
        const std::uint32_t done = op == Op::Erase ? kSectorSize : 3 * 163;
        Bytes expected(16384);
        for (std::uint32_t i = 0; i < 16384; ++i) {
            switch (op) {
            case Op::Write:
                expected[i] = i < done ? data[i] : 0xFF;
                break;
            case Op::Read:
                expected[i] = i < done ? data[i] : 0xEE;
                break;
            case Op::Erase:
                expected[i] = i < done ? 0xFF : 0x00;
                break;
            }
        }
        EXPECT_EQ(op == Op::Read ? bytes : bench.FlashAt(offset, 16384), expected);
    }
}

TEST(StopFlag, ClearedDuringAPieceLetsItFinishWithoutAReport)
{
    SimBench bench;
    DriverSpy spy(GetDriverApi());
    RunningFlag running{1};
    // The second piece of 163 bytes runs from the 22nd to the 42nd request.
    spy.beforeRequest = [&](int n) {
        if (n == 25)
            running.store(0);
    };
    ProgressLog log;
    const Bytes data = Pattern(16384, 8);

    // The flag is cleared at request 25, in the middle of a piece. The piece still completes, no
    // report follows it, and the range returns true.
    EXPECT_TRUE(FlashWriteRange(0x10000, data.data(), 16384, 100, &running));

    EXPECT_EQ(log.percents, std::vector<std::int32_t>{0});
    // 42 requests are the two pieces of 21 each, so nothing of the third piece is sent.
    EXPECT_EQ(spy.counts.request, 42);
    Bytes expected(16384, 0xFF);
    std::copy_n(data.begin(), 2 * 163, expected.begin());
    EXPECT_EQ(bench.FlashAt(0x10000, 16384), expected);
}

} // namespace
