// Updates interrupted at every point: power cut before, during or after each call to the
// adapter, a call refused, Cancel at every progress report and status line. Whatever happens,
// the adapter keeps a current image that is byte for byte the old one or the whole new one.
//
// The sweeps run on the virtual clock. VELFLASH_SWEEP=quick (the sanitizer builds) thins them:
// every fifth call instead of every call, and fewer points of the 16 KB update; the calls
// around the commit are always tried.
#include "tests/update/sweep.h"

namespace {

void PowerCutSweep(Sweep& sweep, const std::vector<std::uint64_t>& ks, const Plan& plan)
{
    SweepRun run(sweep, "power cuts");
    std::size_t newer = 0;
    for (std::uint64_t k : ks) {
        for (auto moment : {sim::CutMoment::Before, sim::CutMoment::During, sim::CutMoment::After}) {
            std::ostringstream point;
            point << "cut " << MomentName(moment) << " call " << k << " (" << plan.PhaseOf(k) << ")";
            run.Point(
                point.str(), k * 3 + static_cast<std::uint64_t>(moment),
                [&](RecordingUpdate&) { sweep.Bench().Adapter().ArmPowerCut(k, moment); },
                [&](RecordingUpdate&, bool result) {
                    std::string fault;
                    const auto current = sweep.Inspect(fault);
                    newer += current == Sweep::Current::New;
                    if (result && current != Sweep::Current::New)
                        fault += " success while the scan takes the old image;";
                    if (k < plan.commitCall && current == Sweep::Current::New)
                        fault += " the new image is current before its commit;";
                    return fault;
                });
        }
    }
    EXPECT_TRUE(run.Finish(std::to_string(newer) + " of them leave the new image current"));
}

TEST(UpdatePowerCut, SmallImageAtEveryCall)
{
    for (auto make : {FromLow, FromMiddle, FromHigh}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        PowerCutSweep(sweep, EveryCall(plan), plan);
    }
}

TEST(UpdatePowerCut, SixteenKilobyteImageSpreadAndAroundTheCommit)
{
    for (auto make : {FromHigh, FromMiddle}) {
        Sweep sweep(make(16370));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        PowerCutSweep(sweep, SpreadAndCommit(plan, FullSweep() ? 300 : 60), plan);
    }
}

// The calls that begin erasing the old image's first sector, the one with its header, after the
// commit: the strobe write that
// latches each erase command (three register writes after the one carrying it), and the two
// writes that end the bus cycle while the chip has begun to erase.
std::vector<std::uint64_t> OldImageEraseCalls(const Sweep& sweep, const Plan& plan)
{
    constexpr std::uint64_t kLatchAfter = 3;
    std::vector<std::uint64_t> ks;
    const std::uint32_t oldSlot = sweep.T().oldSlot;
    for (const TracedErase& erase : SectorErases(plan.trace)) {
        const std::uint64_t k = plan.trace[erase.position].index;
        if (k > plan.commitCall && erase.sector == oldSlot)
            for (std::uint64_t next = k + kLatchAfter; next <= std::min(k + kLatchAfter + 2, plan.calls); ++next)
                ks.push_back(next);
    }
    return ks;
}

// A power cut while the old image's first sector erases leaves it torn in a way that depends on
// the seed; now and then the torn header still parses, and with the tags in a later sector the
// old image still wins the scan. Whatever the seed, the update never claims success while the
// scan takes the old image, and the next update succeeds.
TEST(UpdatePowerCut, SeedsAtTheCallsThatStartErasingTheOldImage)
{
    for (auto make : {FromMiddle, FromHigh}) {
        Sweep sweep(make(16370));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        const auto ks = OldImageEraseCalls(sweep, plan);
        ASSERT_FALSE(ks.empty()) << "the healthy update erased no old sector";
        const std::uint64_t seeds = FullSweep() ? 200 : 40;
        SweepRun run(sweep, "seeded cuts at the old image's erase");
        std::size_t oldStillCurrent = 0, tornStillParsing = 0;
        for (std::uint64_t k : ks) {
            for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
                run.Point(
                    "cut during call " + std::to_string(k) + " seed " + std::to_string(seed), seed,
                    [&](RecordingUpdate&) { sweep.Bench().Adapter().ArmPowerCut(k, sim::CutMoment::During); },
                    [&](RecordingUpdate& update, bool result) {
                        std::string fault;
                        const auto current = sweep.Inspect(fault);
                        oldStillCurrent += current == Sweep::Current::Old;
                        {
                            RunningFlag running{1};
                            auto old = std::make_unique<FlashImage>();
                            tornStillParsing +=
                                current == Sweep::Current::New && ReadFlashImage(sweep.T().oldSlot, *old, &running);
                        }
                        if (result && current != Sweep::Current::New)
                            fault += " success while the scan takes the old image;";
                        if (!update.outcome.committed)
                            fault += " the outcome lost the commit;";
                        return fault;
                    });
            }
        }
        EXPECT_TRUE(run.Finish(std::to_string(oldStillCurrent) + " of them leave the old image current, "
                               + std::to_string(tornStillParsing)
                               + " a torn old image that still parses beside the new one"));
    }
}

// The lines a refused request ends with, by the phase it falls in; empty: the update succeeds.
std::vector<Line> RefusedRequestTail(const Plan& plan, std::uint64_t k)
{
    const auto& call = plan.trace[k - 1];
    const std::string phase = plan.PhaseOf(k);
    if (phase == "Checing flash device id")
        return {Error("Error: Flash device not support\n")};
    if (phase == "Reading loader from flash")
        return {Error(kLoaderMissingQuestion)};
    if (phase == "Reading current image from flash")
        return {Error("Failed to find new image address for update")};
    if (phase == "Writing new image into flash")
        return {Error("Erasing new image"), Error("Failed to write new flash image")};
    if (phase == "Verifying new image from flash") {
        const bool commit = call.kind == sim::CallKind::UsbRequest && call.code == kRequestWriteFlash;
        return {Error("Erasing new image"),
                Error(commit ? "Error in update image in flash" : "Failed to read back image from flash")};
    }
    // The sector checks of an erase: a refused read is read again.
    return {};
}

void RefusalSweep(Sweep& sweep, const Plan& plan)
{
    SweepRun run(sweep, "refusals");
    std::size_t absorbed = 0;
    for (std::uint64_t k : EveryCall(plan)) {
        const auto& call = plan.trace[k - 1];
        const bool request = call.kind == sim::CallKind::UsbRequest;
        const auto arm = [&](RecordingUpdate& update) {
            sweep.Bench().Adapter().ArmRefusal(k);
            update.answers = {false};
        };
        const auto judge = [&](RecordingUpdate& update, bool result) {
            std::string fault;
            const auto flash = sweep.Bench().Flash();
            const auto current = sweep.Inspect(fault);
            if (k <= plan.commitCall) {
                if (request) {
                    const auto tail = RefusedRequestTail(plan, k);
                    const bool succeeds = tail.empty();
                    if (result != succeeds)
                        fault += result ? " succeeded;" : " failed;";
                    if (!succeeds
                        && (update.lines.size() < tail.size()
                            || !std::equal(tail.begin(), tail.end(),
                                           update.lines.end() - static_cast<std::ptrdiff_t>(tail.size()))))
                        fault +=
                            " wrong closing lines (" + (update.lines.empty() ? "" : update.lines.back().text) + ");";
                    if (!SameFlash(flash, succeeds ? sweep.Committed() : sweep.Initial()))
                        fault += " unexpected flash;";
                } else if (result) {
                    // A lost bus cycle that changed nothing.
                    ++absorbed;
                    if (!SameFlash(flash, sweep.Committed()))
                        fault += " success with unexpected flash;";
                } else if (!SameFlash(flash, sweep.Initial())) {
                    fault += " failure with unexpected flash;";
                }
                if (!result && current != Sweep::Current::Old)
                    fault += " the old image is not current after a failure;";
                if (!result && (update.lines.empty() || update.lines.back().normal))
                    fault += " failure without an error line;";
            } else if (result != (current == Sweep::Current::New)) {
                fault += result ? " success while the scan takes the old image;"
                                : " failure while the scan takes the new image;";
            }
            return fault;
        };
        std::ostringstream point;
        point << "refused call " << k << " (" << (request ? "request" : "register") << ", " << plan.PhaseOf(k) << ")";
        run.Point(point.str(), k, arm, judge);
    }
    EXPECT_TRUE(run.Finish(std::to_string(absorbed) + " refused register writes changed nothing"));
}

TEST(UpdateRefusal, SmallImageAtEveryCall)
{
    for (auto make : {FromLow, FromMiddle, FromHigh}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        RefusalSweep(sweep, plan);
    }
}

enum class CancelAt { Percent, StatusLine };

void CancelSweep(Sweep& sweep, const Plan& plan)
{
    SweepRun run(sweep, "cancels");
    for (CancelAt where : {CancelAt::Percent, CancelAt::StatusLine}) {
        const int count = where == CancelAt::Percent ? plan.percents : plan.statusLines;
        for (int n = 1; n <= count; ++n) {
            std::size_t eventsBeforeCancel = 0;
            const auto arm = [&](RecordingUpdate& update) {
                update.answers = sweep.T().answers;
                if (where == CancelAt::Percent)
                    update.atPercent = [n, &eventsBeforeCancel](RecordingUpdate& u, int i) {
                        if (i == n) {
                            eventsBeforeCancel = u.events.size();
                            u.Cancel();
                        }
                    };
                else
                    update.atStatus = [n, &eventsBeforeCancel](RecordingUpdate& u, int i, const Line&) {
                        if (i == n) {
                            eventsBeforeCancel = u.events.size();
                            u.Cancel();
                        }
                    };
            };
            const auto judge = [&](RecordingUpdate& update, bool result) {
                std::string fault;
                if (!update.Cancelled())
                    fault += " never cancelled;";
                if (update.viewCallsAfterCancel != 0)
                    fault += " the view was used after Cancel;";
                // Nothing failed but Cancel: after it no question, answer or error, and no error in the result.
                for (std::size_t e = eventsBeforeCancel; e < update.events.size(); ++e) {
                    const UpdateEventKind kind = update.events[e].kind;
                    if (kind == UpdateEventKind::Question || kind == UpdateEventKind::Answer
                        || kind == UpdateEventKind::Error)
                        fault += std::string(" a ") + EventKindName(kind) + " event after Cancel;";
                }
                if (!update.outcome.lastError.empty())
                    fault += " the result names an error: " + update.outcome.lastError + ";";
                const bool committed = Holds(sweep.Bench().Flash(), sweep.T().newSlot, WithTrailer(sweep.T().newFile));
                if (result && !committed)
                    fault += " success without a commit;";
                if (update.outcome.committed != committed)
                    fault += " the outcome misstates the commit;";
                // Success exactly when the scan takes the new image, whichever slot the old one holds.
                const auto current = sweep.Inspect(fault);
                if (result != (current == Sweep::Current::New))
                    fault +=
                        result ? " success while the old image is current;" : " failure with the new image current;";
                if (!result && current != Sweep::Current::Old)
                    fault += " the old image is not current after a cancelled update;";
                return fault;
            };
            run.Point((where == CancelAt::Percent ? "cancel at percentage " : "cancel at status line ")
                          + std::to_string(n),
                      static_cast<std::uint64_t>(n), arm, judge);
        }
    }
    EXPECT_TRUE(run.Finish());
}

TEST(UpdateCancel, AtEveryPieceAndEveryLine)
{
    for (auto make : {FromLow, FromMiddle, FromHigh}) {
        Sweep sweep(make(300));
        SCOPED_TRACE(sweep.T().name);
        const Plan plan = sweep.MakePlan();
        CancelSweep(sweep, plan);
    }
}

// Both questions would be asked; after Cancel neither may be.
TEST(UpdateCancel, NoQuestionAfterCancel)
{
    Transition t = FromMiddle(2000);
    t.layout.loader = LoaderImage("1.5");
    t.newFile = BuildImageFile(FirmwareSpec("1.0", 85, 2000));
    t.answers = {true, true};
    Sweep sweep(t);
    const Plan plan = sweep.MakePlan();
    CancelSweep(sweep, plan);
}

} // namespace
