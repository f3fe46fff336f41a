// Image records: built from a file, read from the simulator's flash, the slot scan, and the
// comparison of two records.
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "image/flash_image.h"
#include "image/image_builder.h"
#include "tests/support/sim_bench.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using Bytes = std::vector<std::uint8_t>;

// gtest uses the case's name as the test name, so each name in a table must be unique and made
// only of letters, digits or underscores.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Adds the first count bytes and keeps the low 16 bits, which is the sum modulo 65536. For
// example, 300 bytes of 0xFF give 76500, stored as 10964.
std::uint16_t Sum(const Bytes& bytes, std::size_t count)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<std::uint16_t>(sum);
}

// The body length sits little-endian in bytes 4 and 5, and only its low 16 bits fit. For example,
// 16385 is stored as 0x01, 0x40.
void SetBodyLength(Bytes& image, std::uint32_t length)
{
    image[4] = static_cast<std::uint8_t>(length);
    image[5] = static_cast<std::uint8_t>(length >> 8);
}

// A record full of a marker byte, to see which fields an operation leaves alone.
std::unique_ptr<FlashImage> Marked()
{
    // 0xAB in every byte of the record. slotOffset and eraseAfterUpdate then get values of their
    // own, so a test can see they are left alone.
    auto image = std::make_unique<FlashImage>();
    std::memset(image.get(), 0xAB, sizeof *image);
    image->slotOffset = 0x1234;
    image->eraseAfterUpdate = 7;
    return image;
}

// recordWritten is not the same as being accepted: an untagged image is refused with NoTags, yet
// its bytes are written into the record.
struct FileCase {
    const char* name;
    Bytes file;
    ImageRefusal refusal; // None: a valid tagged image
    bool recordWritten;   // the bytes got into the record
};

class FromFile : public testing::TestWithParam<FileCase> {};

TEST_P(FromFile, BuildsTheRecordWithItsOwnLengthAndTrailer)
{
    const FileCase& c = GetParam();
    const bool accepted = c.refusal == ImageRefusal::None;
    auto image = Marked();
    const auto length = static_cast<std::uint32_t>(c.file.size());

    EXPECT_EQ(ImageFromFile(*image, c.file.data(), length), accepted);
    // The reason comes from the same steps and leaves the record as ImageFromFile does.
    auto again = Marked();
    EXPECT_EQ(BuildImageRecord(*again, c.file.data(), length), c.refusal);
    // Both records start from the same marked state, so byte equality shows that BuildImageRecord
    // writes exactly what ImageFromFile writes.
    EXPECT_EQ(std::memcmp(again.get(), image.get(), sizeof *image), 0);

    // The header fields of the same bytes, as inspect shows them, whatever the verdict: the
    // checksum is the one the record's trailer gets, over the true body length.
    const ImageHeaderFields header = ReadImageHeaderFields(c.file.data(), length, length);
    ASSERT_EQ(header.present, length >= 6);
    if (header.present) {
        EXPECT_EQ(header.magicValid, c.refusal != ImageRefusal::Magic);
        EXPECT_EQ(header.valid, c.refusal != ImageRefusal::Magic && c.refusal != ImageRefusal::BodyLength);
        // The stated length is read back as stored, even when wrong. bodyLength is always the file
        // size minus the 6-byte header.
        EXPECT_EQ(header.statedBodyLength, c.file[4] | (c.file[5] << 8));
        EXPECT_EQ(header.bodyLength, static_cast<long>(length) - 6);
        Bytes replaced = c.file;
        // The expected checksum is over the bytes with the stored length replaced by the true one.
        // StoredLengthWrongIsReplaced stores 5, yet the sum covers bytes 4 and 5 reading 300.
        SetBodyLength(replaced, length - 6);
        EXPECT_TRUE(header.checksumKnown);
        EXPECT_EQ(header.checksum, Sum(replaced, length));
    }

    EXPECT_EQ(image->slotOffset, 0x1234u);
    EXPECT_EQ(image->eraseAfterUpdate, 7);
    // A refusal before writing leaves the record byte for byte as Marked left it.
    if (!c.recordWritten) {
        const auto untouched = Marked();
        EXPECT_EQ(std::memcmp(image.get(), untouched.get(), sizeof *image), 0);
        return;
    }
    Bytes expected = c.file;
    SetBodyLength(expected, length - 6);
    const std::uint16_t sum = Sum(expected, length);
    // The trailer is the checksum high byte first, unlike the little-endian length in the header.
    expected.push_back(static_cast<std::uint8_t>(sum >> 8));
    expected.push_back(static_cast<std::uint8_t>(sum));
    EXPECT_EQ(Bytes(image->area, image->area + length + 2), expected);
    // totalLength counts header and body only, not the two trailer bytes.
    EXPECT_EQ(image->totalLength, length);
    EXPECT_EQ(image->checksum, sum);
    // 1 for an accepted tagged image; 0 for the NoTags cases, whose bytes are still written.
    EXPECT_EQ(image->tags.found, accepted ? 1 : 0);
}

Bytes File(std::uint32_t bodyLength, const char* version = "1.1")
{
    // The seed is the body length, so images of different lengths also differ in content.
    return BuildImageFile({.version = version, .bodyLength = bodyLength, .seed = bodyLength});
}

Bytes WithStoredLength(Bytes file, std::uint32_t length)
{
    SetBodyLength(file, length);
    return file;
}

Bytes WithByte(Bytes file, std::size_t at, std::uint8_t value)
{
    file[at] = value;
    return file;
}

// Correct magic and length, but a body of 0x41 filler, so no tag can be found.
Bytes Untagged(std::uint32_t bodyLength)
{
    Bytes file(6 + bodyLength, 0x41);
    file[0] = 0xD7;
    file[1] = 0xE7;
    SetBodyLength(file, bodyLength);
    return file;
}

// File(16376) is 16382 bytes, and with its 2-byte trailer 16384, which is accepted. File(16377) is
// 16383 bytes plus trailer and is refused, so 16384 bytes for header, body and trailer together is
// the limit. A stored length of 16384 passes even though it is replaced, while 16385 is refused as
// BodyLength. WrongMagicAndStoredLength shows the magic is judged before the stored length.
INSTANTIATE_TEST_SUITE_P(
    Images, FromFile,
    testing::Values(
        FileCase{"Tagged", File(300), ImageRefusal::None, true},
        FileCase{"StoredLengthWrongIsReplaced", WithStoredLength(File(300), 5), ImageRefusal::None, true},
        FileCase{"StoredLengthAtTheLimit", WithStoredLength(File(300), 16384), ImageRefusal::None, true},
        FileCase{"StoredLengthTooLong", WithStoredLength(File(300), 16385), ImageRefusal::BodyLength, false},
        FileCase{"CarriedBytesKept", WithByte(WithByte(File(300), 2, 0x12), 3, 0x34), ImageRefusal::None, true},
        FileCase{"WrongMagic", WithByte(File(300), 1, 0xE6), ImageRefusal::Magic, false},
        FileCase{"WrongMagicAndStoredLength", WithByte(WithStoredLength(File(300), 16385), 0, 0xD6),
                 ImageRefusal::Magic, false},
        FileCase{"SixBytes", Bytes{0xD7, 0xE7, 0, 0, 0, 0}, ImageRefusal::Length, false},
        FileCase{"SevenBytesUntagged", Untagged(1), ImageRefusal::NoTags, true},
        FileCase{"Untagged", Untagged(500), ImageRefusal::NoTags, true},
        FileCase{"LongestWhoseTrailerFits", File(16376), ImageRefusal::None, true},
        FileCase{"TrailerWouldNotFit16383", File(16377), ImageRefusal::Length, false},
        FileCase{"TrailerWouldNotFit16384", File(16378), ImageRefusal::Length, false},
        FileCase{"TooLong16385", File(16379), ImageRefusal::Length, false}),
    CaseName<FileCase>);

// Too short for a header, there is nothing to show; with only the header at hand, no checksum.
TEST(HeaderFields, WithoutHeaderOrWithoutTheWholeImage)
{
    const Bytes file = File(300);
    // Five bytes are short of the 6-byte header, so every flag is false and both lengths are -1.
    const ImageHeaderFields none = ReadImageHeaderFields(file.data(), 5, 5);
    EXPECT_FALSE(none.present || none.magicValid || none.valid || none.checksumKnown);
    EXPECT_EQ(none.statedBodyLength, -1);
    EXPECT_EQ(none.bodyLength, -1);
    // A total of 70000 with only 6 bytes at hand: the header is read and the body length comes
    // from the total, but the checksum stays unknown.
    const ImageHeaderFields headOnly = ReadImageHeaderFields(file.data(), 70000, 6);
    EXPECT_TRUE(headOnly.present && headOnly.valid);
    EXPECT_EQ(headOnly.statedBodyLength, 300);
    EXPECT_EQ(headOnly.bodyLength, 70000 - 6);
    EXPECT_FALSE(headOnly.checksumKnown);
}

// An image that ends in its version digits, with bytes 2 and 3 chosen so that its checksum
// trailer reads as two more digits.
Bytes FileWithDigitTrailer()
{
    // Bytes 2 and 3 can raise the sum by at most 510. While the checksum still misses "34" by
    // more, a 0xFF is inserted after the header and the length is refreshed. Each pass lowers the
    // missing amount modulo 65536 until it fits. Byte 2 then takes up to 255 and byte 3 the rest.
    Bytes file = BuildImageFile({.version = "1.2", .bodyLength = 200});
    file.pop_back();                     // the builder's zero behind the digits
    const std::uint32_t target = 0x3334; // "34"
    std::uint32_t missing = 0;
    for (;;) {
        SetBodyLength(file, static_cast<std::uint32_t>(file.size() - 6));
        missing = (target - Sum(file, file.size())) % 65536;
        if (missing <= 510)
            break;
        file.insert(file.begin() + 6, 0xFF);
    }
    file[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(missing, 255));
    file[3] = static_cast<std::uint8_t>(missing - file[2]);
    return file;
}

TEST(FromFile, VersionDigitsEndAtTheBodyNotAtTheTrailer)
{
    const Bytes file = FileWithDigitTrailer();
    auto image = std::make_unique<FlashImage>();
    ASSERT_TRUE(ImageFromFile(*image, file.data(), static_cast<std::uint32_t>(file.size())));
    // Body, trailer and version together read "1.234". The version tag must stop at totalLength,
    // not run on into the trailer.
    ASSERT_EQ(image->area[file.size()], '3');
    ASSERT_EQ(image->area[file.size() + 1], '4');
    EXPECT_STREQ(image->tags.version, "1.2");

    SimBench bench;
    // The same bytes, trailer included, go through the flash read path, which must stop at the
    // body too.
    bench.Put(0x10000, Bytes(image->area, image->area + file.size() + 2));
    const RunningFlag running{1};
    ASSERT_TRUE(ReadFlashImage(0x10000, *image, &running));
    EXPECT_STREQ(image->tags.version, "1.2");
}

class ReadImage : public testing::Test {
protected:
    SimBench bench;
    RunningFlag running{1};
    std::unique_ptr<FlashImage> image = Marked();

    // Keeps only the requests sent to the simulated adapter. const_cast is needed because Trace is
    // called on a non-const bench.
    std::vector<sim::TraceEntry> Reads() const
    {
        std::vector<sim::TraceEntry> out;
        for (auto& e : const_cast<SimBench&>(bench).Adapter().Trace())
            if (e.kind == sim::CallKind::UsbRequest)
                out.push_back(e);
        return out;
    }
};

TEST_F(ReadImage, FillsTheRecordFromASlot)
{
    const Bytes bytes = bench.PutImage(0x10000, {.version = "3.4", .loader = false, .bodyLength = 1000, .seed = 3});

    ASSERT_TRUE(ReadFlashImage(0x10000, *image, &running));

    // 1006 is the 6-byte header plus the 1000-byte body. The 1008 bytes compared include the
    // trailer, and the rest of the area must be zero, not the 0xAB marker.
    EXPECT_EQ(image->totalLength, 1006);
    EXPECT_EQ(image->checksum, Sum(bytes, 1006));
    EXPECT_EQ(Bytes(image->area, image->area + 1008), bytes);
    EXPECT_EQ(Bytes(image->area + 1008, image->area + sizeof image->area), Bytes(sizeof image->area - 1008, 0));
    // Reading from flash resets both slot fields to 0, where ImageFromFile kept the marked values.
    EXPECT_EQ(image->slotOffset, 0u);
    EXPECT_EQ(image->eraseAfterUpdate, 0);
    EXPECT_STREQ(image->tags.version, "3.4");
    const auto reads = Reads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].address, 0x828000u);
    // The first request reads only the 6-byte header.
    EXPECT_EQ(reads[0].length, 6);
}

TEST_F(ReadImage, TheLongestBodyThatFitsIsRead)
{
    bench.PutImage(0x10000, {.bodyLength = 16376});
    EXPECT_TRUE(ReadFlashImage(0x10000, *image, &running));
    EXPECT_EQ(image->totalLength, 16382);
}

// Header, body and trailer would not fit the record: no image, and nothing read behind the header.
TEST_F(ReadImage, ABodyTooLongForTheRecordIsNoImage)
{
    // Every stored length past 16376 makes header, body and trailer exceed 16384 bytes.
    for (const std::uint32_t bodyLength : {16377u, 16378u, 16380u, 16384u}) {
        SCOPED_TRACE(bodyLength);
        bench.Adapter().ClearTrace();
        // The flash holds a valid image of 16376 body bytes, but the header now claims more.
        Bytes bytes = BuildFlashImageBytes({.bodyLength = 16376});
        SetBodyLength(bytes, bodyLength);
        bench.Put(0x10000, bytes);
        EXPECT_FALSE(ReadFlashImage(0x10000, *image, &running));
        // One request, the header, and nothing read behind it.
        EXPECT_EQ(Reads().size(), 1u);
    }
}

TEST_F(ReadImage, WhatIsNotAnImage)
{
    struct Row {
        const char* name;
        Bytes bytes;
        bool refuseHeaderRead;
    };
    Bytes wrongMagic = BuildFlashImageBytes({});
    wrongMagic[0] = 0xD6;
    Bytes untagged = Untagged(400);
    const std::uint16_t sum = Sum(untagged, untagged.size());
    untagged.push_back(static_cast<std::uint8_t>(sum >> 8));
    untagged.push_back(static_cast<std::uint8_t>(sum));
    for (const Row& row :
         {Row{"Erased", Bytes(16, 0xFF), false}, Row{"WrongMagic", wrongMagic, false}, Row{"Untagged", untagged, false},
          Row{"HeaderReadRefused", BuildFlashImageBytes({}), true}}) {
        SCOPED_TRACE(row.name);
        // The 0xFF fill clears what an earlier row left behind the shorter bytes of this row.
        bench.Put(0x8000, Bytes(0x8000, 0xFF));
        bench.Put(0x8000, row.bytes);
        // Arms the very next adapter call, the header read, to be refused.
        if (row.refuseHeaderRead)
            bench.Adapter().ArmRefusal(bench.Adapter().CallCount() + 1);
        // Keeps whatever ReadFlashImage prints on failure out of the test output.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ReadFlashImage(0x8000, *image, &running));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(image->tags.found, 0);
    }
}

TEST_F(ReadImage, AStoppedRunReadsOnlyTheHeaderAndReportsTrue)
{
    const Bytes bytes = bench.PutImage(0x10000, {.bodyLength = 1000});
    running.store(0);
    // A stopped run reports true after the header alone. Only the header reaches the area, while
    // length, checksum and tags stay zero, so true does not mean an image was found.
    EXPECT_TRUE(ReadFlashImage(0x10000, *image, &running));
    EXPECT_EQ(Reads().size(), 1u);
    EXPECT_EQ(Bytes(image->area, image->area + 6), Bytes(bytes.begin(), bytes.begin() + 6));
    EXPECT_EQ(image->totalLength, 0);
    EXPECT_EQ(image->checksum, 0);
    const ImageTags zero{};
    EXPECT_EQ(std::memcmp(&image->tags, &zero, sizeof zero), 0);
}

void StopAtFirstReport(void* context, std::int32_t)
{
    // Clears the running flag on the first progress report, which stops the read partway through
    // the body.
    static_cast<RunningFlag*>(context)->store(0);
}

TEST_F(ReadImage, ARunStoppedDuringTheBodyLeavesTheTagsZero)
{
    bench.PutImage(0x10000, {.bodyLength = 1000});
    SetProgressSink(&StopAtFirstReport, &running);
    const bool result = ReadFlashImage(0x10000, *image, &running);
    // The sink is global, so it is removed again right after the call.
    SetProgressSink(nullptr, nullptr);
    EXPECT_TRUE(result);
    EXPECT_EQ(image->checksum, 0);
    EXPECT_EQ(image->tags.found, 0);
    EXPECT_EQ(image->tags.version[0], 0);
}

enum class Slot { Empty, Whole, Untagged, Torn, TooLong };

const char* VersionOf(std::uint32_t slot)
{
    return slot == kSlotLow ? "1.0" : slot == kSlotMiddle ? "1.1" : "1.2";
}

Bytes SlotBytes(Slot kind, std::uint32_t slot)
{
    // The seed differs per slot, so copies in different slots are not byte-equal.
    Bytes bytes = BuildFlashImageBytes({.version = VersionOf(slot), .bodyLength = 2000, .seed = slot >> 12});
    switch (kind) {
    case Slot::Empty:
        return {};
    case Slot::Whole:
        break;
    case Slot::Untagged: {
        // Lowering the tag's first letter hides it. The trailer is then recomputed over everything
        // before it, so the image stays whole apart from the missing tag.
        const std::string tag = "Application Version";
        auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
        *at = 'a';
        const std::uint16_t sum = Sum(bytes, bytes.size() - 2);
        bytes[bytes.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
        bytes[bytes.size() - 1] = static_cast<std::uint8_t>(sum);
        break;
    }
    case Slot::Torn:
        // Code in front of the tags half-erased: the header and tags survive, the sum does not.
        for (std::size_t i = 100; i < 140; ++i)
            bytes[i] |= 0x81;
        break;
    case Slot::TooLong:
        SetBodyLength(bytes, 16380);
        break;
    }
    return bytes;
}

struct LayoutCase {
    const char* name;
    Slot low, middle, high;
    bool found;
    std::uint32_t slot;
    std::uint32_t newSlot;
    std::vector<std::uint32_t> slotsRead; // in the order read
};

class CurrentImage : public testing::TestWithParam<LayoutCase> {};

std::uint32_t SlotOf(const sim::TraceEntry& e)
{
    // Maps a request address back to the slot it reads, so the trace can be grouped by slot.
    return ((e.address >> 16) - 0x80) * kPageSize;
}

std::vector<std::uint32_t> SlotsRead(const std::vector<sim::TraceEntry>& trace)
{
    std::vector<std::uint32_t> slots;
    for (const auto& e : trace) {
        if (e.kind != sim::CallKind::UsbRequest)
            continue;
        const std::uint32_t slot = SlotOf(e);
        // Only changes of slot are recorded, so {S3, S2, S1} means each slot was read in one run
        // in that order.
        if (slots.empty() || slots.back() != slot)
            slots.push_back(slot);
    }
    return slots;
}

TEST_P(CurrentImage, IsTheFirstWholeSlotAndTheNewImageGoesToTheOtherUpperSlot)
{
    const LayoutCase& c = GetParam();
    SimBench bench;
    bench.Put(kSlotLow, SlotBytes(c.low, kSlotLow));
    bench.Put(kSlotMiddle, SlotBytes(c.middle, kSlotMiddle));
    bench.Put(kSlotHigh, SlotBytes(c.high, kSlotHigh));
    const RunningFlag running{1};
    auto image = Marked();
    std::uint32_t newSlot = 0xDEAD;

    EXPECT_EQ(FindCurrentImage(image.get(), newSlot, &running), c.found);

    EXPECT_EQ(SlotsRead(bench.Adapter().Trace()), c.slotsRead);
    if (!c.found) {
        EXPECT_EQ(newSlot, 0xDEADu);
        return;
    }
    EXPECT_EQ(image->slotOffset, c.slot);
    // 0 when the current image is in the low slot, 1 in either upper slot.
    EXPECT_EQ(image->eraseAfterUpdate, c.slot == kSlotLow ? 0 : 1);
    EXPECT_EQ(newSlot, c.newSlot);
    EXPECT_STREQ(image->tags.version, VersionOf(c.slot));
    const Bytes expected = SlotBytes(c.slot == kSlotLow ? c.low : c.slot == kSlotMiddle ? c.middle : c.high, c.slot);
    EXPECT_EQ(Bytes(image->area, image->area + expected.size()), expected);

    std::uint32_t withoutRecord = 0xDEAD;
    // With no record, the scan still yields the slot for the new image.
    EXPECT_TRUE(FindCurrentImage(nullptr, withoutRecord, &running));
    EXPECT_EQ(withoutRecord, c.newSlot);
}

constexpr Slot E = Slot::Empty, W = Slot::Whole, U = Slot::Untagged, T = Slot::Torn, L = Slot::TooLong;
constexpr std::uint32_t S1 = kSlotLow, S2 = kSlotMiddle, S3 = kSlotHigh;

// The scan goes high, middle, low and stops at the first whole tagged image. A torn image is taken
// only when no whole one follows, and the highest torn one wins. Untagged and too-long slots are
// skipped. The new slot is S3 when the current image is in S2, and S2 otherwise.
INSTANTIATE_TEST_SUITE_P(Layouts, CurrentImage,
                         testing::Values(LayoutCase{"BothUpperSlots", E, W, W, true, S3, S2, {S3}},
                                         LayoutCase{"AllThreeSlots", W, W, W, true, S3, S2, {S3}},
                                         LayoutCase{"OnlyTheLowSlot", W, E, E, true, S1, S2, {S3, S2, S1}},
                                         LayoutCase{"OnlyTheMiddleSlot", E, W, E, true, S2, S3, {S3, S2}},
                                         LayoutCase{"OnlyTheHighSlot", E, E, W, true, S3, S2, {S3}},
                                         LayoutCase{"UntaggedHighSlotIsSkipped", E, W, U, true, S2, S3, {S3, S2}},
                                         LayoutCase{"TooLongHighSlotIsSkipped", W, E, L, true, S1, S2, {S3, S2, S1}},
                                         LayoutCase{"TornHighSlotLosesToAWholeMiddle", E, W, T, true, S2, S3, {S3, S2}},
                                         LayoutCase{
                                             "TornMiddleSlotLosesToAWholeLow", W, T, E, true, S1, S2, {S3, S2, S1}},
                                         LayoutCase{"OnlyTornImagesTakeTheFirst", E, T, T, true, S3, S2, {S3, S2, S1}},
                                         LayoutCase{"OnlyATornMiddle", E, T, E, true, S2, S3, {S3, S2, S1}},
                                         LayoutCase{"NoImage", E, E, E, false, 0, 0, {S3, S2, S1}},
                                         LayoutCase{"OnlyUntaggedImages", U, U, U, false, 0, 0, {S3, S2, S1}}),
                         CaseName<LayoutCase>);

struct RefusedScanCase {
    const char* name;
    Slot low, middle, high;
    std::uint32_t refusedSlot;
    std::size_t refusedRead; // which read request of that slot is refused (from 1)
};

class CurrentImageRefused : public testing::TestWithParam<RefusedScanCase> {};

// A slot that could not be read is not an empty slot: the scan ends without a current image.
TEST_P(CurrentImageRefused, EndsTheScanWithFalse)
{
    const RefusedScanCase& c = GetParam();
    SimBench bench;
    bench.Put(kSlotLow, SlotBytes(c.low, kSlotLow));
    bench.Put(kSlotMiddle, SlotBytes(c.middle, kSlotMiddle));
    bench.Put(kSlotHigh, SlotBytes(c.high, kSlotHigh));
    const RunningFlag running{1};
    auto image = std::make_unique<FlashImage>();
    std::uint32_t newSlot = 0xDEAD;

    // A dry run finds the call to refuse.
    const std::uint64_t dryBase = bench.Adapter().CallCount();
    ASSERT_TRUE(FindCurrentImage(image.get(), newSlot, &running));
    std::uint64_t refuse = 0;
    std::size_t seen = 0;
    for (const auto& e : bench.Adapter().Trace()) {
        if (e.kind == sim::CallKind::UsbRequest && SlotOf(e) == c.refusedSlot && ++seen == c.refusedRead) {
            refuse = e.index - dryBase;
            break;
        }
    }
    ASSERT_NE(refuse, 0u);
    bench.Adapter().ClearTrace();
    // Re-arms at the same offset from the current call count, after the trace is cleared.
    bench.Adapter().ArmRefusal(bench.Adapter().CallCount() + refuse);
    newSlot = 0xDEAD;

    testing::internal::CaptureStdout();
    EXPECT_FALSE(FindCurrentImage(image.get(), newSlot, &running));
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(newSlot, 0xDEADu);
    const auto trace = bench.Adapter().Trace();
    ASSERT_FALSE(trace.empty());
    // The last entry must be the refused one, on the refused slot, so the scan read nothing after
    // it.
    EXPECT_NE(trace.back().result, 0) << "the scan went on after the refused read";
    EXPECT_EQ(SlotOf(trace.back()), c.refusedSlot);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CurrentImageRefused,
                         testing::Values(RefusedScanCase{"HighHeader", E, W, W, S3, 1},
                                         RefusedScanCase{"HighBody", E, W, W, S3, 5},
                                         RefusedScanCase{"MiddleHeaderBehindAnEmptyHigh", W, W, E, S2, 1},
                                         RefusedScanCase{"MiddleBodyBehindATornHigh", W, W, T, S2, 3}),
                         CaseName<RefusedScanCase>);

TEST(CurrentImageStopped, ReportsTrueWithoutSettingTheOutputs)
{
    SimBench bench;
    bench.Put(kSlotMiddle, SlotBytes(Slot::Whole, kSlotMiddle));
    bench.Put(kSlotHigh, SlotBytes(Slot::Whole, kSlotHigh));
    RunningFlag running{1};
    // One pass is stopped before the scan starts, the other by the sink at the first report. Both
    // report true and leave newSlot and the fresh record untouched.
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "stopped before the scan" : "stopped during the first slot");
        running.store(before ? 0 : 1);
        SetProgressSink(&StopAtFirstReport, &running);
        auto image = std::make_unique<FlashImage>();
        std::uint32_t newSlot = 0xDEAD;
        EXPECT_TRUE(FindCurrentImage(image.get(), newSlot, &running));
        SetProgressSink(nullptr, nullptr);
        EXPECT_EQ(newSlot, 0xDEADu);
        EXPECT_EQ(image->slotOffset, 0u);
        EXPECT_EQ(image->tags.found, 0);
    }
}

class SameImageTest : public testing::Test {
protected:
    void SetUp() override
    {
        const Bytes file = BuildImageFile({.version = "2.3", .bodyLength = 3000, .seed = 21});
        ASSERT_TRUE(ImageFromFile(*fromFile, file.data(), static_cast<std::uint32_t>(file.size())));
    }
    std::unique_ptr<FlashImage> fromFile = std::make_unique<FlashImage>();
};

TEST_F(SameImageTest, ARecordFromAFileEqualsItsCopyReadBackFromFlash)
{
    SimBench bench;
    const RunningFlag running{1};
    // Writes header, body and trailer, totalLength plus 2 bytes, into the middle slot.
    ASSERT_TRUE(FlashWriteRange(kSlotMiddle, fromFile->area, fromFile->totalLength + 2u, 100, &running));
    auto fromFlash = std::make_unique<FlashImage>();
    ASSERT_TRUE(ReadFlashImage(kSlotMiddle, *fromFlash, &running));
    // Checked in both orders so the comparison is shown to be symmetric.
    EXPECT_TRUE(SameImage(*fromFile, *fromFlash));
    EXPECT_TRUE(SameImage(*fromFlash, *fromFile));
    EXPECT_EQ(std::memcmp(&fromFile->tags, &fromFlash->tags, sizeof fromFile->tags), 0);
}

TEST_F(SameImageTest, LengthChecksumAndImageBytesDecide)
{
    struct Row {
        const char* name;
        void (*change)(FlashImage&);
        bool same;
    };
    // Only totalLength, the checksum field and the bytes before totalLength decide. Trailer bytes,
    // bytes behind the trailer, tags and slot fields do not.
    for (const Row& row : {
             Row{"OneBodyByte", [](FlashImage& i) { i.area[500] ^= 1; }, false},
             Row{"HeaderCarriedByte", [](FlashImage& i) { i.area[2] ^= 1; }, false},
             Row{"Length", [](FlashImage& i) { --i.totalLength; }, false},
             Row{"ChecksumField", [](FlashImage& i) { ++i.checksum; }, false},
             Row{"Trailer", [](FlashImage& i) { i.area[i.totalLength] ^= 0xFF; }, true},
             Row{"BytesBehindTheTrailer", [](FlashImage& i) { i.area[i.totalLength + 2] ^= 0xFF; }, true},
             Row{"Tags", [](FlashImage& i) { i.tags.version[0] = '9'; }, true},
             Row{"SlotFields",
                 [](FlashImage& i) {
                     i.slotOffset = kSlotHigh;
                     i.eraseAfterUpdate = 1;
                 },
                 true},
         }) {
        SCOPED_TRACE(row.name);
        // Each row changes its own copy of the record read from the file.
        auto other = std::make_unique<FlashImage>(*fromFile);
        row.change(*other);
        EXPECT_EQ(SameImage(*fromFile, *other), row.same);
    }
}

} // namespace
