// Updates over a flash where an image whose checksum trailer does not match stands ahead of the
// current one: a loader that checks header and tag block only starts that image, and the update
// erases it, so the version check compares the new image with it as well.
#include "tests/update/update_harness.h"

#include <gtest/gtest.h>

namespace {

// A 2.1 with valid header and tags whose body no longer adds up to its trailer.
std::vector<std::uint8_t> Damaged21()
{
    auto image = FirmwareImage("2.1", 61, 700);
    image[kImageHeaderSize + 10] ^= 0x01;
    return image;
}

struct DamagedLayout {
    const char* name;
    Layout layout;
    std::uint32_t current;   // the slot the scan takes
    std::uint32_t damaged;   // the damaged image's slot
    std::uint32_t target;    // where the new image goes
    std::uint32_t eraseSlot; // erased after the commit
    std::vector<std::uint32_t> eraseSlots;
};

std::vector<DamagedLayout> Layouts()
{
    const auto loader = LoaderImage("2.0");
    const auto v10 = FirmwareImage("1.0", 62);
    return {
        {"damaged 2.1 at 0x18000 ahead of the new slot, 1.0 at 0x8000",
         {.loader = loader, .low = v10, .high = Damaged21()},
         kSlotLow,
         kSlotHigh,
         kSlotMiddle,
         kSlotHigh,
         {kSlotHigh}},
        {"damaged 2.1 at 0x18000 in the new slot, 1.0 at 0x10000",
         {.loader = loader, .middle = v10, .high = Damaged21()},
         kSlotMiddle,
         kSlotHigh,
         kSlotHigh,
         kSlotMiddle,
         {kSlotHigh, kSlotMiddle}},
        {"damaged 2.1 at 0x10000 in the new slot, 1.0 at 0x8000",
         {.loader = loader, .low = v10, .middle = Damaged21()},
         kSlotLow,
         kSlotMiddle,
         kSlotMiddle,
         0,
         {kSlotMiddle}},
    };
}

struct VersionCase {
    const char* version;
    std::uint32_t seed;
    std::optional<std::string> question; // asked with the damaged image's version
};

TEST(UpdateDamagedImageAhead, TheVersionCheckComparesWithTheImageAHeaderOnlyLoaderStarts)
{
    const VersionCase versions[] = {
        {"2.0", 63, OlderQuestion("2.0", "2.1")}, // newer than 1.0, older than 2.1
        {"2.1", 64, OlderQuestion("2.1", "2.1")}, // equal to the damaged one, other bytes
        {"0.9", 65, OlderQuestion("0.9", "2.1")}, // older than both: the higher one is named
        {"2.2", 66, std::nullopt},                // newer than both
        // Byte for byte the current image: held by a loader that checks the trailer, not by one
        // that starts the damaged image, so it is written like any other.
        {"1.0", 62, OlderQuestion("1.0", "2.1")},
    };
    for (const DamagedLayout& l : Layouts()) {
        for (const VersionCase& v : versions) {
            for (bool yes : {true, false}) {
                if (!v.question && !yes)
                    continue;
                SCOPED_TRACE(std::string(l.name) + ", new " + v.version + (yes ? ", Yes" : ", No"));
                SimBench bench;
                const auto before = PutLayout(bench, l.layout);
                TempDir dir;
                const auto file = BuildImageFile(FirmwareSpec(v.version, v.seed));
                RecordingUpdate update;
                update.answers = {yes};
                ASSERT_TRUE(update.Load(dir.Write("new.bin", file)));
                const bool result = update.Run();

                EXPECT_EQ(update.questions,
                          v.question ? std::vector<std::string>{*v.question} : std::vector<std::string>{});
                const UpdateOutcome& o = update.outcome;
                EXPECT_EQ(o.previousVersion, "1.0");
                EXPECT_EQ(o.previousSlot, l.current);
                EXPECT_EQ(o.targetSlot, l.target);
                EXPECT_EQ(o.headerOnlyVersion, "2.1");
                EXPECT_EQ(o.headerOnlySlot, l.damaged);
                EXPECT_EQ(o.eraseSlot, l.eraseSlot);
                EXPECT_EQ(o.eraseSlots, l.eraseSlots);
                if (!yes) {
                    EXPECT_FALSE(result);
                    EXPECT_EQ(o.outcome, OutcomeClass::Declined);
                    EXPECT_EQ(
                        update.lines,
                        Join({ChecksLines(), ScanLines(), CompareLines(), {Error("Abort: don't update older image")}}));
                    EXPECT_TRUE(SameFlash(bench.Flash(), before));
                    continue;
                }
                EXPECT_TRUE(result);
                EXPECT_EQ(o.outcome, OutcomeClass::Updated);
                EXPECT_EQ(update.lines, SuccessLines(l.eraseSlot != 0));
                auto expected = before;
                const auto image = WithTrailer(file);
                EraseSectors(expected, l.target, static_cast<std::uint32_t>(image.size()));
                Place(expected, l.target, image);
                if (l.eraseSlot != 0)
                    EraseSectors(expected, l.eraseSlot, static_cast<std::uint32_t>(l.layout.At(l.eraseSlot)->size()));
                EXPECT_TRUE(SameFlash(bench.Flash(), expected));
            }
        }
    }
}

// Where the damaged image's version is below the current one's, today's question stands.
TEST(UpdateDamagedImageAhead, ALowerDamagedImageLeavesTheQuestionAboutTheCurrentOne)
{
    auto damaged = FirmwareImage("0.5", 67);
    damaged[kImageHeaderSize + 10] ^= 0x01;
    SimBench bench;
    PutLayout(bench, {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 62), .high = damaged});
    TempDir dir;
    RecordingUpdate update;
    update.answers = {true};
    ASSERT_TRUE(update.Load(dir.Write("new.bin", BuildImageFile(FirmwareSpec("0.9", 68)))));
    EXPECT_TRUE(update.Run());
    EXPECT_EQ(update.questions, std::vector<std::string>{OlderQuestion("0.9", "1.0")});
    EXPECT_EQ(update.outcome.headerOnlyVersion, "0.5");
}

} // namespace
