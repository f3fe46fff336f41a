#pragma once
// What the sweeps over interrupted and faulty updates share: the transitions they update
// through, the plan of a healthy run, the sweep's adapter and its verdicts, the run of a sweep's
// points, and the reports.
//
// The sweeps run on the virtual clock. VELFLASH_SWEEP=quick (the sanitizer builds) thins them.
#include "tests/update/update_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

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
    // A damaged image in the slot ahead of the new one, which the update erases after the commit.
    std::uint32_t damagedAhead = 0;
    const std::vector<std::uint8_t>& OldImage() const { return *layout.At(oldSlot); }
};

inline const auto kLoader = LoaderImage("2.0");
inline const auto kLow = FirmwareImage("1.0", 81);

inline Transition FromLow(std::uint32_t body = 300)
{
    return {"first update, 0x8000 to 0x10000",
            {.loader = kLoader, .low = kLow},
            kSlotLow,
            BuildImageFile(FirmwareSpec("1.1", 82, body)),
            kSlotMiddle,
            BuildImageFile(FirmwareSpec("5.0", 89))};
}
inline Transition FromMiddle(std::uint32_t body = 300)
{
    return {"second update, 0x10000 to 0x18000",
            {.loader = kLoader, .low = kLow, .middle = FirmwareImage("1.1", 82, body)},
            kSlotMiddle,
            BuildImageFile(FirmwareSpec("1.2", 83, body)),
            kSlotHigh,
            BuildImageFile(FirmwareSpec("5.0", 89))};
}
// 1.0 at 0x8000, and at 0x18000 an image whose header and tags are valid but one body byte is
// wrong: a scan that checks the trailer takes 0x8000, one that does not takes 0x18000.
inline Transition DamagedAhead(std::uint32_t body = 300)
{
    auto damaged = FirmwareImage("2.1", 86, body);
    damaged[kImageHeaderSize + 10] ^= 0x01;
    Transition t{"update past a damaged image at 0x18000, 0x8000 to 0x10000",
                 {.loader = kLoader, .low = kLow, .high = damaged},
                 kSlotLow,
                 BuildImageFile(FirmwareSpec("2.2", 87, body)),
                 kSlotMiddle,
                 BuildImageFile(FirmwareSpec("5.0", 89))};
    t.damagedAhead = kSlotHigh;
    return t;
}
// 1.0 at 0x8000, and at 0x18000 written bytes that are no image: the scan reads past them.
inline Transition BytesAhead(std::uint32_t body = 300)
{
    std::vector<std::uint8_t> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
    return {"update past bytes that are no image at 0x18000, 0x8000 to 0x10000",
            {.loader = kLoader, .low = kLow, .high = bytes},
            kSlotLow,
            BuildImageFile(FirmwareSpec("2.2", 87, body)),
            kSlotMiddle,
            BuildImageFile(FirmwareSpec("5.0", 89))};
}
inline Transition FromHigh(std::uint32_t body = 300)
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
        if (m_t.damagedAhead != 0)
            EraseSectors(m_committed, m_t.damagedAhead,
                         static_cast<std::uint32_t>(m_t.layout.At(m_t.damagedAhead)->size()));
    }

    const Transition& T() const { return m_t; }
    SimBench& Bench() { return m_bench; }
    const std::vector<std::uint8_t>& Initial() const { return m_initial; }
    const std::vector<std::uint8_t>& Committed() const { return m_committed; }
    const std::vector<std::uint8_t>& NewImage() const { return m_newImage; }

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

    enum class Current { Old, New, Low, Broken };

    // After power comes back: what the scan takes as current, and whether it is whole.
    // Describes any fault in `fault`. Where lowIsValid says so, the image at 0x8000 counts as a
    // valid current image (Low) when the old one stood above it, and the new image counts in
    // whichever slot it stands.
    Current Inspect(std::string& fault, bool lowIsValid = false)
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
        if (lowIsValid && scan.slot == kSlotLow && m_t.layout.low && scan.bytes == *m_t.layout.low)
            return Current::Low;
        // A fault in the scan can send the new image to the old one's slot: whole, it is current.
        if (lowIsValid && scan.bytes == m_newImage && Holds(flash, scan.slot, m_newImage))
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

inline const char* MomentName(sim::CutMoment m)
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

inline void Report(const std::string& sweep, std::size_t points)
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

// One sweep over a transition: at each point a fresh adapter with the flash as before, the
// point's fault armed, the update run, the point's own judgement, and (unless the fault outlasts
// the update) an update to the third image after it; at the end one report of every fault.
class SweepRun {
public:
    // Arms the point's fault on the fresh adapter, and sets the update's answers and hooks.
    using Arm = std::function<void(RecordingUpdate& update)>;
    // The faults the point shows, each ending in ';'; empty when it shows none.
    using Judge = std::function<std::string(RecordingUpdate& update, bool result)>;
    enum class Then { UpdateToThird, Nothing };

    SweepRun(Sweep& sweep, std::string what) : m_sweep(sweep), m_what(std::move(what)) { m_quiet.emplace(); }

    // Runs one point, named `point` in the report, with the seed of its torn writes; returns
    // the update's result.
    bool Point(const std::string& point, std::uint64_t seed, const Arm& arm, const Judge& judge,
               Then then = Then::UpdateToThird)
    {
        m_sweep.Reset(seed);
        RecordingUpdate update;
        arm(update);
        const bool result = m_sweep.Update(update);
        std::string fault = judge(update, result);
        if (then == Then::UpdateToThird)
            m_sweep.UpdateToThird(fault);
        m_faults.Add(" " + point, fault);
        ++m_points;
        return result;
    }

    // Reports the sweep, with a tally of its own when given, and whether any point was faulty.
    ::testing::AssertionResult Finish(const std::string& tally = "")
    {
        m_quiet.reset();
        Report(m_what + ", " + m_sweep.T().name, m_points);
        if (!tally.empty())
            std::cout << "[ sweep    ] " << tally << "\n";
        return m_faults.None();
    }

private:
    Sweep& m_sweep;
    std::string m_what;
    std::optional<QuietStdout> m_quiet;
    Faults m_faults;
    std::size_t m_points = 0;
};

// Every k, or in quick mode every fifth k; the calls around the commit always.
inline std::vector<std::uint64_t> EveryCall(const Plan& plan)
{
    std::vector<std::uint64_t> ks;
    for (std::uint64_t k = 1; k <= plan.calls; ++k)
        if (FullSweep() || k % 5 == 0 || (k + 40 >= plan.commitCall && k <= plan.commitCall + 40))
            ks.push_back(k);
    return ks;
}

// `spread` points evenly over the update, and every k within 40 of the commit.
inline std::vector<std::uint64_t> SpreadAndCommit(const Plan& plan, std::uint64_t spread)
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
