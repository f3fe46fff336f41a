// Faults from the commit on: every call refused, every read returning one wrong byte, power cut
// before, during and after every call. Whatever the update says at its end must be true of the
// flash it leaves, for a loader that starts the first slot with a valid header and tag block and
// for one that also wants the trailer to match:
// - updated: both loaders start the new image;
// - failed: each loader starts what it started before the update, whose version the result names;
// - anything else: unconfirmed.
//
// VELFLASH_SWEEP=quick (the sanitizer builds) thins the points.
#include "tests/update/sweep.h"

#include "device/raw_request.h"

namespace {

struct Started {
    std::uint32_t slot = 0; // 0: no image starts
    std::vector<std::uint8_t> bytes;
    std::string version;
    bool operator==(const Started& other) const { return slot == other.slot && bytes == other.bytes; }
};

// The image a loader starts from this flash: the first slot in scan order with a valid header and
// tag block, and with checkTrailer a matching trailer as well.
Started StartedImage(const std::vector<std::uint8_t>& flash, bool checkTrailer)
{
    for (const std::uint32_t slot : {kSlotHigh, kSlotMiddle, kSlotLow}) {
        auto image = std::make_unique<FlashImage>();
        if (!ReadDumpImage(flash.data(), slot, *image) || (checkTrailer && !TrailerMatches(*image)))
            continue;
        return {
            slot, {image->area, image->area + image->totalLength + kImageTrailerSize}, TagText(image->tags.version)};
    }
    return {};
}

const char* LoaderName(bool checkTrailer)
{
    return checkTrailer ? "a loader that checks the trailer" : "a loader that checks header and tags";
}

// What is wrong with the update's verdict on the flash it left.
std::string VerdictFault(const UpdateOutcome& outcome, const std::vector<std::uint8_t>& before,
                         const std::vector<std::uint8_t>& after, const std::vector<std::uint8_t>& newImage,
                         std::uint32_t newSlot)
{
    std::string fault;
    for (const bool checkTrailer : {false, true}) {
        const Started now = StartedImage(after, checkTrailer);
        const Started then = StartedImage(before, checkTrailer);
        switch (outcome.outcome) {
        case OutcomeClass::Updated:
            if (now.slot != newSlot || now.bytes != newImage)
                fault += std::string(" updated, but ") + LoaderName(checkTrailer) + " starts "
                         + (now.slot ? now.version : "nothing") + ";";
            break;
        case OutcomeClass::Failed:
            if (!(now == then))
                fault += std::string(" failed, but ") + LoaderName(checkTrailer) + " now starts "
                         + (now.slot ? now.version : "nothing") + ";";
            else if (!checkTrailer && outcome.VersionAfter() != StartedImage(before, true).version
                     && outcome.VersionAfter() != then.version)
                fault += " failed naming " + outcome.VersionAfter() + " as what starts;";
            break;
        case OutcomeClass::Unconfirmed:
            break;
        case OutcomeClass::AlreadyCurrent:
        case OutcomeClass::Declined:
        case OutcomeClass::Cancelled:
        case OutcomeClass::WouldUpdate:
        case OutcomeClass::Refused:
        case OutcomeClass::Interrupted:
            fault += std::string(" outcome ") + OutcomeClassName(outcome.outcome) + ";";
            break;
        }
    }
    // An unconfirmed result says so in a line, and never claims another image wins.
    if (outcome.outcome == OutcomeClass::Unconfirmed && outcome.lastError.empty())
        fault += " unconfirmed without an error line;";
    if (!outcome.committed && outcome.outcome == OutcomeClass::Updated)
        fault += " updated without a commit;";
    return fault;
}

enum class FaultKind { Refusal, ReadError, PowerCut };

const char* FaultName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Refusal:
        return "refusals";
    case FaultKind::ReadError:
        return "read errors";
    case FaultKind::PowerCut:
        return "power cuts";
    }
    return "?";
}

struct Tally {
    std::size_t updated = 0, failed = 0, unconfirmed = 0;
};

void AfterCommitSweep(Sweep& sweep, FaultKind kind)
{
    const Plan plan = sweep.MakePlan();
    std::vector<std::uint64_t> reads; // the plan's read requests from the commit on, by their number
    std::uint64_t readNumber = 0;
    for (const auto& entry : plan.trace)
        if (entry.kind == sim::CallKind::UsbRequest && entry.code == kRequestRead) {
            ++readNumber;
            if (entry.index >= plan.commitCall)
                reads.push_back(readNumber);
        }
    // A few calls past the healthy plan's end reach the re-reads that only a fault brings.
    constexpr std::uint64_t kPastTheEnd = 40;
    SweepRun run(sweep, std::string(FaultName(kind)) + " after the commit");
    Tally tally;
    // One faulty update: the fault armed, the verdict judged on the flash left behind.
    const auto point = [&](const std::string& name, std::uint64_t seed,
                           const std::function<void(sim::SimAdapter&)>& arm) {
        run.Point(
            name, seed,
            [&](RecordingUpdate& update) {
                arm(sweep.Bench().Adapter());
                update.answers = sweep.T().answers;
            },
            [&](RecordingUpdate& update, bool) {
                sweep.Bench().Reopen();
                const UpdateOutcome& o = update.outcome;
                tally.updated += o.outcome == OutcomeClass::Updated;
                tally.failed += o.outcome == OutcomeClass::Failed;
                tally.unconfirmed += o.outcome == OutcomeClass::Unconfirmed;
                return VerdictFault(o, sweep.Initial(), sweep.Bench().Flash(), sweep.NewImage(), sweep.T().newSlot);
            });
    };
    if (kind == FaultKind::ReadError) {
        for (std::uint64_t r = reads.front(); r <= reads.back() + kPastTheEnd; ++r) {
            if (!FullSweep() && r % 3 != 0)
                continue;
            point("read " + std::to_string(r), r, [r](sim::SimAdapter& a) { a.ArmReadError(r, 0xFF); });
        }
    }
    for (std::uint64_t k = plan.commitCall; kind != FaultKind::ReadError && k <= plan.calls + kPastTheEnd; ++k) {
        if (!FullSweep() && k % 3 != 0)
            continue;
        const std::string at = " call " + std::to_string(k) + " (" + plan.PhaseOf(k) + ")";
        if (kind == FaultKind::Refusal) {
            point("refused" + at, k, [k](sim::SimAdapter& a) { a.ArmRefusal(k); });
            continue;
        }
        for (auto moment : {sim::CutMoment::Before, sim::CutMoment::During, sim::CutMoment::After})
            point(std::string("cut ") + MomentName(moment) + at, k * 3 + static_cast<std::uint64_t>(moment),
                  [k, moment](sim::SimAdapter& a) { a.ArmPowerCut(k, moment); });
    }
    EXPECT_TRUE(run.Finish(std::to_string(tally.updated) + " updated, " + std::to_string(tally.failed) + " failed, "
                           + std::to_string(tally.unconfirmed) + " unconfirmed"));
}

class AfterCommit : public ::testing::TestWithParam<FaultKind> {};

TEST_P(AfterCommit, TheVerdictHoldsForBothKindsOfLoader)
{
    for (auto make : {FromLow, FromMiddle, FromHigh, DamagedAhead, BytesAhead}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        AfterCommitSweep(sweep, GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, AfterCommit,
                         ::testing::Values(FaultKind::Refusal, FaultKind::ReadError, FaultKind::PowerCut),
                         [](const auto& info) {
                             switch (info.param) {
                             case FaultKind::Refusal:
                                 return std::string("Refusal");
                             case FaultKind::ReadError:
                                 return std::string("ReadError");
                             case FaultKind::PowerCut:
                                 break;
                             }
                             return std::string("PowerCut");
                         });

// The healthy update past a damaged image ahead of the new slot erases it after the commit, so
// that both kinds of loader start the new image; a healthy flash keeps its calls as they were.
TEST(AfterCommit, ADamagedImageAheadIsErasedAfterTheCommit)
{
    Sweep sweep(DamagedAhead());
    const Plan plan = sweep.MakePlan();
    RecordingUpdate update;
    sweep.Reset(1);
    ASSERT_TRUE(sweep.Update(update));
    EXPECT_TRUE(SameFlash(sweep.Bench().Flash(), sweep.Committed()));
    EXPECT_EQ(update.lines, SuccessLines(true));
    for (const bool checkTrailer : {false, true})
        EXPECT_EQ(StartedImage(sweep.Bench().Flash(), checkTrailer).slot, kSlotMiddle) << LoaderName(checkTrailer);
    std::size_t erasesAhead = 0;
    for (const TracedErase& erase : SectorErases(plan.trace))
        erasesAhead += erase.sector == kSlotHigh && plan.trace[erase.position].index > plan.commitCall;
    EXPECT_EQ(erasesAhead, 1u);
}

} // namespace
