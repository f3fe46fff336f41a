// Updates interrupted at every point: power cut before, during or after each call to the
// adapter, a call refused, Cancel at every progress report and status line. Whatever happens,
// the adapter keeps a current image that is byte for byte the old one or the whole new one.
//
// The sweeps run on the virtual clock. VELFLASH_SWEEP=quick (the sanitizer builds) thins them:
// every fifth call instead of every call, and fewer points of the 16 KB update; the calls
// around the commit are always tried.
#include "tests/update/update_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// Failed requests print a line each; thousands of interrupted updates would drown the log.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

// One update from a given flash to a new image, and a third image to update to afterwards.
struct Transition {
    const char* name;
    Layout layout;
    std::uint32_t oldSlot;
    std::vector<std::uint8_t> newFile;
    std::uint32_t newSlot;
    std::vector<std::uint8_t> thirdFile;
    std::vector<bool> answers;
    const std::vector<std::uint8_t>& OldImage() const { return *layout.At(oldSlot); }
};

const auto kLoader = LoaderImage("2.0");
const auto kLow = FirmwareImage("1.0", 81);

Transition FromLow(std::uint32_t body = 300)
{
    return {"first update, 0x8000 to 0x10000",
            {.loader = kLoader, .low = kLow},
            kSlotLow,
            BuildImageFile(FirmwareSpec("1.1", 82, body)),
            kSlotMiddle,
            BuildImageFile(FirmwareSpec("5.0", 89))};
}
Transition FromMiddle(std::uint32_t body = 300)
{
    return {"second update, 0x10000 to 0x18000",
            {.loader = kLoader, .low = kLow, .middle = FirmwareImage("1.1", 82, body)},
            kSlotMiddle,
            BuildImageFile(FirmwareSpec("1.2", 83, body)),
            kSlotHigh,
            BuildImageFile(FirmwareSpec("5.0", 89))};
}
Transition FromHigh(std::uint32_t body = 300)
{
    return {"third update, 0x18000 to 0x10000",
            {.loader = kLoader, .low = kLow, .high = FirmwareImage("1.2", 83, body)},
            kSlotHigh,
            BuildImageFile(FirmwareSpec("1.3", 84, body)),
            kSlotMiddle,
            BuildImageFile(FirmwareSpec("5.0", 89))};
}

// What a healthy run of the transition does, call by call.
struct Plan {
    std::uint64_t calls = 0;
    std::uint64_t commitCall = 0; // the one-byte write of the first byte
    std::vector<sim::TraceEntry> trace;
    std::vector<std::pair<std::uint64_t, std::string>> lineAt; // calls made before each status line
    int percents = 0;
    int statusLines = 0;

    // The status line under which call k runs.
    std::string PhaseOf(std::uint64_t k) const
    {
        std::string phase;
        for (const auto& [at, text] : lineAt)
            if (at < k)
                phase = text;
        return phase;
    }
};

class Sweep {
public:
    explicit Sweep(Transition t) : m_t(std::move(t)), m_bench(Config())
    {
        m_initial = PutLayout(m_bench, m_t.layout);
        m_newPath = m_dir.Write("new.bin", m_t.newFile);
        m_thirdPath = m_dir.Write("third.bin", m_t.thirdFile);
        m_newImage = WithTrailer(m_t.newFile);
        m_thirdImage = WithTrailer(m_t.thirdFile);
        m_committed = m_initial;
        EraseSectors(m_committed, m_t.newSlot, static_cast<std::uint32_t>(m_newImage.size()));
        Place(m_committed, m_t.newSlot, m_newImage);
        if (m_t.oldSlot != kSlotLow)
            EraseSectors(m_committed, m_t.oldSlot, static_cast<std::uint32_t>(m_t.OldImage().size()));
    }

    const Transition& T() const { return m_t; }
    SimBench& Bench() { return m_bench; }
    const std::vector<std::uint8_t>& Initial() const { return m_initial; }
    const std::vector<std::uint8_t>& Committed() const { return m_committed; }

    Plan MakePlan()
    {
        m_bench.Driver().Config().trace = true;
        Reset(1);
        Plan plan;
        RecordingUpdate update;
        update.answers = m_t.answers;
        update.atStatus = [&](RecordingUpdate&, int, const Line& line) {
            plan.lineAt.emplace_back(m_bench.Adapter().CallCount(), line.text);
        };
        EXPECT_TRUE(update.Load(m_newPath));
        EXPECT_TRUE(update.Run());
        EXPECT_TRUE(SameFlash(m_bench.Flash(), m_committed));
        plan.calls = m_bench.Adapter().CallCount();
        plan.trace = m_bench.Adapter().Trace();
        const auto writes = FlashWrites(plan.trace);
        if (writes.empty())
            throw std::runtime_error("the healthy update wrote nothing");
        plan.commitCall = plan.trace[writes.back().position].index;
        plan.percents = static_cast<int>(update.percents.size());
        plan.statusLines = static_cast<int>(update.lines.size());
        m_bench.Driver().Config().trace = false;
        return plan;
    }

    // The flash as before the update, a fresh adapter, and the seed of its torn writes.
    void Reset(std::uint64_t seed)
    {
        m_bench.Driver().Config().seed = seed;
        m_bench.Reopen();
        m_bench.Put(0, m_initial);
    }

    // The update of the transition, with the given hooks; a fresh update object each time.
    bool Update(RecordingUpdate& update)
    {
        if (!update.Load(m_newPath))
            return false;
        return update.Run();
    }

    enum class Current { Old, New, Broken };

    // After power comes back: what the scan takes as current, and whether it is whole.
    // Describes any fault in `fault`.
    Current Inspect(std::string& fault)
    {
        m_bench.Reopen();
        const auto flash = m_bench.Flash();
        if (!std::equal(flash.begin(), flash.begin() + kSlotMiddle, m_initial.begin()))
            fault += " loader or slot 0x8000 changed;";
        const ScanResult scan = ScanSlots();
        if (!scan.found) {
            fault += " no current image;";
            return Current::Broken;
        }
        if (scan.slot == m_t.oldSlot && scan.bytes == m_t.OldImage() && Holds(flash, m_t.oldSlot, m_t.OldImage()))
            return Current::Old;
        if (scan.slot == m_t.newSlot && scan.bytes == m_newImage && Holds(flash, m_t.newSlot, m_newImage))
            return Current::New;
        std::ostringstream os;
        os << " the scan takes 0x" << std::hex << scan.slot << " (" << std::dec << scan.bytes.size()
           << " bytes) which is neither image whole;";
        fault += os.str();
        return Current::Broken;
    }

    // From whatever the interruption left, an update to the third image succeeds.
    void UpdateToThird(std::string& fault)
    {
        RecordingUpdate third;
        third.answers = m_t.answers;
        if (!third.Load(m_thirdPath) || !third.Run()) {
            fault += " the next update fails (";
            if (!third.lines.empty())
                fault += third.lines.back().text;
            fault += ");";
            return;
        }
        if (m_t.answers.empty() && !third.questions.empty())
            fault += " the next update asks: " + third.questions.front() + ";";
        const ScanResult scan = ScanSlots();
        if (!scan.found || scan.bytes != m_thirdImage)
            fault += " the next update's image is not current;";
    }

private:
    static sim::SimConfig Config()
    {
        sim::SimConfig config;
        config.trace = false;
        return config;
    }

    Transition m_t;
    SimBench m_bench;
    TempDir m_dir;
    std::vector<std::uint8_t> m_initial, m_committed, m_newImage, m_thirdImage;
    std::string m_newPath, m_thirdPath;
};

// Collects faults of many points and reports a bounded number of them.
class Faults {
public:
    void Add(const std::string& point, const std::string& what)
    {
        if (what.empty())
            return;
        ++m_count;
        if (m_shown.size() < 40)
            m_shown.push_back(point + ":" + what);
    }
    ::testing::AssertionResult None() const
    {
        if (m_count == 0)
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        failure << m_count << " faulty points";
        for (const auto& s : m_shown)
            failure << "\n  " << s;
        return failure;
    }

private:
    std::size_t m_count = 0;
    std::vector<std::string> m_shown;
};

const char* MomentName(sim::CutMoment m)
{
    switch (m) {
    case sim::CutMoment::Before:
        return "before";
    case sim::CutMoment::During:
        return "during";
    case sim::CutMoment::After:
        return "after";
    }
    return "?";
}

void Report(const std::string& sweep, std::size_t points)
{
    std::cout << "[ sweep    ] " << sweep << ": " << points << " points\n";
    std::string key;
    for (char c : sweep)
        if (std::isalnum(static_cast<unsigned char>(c)))
            key += c;
        else if (!key.empty() && key.back() != '_')
            key += '_';
    ::testing::Test::RecordProperty(key + "_points", static_cast<int>(points));
}

// Every k, or in quick mode every fifth k; the calls around the commit always.
std::vector<std::uint64_t> EveryCall(const Plan& plan)
{
    std::vector<std::uint64_t> ks;
    for (std::uint64_t k = 1; k <= plan.calls; ++k)
        if (FullSweep() || k % 5 == 0 || (k + 40 >= plan.commitCall && k <= plan.commitCall + 40))
            ks.push_back(k);
    return ks;
}

// `spread` points evenly over the update, and every k within 40 of the commit.
std::vector<std::uint64_t> SpreadAndCommit(const Plan& plan, std::uint64_t spread)
{
    std::vector<std::uint64_t> ks;
    for (std::uint64_t i = 0; i < spread; ++i)
        ks.push_back(1 + i * (plan.calls - 1) / (spread - 1));
    for (std::uint64_t k = plan.commitCall - 40; k <= plan.commitCall + 40; ++k)
        ks.push_back(k);
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    return ks;
}

void PowerCutSweep(Sweep& sweep, const std::vector<std::uint64_t>& ks, const Plan& plan)
{
    Faults faults;
    std::size_t points = 0, newer = 0;
    {
        QuietStdout quiet;
        for (std::uint64_t k : ks) {
            for (auto moment : {sim::CutMoment::Before, sim::CutMoment::During, sim::CutMoment::After}) {
                sweep.Reset(k * 3 + static_cast<std::uint64_t>(moment));
                sweep.Bench().Adapter().ArmPowerCut(k, moment);
                RecordingUpdate update;
                const bool result = sweep.Update(update);
                std::string fault;
                const auto current = sweep.Inspect(fault);
                newer += current == Sweep::Current::New;
                if (result && current != Sweep::Current::New)
                    fault += " success while the scan takes the old image;";
                if (k < plan.commitCall && current == Sweep::Current::New)
                    fault += " the new image is current before its commit;";
                sweep.UpdateToThird(fault);
                std::ostringstream point;
                point << " cut " << MomentName(moment) << " call " << k << " (" << plan.PhaseOf(k) << ")";
                faults.Add(point.str(), fault);
                ++points;
            }
        }
    }
    Report(std::string("power cuts, ") + sweep.T().name, points);
    std::cout << "[ sweep    ] " << newer << " of them leave the new image current\n";
    EXPECT_TRUE(faults.None());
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
        Faults faults;
        std::size_t points = 0, oldStillCurrent = 0, tornStillParsing = 0;
        {
            QuietStdout quiet;
            for (std::uint64_t k : ks) {
                for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
                    sweep.Reset(seed);
                    sweep.Bench().Adapter().ArmPowerCut(k, sim::CutMoment::During);
                    RecordingUpdate update;
                    const bool result = sweep.Update(update);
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
                    sweep.UpdateToThird(fault);
                    std::ostringstream point;
                    point << " cut during call " << k << " seed " << seed;
                    faults.Add(point.str(), fault);
                    ++points;
                }
            }
        }
        Report(std::string("seeded cuts at the old image's erase, ") + sweep.T().name, points);
        std::cout << "[ sweep    ] " << oldStillCurrent << " of them leave the old image current, " << tornStillParsing
                  << " a torn old image that still parses beside the new one\n";
        EXPECT_TRUE(faults.None());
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
    Faults faults;
    std::size_t points = 0, absorbed = 0;
    {
        QuietStdout quiet;
        for (std::uint64_t k : EveryCall(plan)) {
            sweep.Reset(k);
            sweep.Bench().Adapter().ArmRefusal(k);
            RecordingUpdate update;
            update.answers = {false};
            const bool result = sweep.Update(update);
            std::string fault;
            const auto flash = sweep.Bench().Flash();
            const auto current = sweep.Inspect(fault);
            const auto& call = plan.trace[k - 1];
            const bool request = call.kind == sim::CallKind::UsbRequest;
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
            sweep.UpdateToThird(fault);
            std::ostringstream point;
            point << " refused call " << k << " (" << (request ? "request" : "register") << ", " << plan.PhaseOf(k)
                  << ")";
            faults.Add(point.str(), fault);
            ++points;
        }
    }
    Report(std::string("refusals, ") + sweep.T().name, points);
    std::cout << "[ sweep    ] " << absorbed << " refused register writes changed nothing\n";
    EXPECT_TRUE(faults.None());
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
    Faults faults;
    std::size_t points = 0;
    for (CancelAt where : {CancelAt::Percent, CancelAt::StatusLine}) {
        const int count = where == CancelAt::Percent ? plan.percents : plan.statusLines;
        for (int n = 1; n <= count; ++n) {
            sweep.Reset(static_cast<std::uint64_t>(n));
            RecordingUpdate update;
            update.answers = sweep.T().answers;
            if (where == CancelAt::Percent)
                update.atPercent = [n](RecordingUpdate& u, int i) {
                    if (i == n)
                        u.Cancel();
                };
            else
                update.atStatus = [n](RecordingUpdate& u, int i, const Line&) {
                    if (i == n)
                        u.Cancel();
                };
            const bool result = sweep.Update(update);
            std::string fault;
            if (!update.Cancelled())
                fault += " never cancelled;";
            if (update.viewCallsAfterCancel != 0)
                fault += " the view was used after Cancel;";
            const bool committed = Holds(sweep.Bench().Flash(), sweep.T().newSlot, WithTrailer(sweep.T().newFile));
            if (result && !committed)
                fault += " success without a commit;";
            if (update.outcome.committed != committed)
                fault += " the outcome misstates the commit;";
            // Success exactly when the scan takes the new image, whichever slot the old one holds.
            const auto current = sweep.Inspect(fault);
            if (result != (current == Sweep::Current::New))
                fault += result ? " success while the old image is current;" : " failure with the new image current;";
            if (!result && current != Sweep::Current::Old)
                fault += " the old image is not current after a cancelled update;";
            sweep.UpdateToThird(fault);
            std::ostringstream point;
            point << (where == CancelAt::Percent ? " cancel at percentage " : " cancel at status line ") << n;
            faults.Add(point.str(), fault);
            ++points;
        }
    }
    Report(std::string("cancels, ") + sweep.T().name, points);
    EXPECT_TRUE(faults.None());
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
