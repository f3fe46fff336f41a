// Whole updates over the simulated adapter, one flash layout and one set of answers per case:
// the lines and questions shown, the result, and the flash afterwards down to the byte.
#include "tests/update/update_harness.h"

#include <gtest/gtest.h>

namespace {

// Chooses what FileBytes hands to Load. Image builds a file from the scenario's spec; the other
// three are malformed files that Run must refuse before it sends any device call.
enum class NewFile { Image, WithoutTags, Empty, TooLongForTrailer };

// One parameter of UpdateScenario. It holds what goes onto the bench (the layout and the two chip
// id bytes), what the update is fed (the file and the answers, used in order) and everything the
// test checks afterwards.
struct Scenario {
    std::string name;
    Layout layout;
    ImageSpec image = FirmwareSpec("1.1", 21);
    NewFile file = NewFile::Image;
    std::uint8_t manufacturer = kExpectedManufacturer;
    std::uint8_t device = kExpectedDevice;
    std::vector<bool> answers;
    // Expected:
    std::vector<std::string> questions;
    std::vector<Line> lines;
    // A case that sets only its lines keeps result false and target 0, so it expects a failed run
    // over unchanged flash.
    bool result = false;
    std::uint32_t target = 0;   // where the new image is committed; 0: the flash stays as it was
    std::uint32_t previous = 0; // the slot whose image is erased after the commit; 0: none
};

// Makes gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

// Builds the bytes of new.bin for a scenario. Only the Image case reads s.image; the others ignore
// the spec.
std::vector<std::uint8_t> FileBytes(const Scenario& s)
{
    switch (s.file) {
    case NewFile::Image:
        return BuildImageFile(s.image);
    case NewFile::Empty:
        return {};
    case NewFile::WithoutTags: {
        // Six leading bytes plus a 300-byte body of 0x5A. Bytes 4 and 5 hold the body length low
        // byte first, so 300 becomes 0x2C, 0x01. Unlike the untagged slot image below, no two
        // extra bytes follow the body.
        std::vector<std::uint8_t> bytes(6 + 300, 0x5A);
        bytes[0] = 0xD7;
        bytes[1] = 0xE7;
        bytes[4] = 300 & 0xFF;
        bytes[5] = 300 >> 8;
        return bytes;
    }
    case NewFile::TooLongForTrailer: {
        // 16383 bytes pass the length limit, but the trailer would not fit the record.
        auto bytes = BuildImageFile(FirmwareSpec("9.0", 5, 16383 - 6));
        // Bytes 4 and 5, which hold the body length in the other files, are cleared here.
        bytes[4] = 0;
        bytes[5] = 0;
        return bytes;
    }
    }
    // Reached only for a value outside the enum, which yields an empty file.
    return {};
}

// The starting layout for the chip and file cases: a 2.0 loader and a 1.0 image in the low slot,
// with both upper slots empty.
Layout Factory()
{
    return {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 11)};
}

// The factory layout with only the loader region replaced; nullopt leaves that region empty.
Layout WithLoader(std::optional<std::vector<std::uint8_t>> loader)
{
    Layout layout = Factory();
    layout.loader = std::move(loader);
    return layout;
}

std::vector<Scenario> Scenarios()
{
    // The bool chooses whether the expected lines include erasing a previous image, matching
    // whether a case sets previous.
    const auto success = [](bool erasesOld) { return SuccessLines(erasesOld); };
    // The lines of a run that a No ends right after the checks: the question's own text comes back
    // as the error line, and no scan lines follow.
    const auto refusedAt = [](const std::string& question) { return Join({ChecksLines(), {Error(question)}}); };
    std::vector<Scenario> all;

    // The loader: missing, not a loader, or too old asks; Yes goes on, No ends.
    struct LoaderCase {
        std::string name;
        std::optional<std::vector<std::uint8_t>> loader;
        std::optional<std::string> question;
    };
    // Versions compare as decimal numbers, not as dotted parts. 1.89 is below 1.9 and asks, 1.9
    // passes, and 1.10 reads as 1.1 and asks. A firmware image or an empty version in the loader
    // region asks the same question as an old loader.
    const std::vector<LoaderCase> loaders = {
        {"LoaderMissing", std::nullopt, kLoaderMissingQuestion},
        {"NotALoader", FirmwareImage("2.01", 3, 200), kLoaderOldQuestion},
        {"Loader1_89", LoaderImage("1.89"), kLoaderOldQuestion},
        {"Loader1_9", LoaderImage("1.9"), std::nullopt},
        {"Loader1_10", LoaderImage("1.10"), kLoaderOldQuestion},
        {"Loader2_01", LoaderImage("2.01"), std::nullopt},
        {"LoaderWithoutVersion", LoaderImage(""), kLoaderOldQuestion},
    };
    // Each loader case runs once with a Yes and once with a No. When no question is asked, the
    // answer is never read and both variants expect the same success.
    for (const auto& c : loaders) {
        for (bool yes : {true, false}) {
            Scenario s{.name = c.name + (yes ? "_Yes" : "_No"), .layout = WithLoader(c.loader), .answers = {yes}};
            if (c.question)
                s.questions = {*c.question};
            // On success the target is 0x10000 because the factory image at 0x8000 is current, and
            // nothing is erased afterwards because the low slot is kept.
            if (!c.question || yes) {
                s.lines = success(false);
                s.result = true;
                s.target = kSlotMiddle;
            } else {
                s.lines = refusedAt(*c.question);
            }
            all.push_back(s);
        }
    }

    // Where the current image stands decides the target and what is erased after the commit.
    const auto v10 = FirmwareImage("1.0", 12);
    const auto v10b = FirmwareImage("1.0", 13, 6000); // two sectors; its tail outlives the new image's erase
    const auto v105 = FirmwareImage("1.05", 14);
    auto torn = FirmwareImage("1.09", 15);
    torn[100] ^= 0x01; // valid header and tags over a body that no longer adds up to the trailer
    std::vector<std::uint8_t> untagged(6 + 300 + 2, 0x33);
    untagged[0] = 0xD7;
    untagged[1] = 0xE7;
    untagged[4] = 300 & 0xFF;
    untagged[5] = 300 >> 8;
    const auto loader = LoaderImage("2.0");
    // An image only in the low slot is kept: the new image goes to the middle slot and previous
    // stays 0.
    all.push_back({.name = "CurrentAt8000Only",
                   .layout = {.loader = loader, .low = v10},
                   .lines = success(false),
                   .result = true,
                   .target = kSlotMiddle});
    // The two upper slots take turns. The current image in one of them sends the new image to the
    // other, and the current one is erased after the commit.
    all.push_back({.name = "CurrentAt10000Only",
                   .layout = {.loader = loader, .middle = v10},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotHigh,
                   .previous = kSlotMiddle});
    all.push_back({.name = "CurrentAt18000Only",
                   .layout = {.loader = loader, .high = v10},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotMiddle,
                   .previous = kSlotHigh});
    // With 1.0 at 0x10000 and 1.05 at 0x18000, the scan takes the high slot as current, so the new
    // image replaces the 1.0 at the middle slot.
    all.push_back({.name = "BothUpperSlots",
                   .layout = {.loader = loader, .middle = v10b, .high = v105},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotMiddle,
                   .previous = kSlotHigh});
    // An image in the low slot does not change the pick once either upper slot holds one.
    all.push_back({.name = "AllThreeSlots",
                   .layout = {.loader = loader, .low = v10, .middle = v10b, .high = v105},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotMiddle,
                   .previous = kSlotHigh});
    // With no image to compare against, the run stops after the scan, so no target is set and the
    // flash must stay as it was.
    all.push_back(
        {.name = "NoImageInAnySlot",
         .layout = {.loader = loader},
         .lines = Join({ChecksLines(), ScanLines(), {Error("Failed to find new image address for update")}})});
    // The scan does not take the untagged image at 0x18000 as current: 0x10000 stays current and
    // the untagged bytes are overwritten by the new image.
    all.push_back({.name = "UntaggedImageAt18000",
                   .layout = {.loader = loader, .middle = v10, .high = untagged},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotHigh,
                   .previous = kSlotMiddle});
    // The torn image is passed over the same way: the middle slot stays current and the torn slot
    // becomes the target.
    all.push_back({.name = "TornImageAt18000",
                   .layout = {.loader = loader, .middle = v10, .high = torn},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotHigh,
                   .previous = kSlotMiddle});

    // Versions: identical is refused outright, not higher asks.
    const auto compareRefused = [](const std::string& line) {
        // The lines of a run that stops after the version comparison, ending in the given error.
        return Join({ChecksLines(), ScanLines(), CompareLines(), {Error(line)}});
    };
    const Layout at15 = {.loader = loader, .middle = FirmwareImage("1.5", 31)};
    const Layout at19 = {.loader = loader, .middle = FirmwareImage("1.9", 32)};
    // Same version and same seed as the current image, so the file matches it. It is refused
    // without a question, and the supplied Yes is never consumed.
    all.push_back({.name = "IdenticalImage",
                   .layout = at15,
                   .image = FirmwareSpec("1.5", 31),
                   .answers = {true},
                   .lines = compareRefused("New image is identical to the current one in flash")});
    // A higher version goes ahead without asking, so the No answer is never read.
    all.push_back({.name = "NewerVersion",
                   .layout = at15,
                   .image = FirmwareSpec("1.6", 33),
                   .answers = {false},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotHigh,
                   .previous = kSlotMiddle});
    for (bool yes : {true, false}) {
        const std::string answer = yes ? "_Yes" : "_No";
        // EqualVersion has the same version text but seed 34, so it differs from the current image
        // and asks. OlderVersion has 1.10, read as 1.1, against 1.9, so it also asks.
        // OlderQuestion takes the new version first.
        for (const auto& [name, layout, image, question] :
             {std::tuple{"EqualVersion", at15, FirmwareSpec("1.5", 34), OlderQuestion("1.5", "1.5")},
              std::tuple{"OlderVersion", at19, FirmwareSpec("1.10", 35), OlderQuestion("1.10", "1.9")}}) {
            Scenario s{
                .name = name + answer, .layout = layout, .image = image, .answers = {yes}, .questions = {question}};
            if (yes) {
                s.lines = success(true);
                s.result = true;
                s.target = kSlotHigh;
                s.previous = kSlotMiddle;
            } else {
                // A No to the older-image question stops the run after the comparison with nothing
                // written.
                s.lines = compareRefused("Abort: don't update older image");
            }
            all.push_back(s);
        }
    }
    // Both questions in one update, answered in turn.
    const Layout oldLoaderAt19 = {.loader = LoaderImage("1.89"), .middle = FirmwareImage("1.9", 32)};
    // The loader question comes first and the image question second, each consuming the next
    // answer in order.
    all.push_back({.name = "OldLoaderAndOlderImage_YesYes",
                   .layout = oldLoaderAt19,
                   .image = FirmwareSpec("1.10", 35),
                   .answers = {true, true},
                   .questions = {kLoaderOldQuestion, OlderQuestion("1.10", "1.9")},
                   .lines = success(true),
                   .result = true,
                   .target = kSlotHigh,
                   .previous = kSlotMiddle});
    // The Yes to the loader lets the run reach the comparison, where the No ends it.
    all.push_back({.name = "OldLoaderAndOlderImage_YesNo",
                   .layout = oldLoaderAt19,
                   .image = FirmwareSpec("1.10", 35),
                   .answers = {true, false},
                   .questions = {kLoaderOldQuestion, OlderQuestion("1.10", "1.9")},
                   .lines = compareRefused("Abort: don't update older image")});

    // The chip and the file.
    const auto notSupported = Join({{Status("Verifying new image"), Status("Checing flash device id"),
                                     Error("Error: Flash device not support\n")}});
    // The id check ends the run right after its status line, before any of the usual check lines.
    all.push_back({.name = "OtherDeviceId", .layout = Factory(), .device = 0xB5, .lines = notSupported});
    // Both id bytes are valid values but sit in each other's place, and this is still rejected, so
    // the check compares each byte with its own expected value.
    all.push_back({.name = "SwappedIdBytes",
                   .layout = Factory(),
                   .manufacturer = kExpectedDevice,
                   .device = kExpectedManufacturer,
                   .lines = notSupported});
    // Files refused in memory: the only line is the verifying status, and the test asserts that no
    // adapter call was made. The Yes answer is never read.
    for (const auto& [name, file] :
         {std::pair{"FileWithoutTags", NewFile::WithoutTags}, std::pair{"EmptyFile", NewFile::Empty},
          std::pair{"FileOf16383Bytes", NewFile::TooLongForTrailer}})
        all.push_back({.name = name,
                       .layout = Factory(),
                       .file = file,
                       .answers = {true},
                       .lines = {Status("Verifying new image")}});
    return all;
}

class UpdateScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(UpdateScenario, LinesQuestionsResultAndFlash)
{
    const Scenario& s = GetParam();
    sim::SimConfig config;
    // Tracing makes the adapter record every call, which SectorErases, FlashWrites and
    // CommittedLast read below.
    config.trace = true;
    config.manufacturerId = s.manufacturer;
    config.deviceId = s.device;
    SimBench bench(config);
    // PutLayout returns the flash contents as laid out, the baseline for every flash comparison.
    const auto before = PutLayout(bench, s.layout);
    TempDir dir;
    const auto file = FileBytes(s);

    RecordingUpdate update;
    update.answers = s.answers;
    // Load accepts even the malformed files; refusing them is left to Run.
    ASSERT_TRUE(update.Load(dir.Write("new.bin", file)));
    const bool result = update.Run();

    EXPECT_EQ(update.lines, s.lines);
    EXPECT_EQ(update.questions, s.questions);
    EXPECT_EQ(result, s.result);
    // The success callback fires exactly once on success and never on failure.
    EXPECT_EQ(update.okCalls, s.result ? 1 : 0);
    EXPECT_TRUE(update.outside.empty());
    if (s.result) {
        ASSERT_FALSE(update.percents.empty());
        EXPECT_EQ(update.percents.back(), 100);
    }
    // A run with a single expected line is a file refused before the device, so the adapter's call
    // count must still be zero.
    if (s.lines.size() == 1) {
        EXPECT_EQ(bench.Adapter().CallCount(), 0u) << "a file refused in memory reaches the adapter";
    }

    const auto trace = bench.Adapter().Trace();
    const auto erases = SectorErases(trace);
    // No target means nothing was committed: the flash must match byte for byte, with no write or
    // erase in the trace.
    if (s.target == 0) {
        EXPECT_TRUE(SameFlash(bench.Flash(), before));
        EXPECT_TRUE(FlashWrites(trace).empty());
        EXPECT_TRUE(erases.empty());
        return;
    }

    // The committed image is the file plus its trailer; the in-a-row test uses size() + 2 for the
    // same length.
    const auto image = WithTrailer(file);
    auto expected = before;
    // Only the sectors covering the new image are erased. Bytes past them keep their old values,
    // such as the tail of the two-sector v10b.
    EraseSectors(expected, s.target, static_cast<std::uint32_t>(image.size()));
    Place(expected, s.target, image);
    // The expected erase order is the target's sectors first, then the previous image's sectors,
    // all compared as one exact sequence.
    std::vector<std::uint32_t> expectedErases = SectorsCovering(s.target, static_cast<std::uint32_t>(image.size()));
    std::size_t previousSize = 0;
    if (s.previous) {
        // The previous image's size as it was laid out decides which of its sectors are cleared.
        previousSize = s.layout.At(s.previous)->size();
        EraseSectors(expected, s.previous, static_cast<std::uint32_t>(previousSize));
        for (std::uint32_t sector : SectorsCovering(s.previous, static_cast<std::uint32_t>(previousSize)))
            expectedErases.push_back(sector);
    }
    EXPECT_TRUE(SameFlash(bench.Flash(), expected));
    EXPECT_TRUE(CommittedLast(trace, s.target, static_cast<std::uint32_t>(image.size())));

    std::vector<std::uint32_t> erased;
    for (const auto& e : erases)
        erased.push_back(e.sector);
    EXPECT_EQ(erased, expectedErases);
    // The previous image is touched only after the commit byte was written and read back.
    const auto writes = FlashWrites(trace);
    ASSERT_FALSE(writes.empty());
    // The last flash write in the trace is the commit, so the call right after it must be a read
    // back of the target slot's first byte.
    const auto commit = writes.back().position;
    ASSERT_LT(commit + 1, trace.size());
    EXPECT_EQ(trace[commit + 1].code, kRequestRead);
    EXPECT_EQ(FlashOffsetOf(trace[commit + 1].address), s.target);
    for (const auto& e : erases) {
        // Only erases inside the previous image's range are held to coming after that read back;
        // the target's own erases come earlier.
        if (s.previous && e.sector >= s.previous && e.sector < s.previous + previousSize) {
            EXPECT_GT(e.position, commit + 1) << "sector 0x" << std::hex << e.sector << " erased before the commit";
        }
    }
}

// gtest builds each test's name from the scenario name, so the names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, UpdateScenario, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

// The first update from a factory adapter fills 0x10000 and keeps 0x8000; the second, on the
// same update object, fills 0x18000 and only then erases 0x10000.
TEST(UpdatesInARow, SecondUpdateMovesToTheOtherUpperSlot)
{
    SimBench bench;
    const auto before = PutLayout(bench, Factory());
    TempDir dir;
    RecordingUpdate update;
    const auto first = BuildImageFile(FirmwareSpec("1.1", 41));
    // A 5000-byte body spans two sectors at 0x18000, while the first image fits in one at 0x10000,
    // which gives the three erases checked below.
    const auto second = BuildImageFile(FirmwareSpec("1.2", 42, 5000));

    ASSERT_TRUE(update.Load(dir.Write("first.bin", first)));
    ASSERT_TRUE(update.Run());
    // The first run finds the current image at 0x8000 and keeps it, so no erase line appears.
    EXPECT_EQ(update.lines, SuccessLines(false));
    auto expected = before;
    Place(expected, kSlotMiddle, WithTrailer(first));
    EXPECT_TRUE(SameFlash(bench.Flash(), expected));

    // The trace and lines are cleared so the second run is checked alone. Questions are not
    // cleared, so the empty check covers both runs.
    bench.Adapter().ClearTrace();
    update.lines.clear();
    ASSERT_TRUE(update.Load(dir.Write("second.bin", second)));
    ASSERT_TRUE(update.Run());
    EXPECT_EQ(update.lines, SuccessLines(true));
    EXPECT_TRUE(update.questions.empty());
    // The first image's committed length is its file size plus the two trailer bytes, all of it
    // within one sector.
    EraseSectors(expected, kSlotMiddle, static_cast<std::uint32_t>(first.size() + 2));
    Place(expected, kSlotHigh, WithTrailer(second));
    EXPECT_TRUE(SameFlash(bench.Flash(), expected));

    const auto trace = bench.Adapter().Trace();
    EXPECT_TRUE(CommittedLast(trace, kSlotHigh, static_cast<std::uint32_t>(second.size() + 2)));
    const auto erases = SectorErases(trace);
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[0].sector, kSlotHigh);
    EXPECT_EQ(erases[1].sector, kSlotHigh + kSectorSize);
    EXPECT_EQ(erases[2].sector, kSlotMiddle);
    const auto writes = FlashWrites(trace);
    ASSERT_FALSE(writes.empty());
    // The middle slot is erased only after the last flash write, which is the commit.
    EXPECT_GT(erases[2].position, writes.back().position);
}

// When erasing the previous image fails, the outcome follows what the slot scan now takes as
// current: the old image at 0x18000 still winning is a failure, anything else a success.
struct OldEraseCase {
    // Names the case and doubles as its gtest name.
    const char* name;
    // The slot holding the image being replaced; the new image goes to the other upper slot.
    std::uint32_t previous;
    std::uint32_t bodyLength;    // of the previous image
    std::uint32_t failingSector; // whose erase command is lost
    // The expected Run result and ok count.
    bool result;
    std::vector<std::string> details{}; // the detail lines after the error line
};

// The detail lines of an update, which the dialogs leave out and the command line shows.
std::vector<std::string> Details(const RecordingUpdate& update)
{
    // Keeps only error events marked as details, in the order the update produced them.
    std::vector<std::string> details;
    for (const UpdateEvent& event : update.events)
        if (event.kind == UpdateEventKind::Error && event.detail)
            details.push_back(event.Text());
    return details;
}

// The call that carries the first erase of sector in a healthy run of the update of path over
// layout; 0 when there is none.
std::uint64_t FirstEraseCall(const Layout& layout, const std::string& path, std::uint32_t sector)
{
    // A fresh bench with the same layout, so the healthy run matches the faulty one call for call
    // up to the lost erase.
    SimBench bench;
    PutLayout(bench, layout);
    RecordingUpdate update;
    // Returns 0 when the healthy run itself fails, which the caller's assertion turns into a test
    // failure.
    if (!update.Load(path) || !update.Run())
        return 0;
    for (const auto& e : SectorErases(bench.Adapter().Trace()))
        if (e.sector == sector)
            return bench.Adapter().Trace()[e.position].index;
    return 0;
}
void PrintTo(const OldEraseCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateOldImageErase : public ::testing::TestWithParam<OldEraseCase> {};

TEST_P(UpdateOldImageErase, ResultFollowsTheScan)
{
    const auto& c = GetParam();
    // The image being replaced: version 1.0 with the case's body length. 6000 bytes make it span
    // two sectors.
    const auto old = FirmwareImage("1.0", 51, c.bodyLength);
    Layout layout{.loader = LoaderImage("2.0")};
    (c.previous == kSlotHigh ? layout.high : layout.middle) = old;
    const auto file = BuildImageFile(FirmwareSpec("1.1", 52));
    // The target is whichever upper slot the old image does not occupy.
    const std::uint32_t target = c.previous == kSlotHigh ? kSlotMiddle : kSlotHigh;
    TempDir dir;
    const auto path = dir.Write("new.bin", file);

    // Find the call that carries the lost erase cycle in a healthy run of the same update.
    const std::uint64_t lost = FirstEraseCall(layout, path, c.failingSector);
    ASSERT_NE(lost, 0u);

    SimBench bench;
    PutLayout(bench, layout);
    // The refusal lands on the same erase command only because this run repeats the healthy run's
    // calls up to that point.
    bench.Adapter().ArmRefusal(lost);
    RecordingUpdate update;
    ASSERT_TRUE(update.Load(path));
    EXPECT_EQ(update.Run(), c.result);
    // Both outcomes share every line up to the old-image erase; only the tail differs.
    const auto tail = c.result ? CompleteLines() : std::vector<Line>{Error("Failed to erase old flash image")};
    EXPECT_EQ(update.lines, Join({ChecksLines(), ScanLines(), CompareLines(), ProgramLines(), EraseOldLines(), tail}));
    EXPECT_EQ(Details(update), c.details);
    EXPECT_EQ(update.okCalls, c.result ? 1 : 0);
    // The new image stays committed at the target whatever the old erase did, since the commit
    // comes before it.
    EXPECT_TRUE(Holds(bench.Flash(), target, WithTrailer(file)));
    // Reopening and scanning again shows which slot a later session would take as current.
    bench.Reopen();
    const auto scan = ScanSlots();
    ASSERT_TRUE(scan.found);
    // Success exactly when the new image now wins the scan; the failing case still finds the old
    // one.
    EXPECT_EQ(scan.slot, c.result ? target : c.previous);
    // Only a failure in the first sector leaves the previous image whole.
    EXPECT_EQ(Holds(bench.Flash(), c.previous, old), c.failingSector == c.previous);
}

// The first case loses the erase of the only sector, so the old image stays whole and still wins.
// The second loses its second sector after the first was cleared. The third leaves a whole old
// image at 0x10000 that the scan does not prefer.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateOldImageErase,
                         ::testing::Values(OldEraseCase{"OldAt18000StaysCurrent",
                                                        kSlotHigh,
                                                        300,
                                                        kSlotHigh,
                                                        false,
                                                        {"The erase was clearing the replaced image in slot 0x18000; "
                                                         "the new image in slot 0x10000 is committed."}},
                                           OldEraseCase{"OldAt18000SpoiledBeforeTheFailure", kSlotHigh, 6000,
                                                        kSlotHigh + kSectorSize, true},
                                           OldEraseCase{"OldAt10000", kSlotMiddle, 300, kSlotMiddle, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A simulated erase time in microseconds, given to the bench config below.
constexpr std::uint32_t kSlowEraseMicros = 800'000;

// A failed erase of the slot the new image was to take says which slot it was clearing and that
// the current image was not touched; the update ends before its commit, the flash outside the
// target slot as it was.
TEST(UpdateTargetErase, AFailureNamesTheSlotAndLeavesTheCurrentImageWhole)
{
    const auto v10 = FirmwareImage("1.0", 53);
    const struct {
        const char* name;
        Layout layout;
        std::uint32_t target;
        std::string detail;
    } cases[] = {
        {"current at 0x8000",
         {.loader = LoaderImage("2.0"), .low = v10},
         kSlotMiddle,
         "The erase was clearing slot 0x10000 for the new image; the current image in slot 0x08000 was not touched."},
        {"current at 0x10000",
         {.loader = LoaderImage("2.0"), .middle = v10},
         kSlotHigh,
         "The erase was clearing slot 0x18000 for the new image; the current image in slot 0x10000 was not touched."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.Write("new.bin", BuildImageFile(FirmwareSpec("1.1", 54)));
        // An erase slower than the update waits for.
        sim::SimConfig config;
        config.eraseMicros = kSlowEraseMicros;
        SimBench bench(config);
        const auto before = PutLayout(bench, c.layout);
        RecordingUpdate update;
        ASSERT_TRUE(update.Load(path));
        // The run fails before the commit, so no image in the target slot is committed.
        EXPECT_FALSE(update.Run());
        EXPECT_EQ(update.lines, Join({ChecksLines(),
                                      ScanLines(),
                                      CompareLines(),
                                      {Status("Preparing to write new image to flash"), Error("Erasing new image"),
                                       Error("Failed to erase old flash image")}}));
        EXPECT_EQ(Details(update), std::vector<std::string>{c.detail});
        EXPECT_EQ(update.outcome.outcome, OutcomeClass::Failed);
        EXPECT_EQ(update.outcome.lastError, "Failed to erase old flash image");
        EXPECT_TRUE(update.outcome.StoppedBeforeCommit());
        const auto flash = bench.Flash();
        // Only the first kPageSize bytes from the target may differ; every other byte must equal
        // its laid-out value.
        for (std::size_t at = 0; at < flash.size(); ++at) {
            if (at < c.target || at >= c.target + kPageSize) {
                ASSERT_EQ(flash[at], before[at]) << "changed outside the target slot at " << at;
            }
        }
    }
}

} // namespace

// The whole update's share only goes forward, ends at 100, and moves with the device calls: no
// phase takes a big jump, whatever the two images' sizes.
TEST(UpdateOverallProgress, OnlyGoesForwardAndEndsAtOneHundred)
{
    const struct {
        const char* name;
        std::uint32_t oldBody, newBody;
    } cases[] = {{"small over small", 300, 300}, {"large over small", 300, 16370}, {"small over large", 16370, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBench bench;
        // The new image goes to 0x18000 and the middle image is erased afterwards, so both sizes
        // feed the run's phases.
        PutLayout(bench, {.loader = LoaderImage("2.0"),
                          .low = FirmwareImage("1.0", 51),
                          .middle = FirmwareImage("1.1", 52, c.oldBody)});
        TempDir dir;
        RecordingUpdate update;
        ASSERT_TRUE(update.Load(dir.Write("new.bin", BuildImageFile(FirmwareSpec("1.2", 53, c.newBody)))));
        ASSERT_TRUE(update.Run());
        ASSERT_FALSE(update.overall.empty());
        // is_sorted accepts equal neighbours, so the share may stand still but never drop.
        EXPECT_TRUE(std::is_sorted(update.overall.begin(), update.overall.end()));
        EXPECT_EQ(update.overall.back(), 100);
        int largestStep = 0;
        for (std::size_t i = 1; i < update.overall.size(); ++i)
            largestStep = std::max(largestStep, update.overall[i] - update.overall[i - 1]);
        // The largest rise between two reports must stay within 10 points.
        EXPECT_LE(largestStep, 10) << "a phase was weighted far from its calls";
    }
}
