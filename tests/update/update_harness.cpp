/*
 * Shared helpers for the update tests: the status lines a healthy update shows phase by phase, a
 * recording view, builders of image bytes, a byte-vector model of the flash, and readers of the
 * adapter's trace. RecordingUpdate wraps the update object: Load and Run call into it with itself
 * as the view, and OnEvent turns each event into ShowStatus, SetPercent or EnableOk calls that
 * record into public vectors and fire optional hooks. The flash model is built with PutLayout,
 * Place and EraseSectors and compared with SameFlash or Holds. FlashWrites, SectorErases and
 * CommittedLast decode trace entries into flash offsets to check the order of the update's writes.
 */
#include "tests/update/update_harness.h"

#include "device/call_counter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

// gtest picks up this overload to print a Line in assertion messages; newlines are escaped so a
// multi-line question stays on one output line.
void PrintTo(const Line& line, std::ostream* os)
{
    *os << (line.normal ? "status \"" : "error \"");
    for (char c : line.text) {
        if (c == '\n')
            *os << "\\n";
        else
            *os << c;
    }
    *os << '"';
}

std::vector<Line> Join(std::initializer_list<std::vector<Line>> parts)
{
    std::vector<Line> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<Line> ChecksLines()
{
    return {Status("Verifying new image"), Status("Checing flash device id"), Status("Checking flash memory"),
            Status("Reading loader from flash")};
}
std::vector<Line> ScanLines()
{
    return {Status("Reading current image from flash")};
}
std::vector<Line> CompareLines()
{
    return {Status("Comparing flash memory against new image")};
}
std::vector<Line> ProgramLines()
{
    return {Status("Preparing to write new image to flash"), Status("Writing new image into flash"),
            Status("Verifying new image from flash")};
}
std::vector<Line> EraseOldLines()
{
    return {Status("Erasing old image")};
}
std::vector<Line> CompleteLines()
{
    return {Status("Flash update complete")};
}

// Joins the phases in the order a healthy run shows them; erasesOld adds one line before
// completion, so false gives 4+1+1+3+1 = 10 lines and true gives 11.
std::vector<Line> SuccessLines(bool erasesOld)
{
    return Join({ChecksLines(), ScanLines(), CompareLines(), ProgramLines(),
                 erasesOld ? EraseOldLines() : std::vector<Line>{}, CompleteLines()});
}

// Must match the update's text exactly, including the newline between the two sentences.
std::string OlderQuestion(const std::string& newVersion, const std::string& currentVersion)
{
    return "New image (v " + newVersion + ") is older than current one (v " + currentVersion
           + ") in flash\nDo you want to update anyway?";
}

::testing::AssertionResult HoldsNoImage(CFlashUpdate& update)
{
    // A view that ignores every event and declines every question, so nothing it returns can let
    // an image run.
    class Lines : public UpdateView {
    public:
        void OnEvent(const UpdateEvent&) override {}
        bool Answer(const UpdateEvent&) override { return false; }
    } view;
    // Snapshot before the run, so any adapter call made during it shows as a changed count.
    const std::uint64_t calls = DriverCallCount();
    const UpdateOutcome outcome = update.RunHere(view);
    const std::string refusal = "Not a valid image: its length 0 is outside 7..16382";
    // Success needs both the exact refusal text and no new image current.
    if (outcome.lastError != refusal || outcome.newImageCurrent)
        return ::testing::AssertionFailure() << "the update ran an image: " << outcome.lastError;
    if (DriverCallCount() != calls)
        return ::testing::AssertionFailure() << "the update called the adapter";
    return ::testing::AssertionSuccess();
}

bool RecordingUpdate::Load(const std::string& path)
{
    return m_update.LoadImageFile(path, *this);
}

bool RecordingUpdate::Run()
{
    // Cleared first so Touch counts only view calls that follow a Cancel of this run.
    m_cancelled = false;
    outcome = m_update.RunHere(*this);
    // The full outcome stays in `outcome` for tests that need more than this flag.
    return outcome.newImageCurrent;
}

void RecordingUpdate::Cancel()
{
    // The flag is set before forwarding, so any view call the cancel triggers is already counted.
    m_cancelled = true;
    m_update.Cancel();
}

void RecordingUpdate::Touch()
{
    if (m_cancelled)
        ++viewCallsAfterCancel;
}

void RecordingUpdate::ShowStatus(const std::string& text, bool normal)
{
    Touch();
    lines.push_back({normal, text});
    // The hook receives the 1-based index of the line just added.
    if (atStatus)
        atStatus(*this, static_cast<int>(lines.size()), lines.back());
}

void RecordingUpdate::SetPercent(int percent)
{
    Touch();
    percents.push_back(percent);
    if (atPercent)
        atPercent(*this, static_cast<int>(percents.size()));
}

void RecordingUpdate::EnableOk()
{
    Touch();
    ++okCalls;
}

bool RecordingUpdate::AskYesNo(const std::string& question)
{
    Touch();
    questions.push_back(question);
    // No answers declines every question. Otherwise the nth question gets answers[n-1], and once
    // questions outnumber answers the last answer repeats: with {true, false} the first question
    // gets yes, the second and third no.
    if (answers.empty())
        return false;
    return answers[std::min(questions.size(), answers.size()) - 1];
}

void RecordingUpdate::OnEvent(const UpdateEvent& event)
{
    // Every event is kept, including the kinds that then fall through to no view call.
    events.push_back(event);
    switch (event.kind) {
    case UpdateEventKind::Status:
        ShowStatus(event.Text(), true);
        break;
    case UpdateEventKind::Error:
        // Load errors go to `outside` rather than `lines`, and errors with a detail are kept only
        // in `events`.
        if (event.loadError)
            outside.push_back({false, event.Text()});
        else if (!event.detail)
            ShowStatus(event.Text(), false);
        break;
    case UpdateEventKind::StepPercent:
        SetPercent(event.percent);
        break;
    case UpdateEventKind::OverallPercent:
        // Overall percents are kept apart from step percents, so `percents` counts only steps.
        overall.push_back(event.percent);
        break;
    case UpdateEventKind::Complete:
        EnableOk();
        break;
    case UpdateEventKind::Question:
    case UpdateEventKind::Answer:
    case UpdateEventKind::Note:
    case UpdateEventKind::Committed:
    case UpdateEventKind::Result:
        break;
    }
}

// Appends the low 16 bits of the byte sum, high byte first; e.g. bytes FF FF 03 sum to 0x201,
// giving trailer 02 01.
std::vector<std::uint8_t> WithTrailer(std::vector<std::uint8_t> file)
{
    std::uint32_t sum = 0;
    for (std::uint8_t b : file)
        sum += b;
    file.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
    file.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    return file;
}

std::vector<std::uint8_t> LoaderImage(const std::string& version, std::uint32_t bodyLength)
{
    // Fixed build stamp and seed 7, so loader images differ only by version and body length.
    return WithTrailer(BuildImageFile(
        {.version = version, .built = "2025-06-02 09:30", .loader = true, .bodyLength = bodyLength, .seed = 7}));
}

ImageSpec FirmwareSpec(const std::string& version, std::uint32_t seed, std::uint32_t bodyLength)
{
    // The day digit comes from the seed: seed % 9 + 1 lies in 1..9, so seed 82 gives day digit 2.
    return {.version = version,
            .built = "2026-01-0" + std::to_string(seed % 9 + 1) + " 12:00",
            .loader = false,
            .bodyLength = bodyLength,
            .seed = seed};
}

std::vector<std::uint8_t> FirmwareImage(const std::string& version, std::uint32_t seed, std::uint32_t bodyLength)
{
    return WithTrailer(BuildImageFile(FirmwareSpec(version, seed, bodyLength)));
}

const std::optional<std::vector<std::uint8_t>>& Layout::At(std::uint32_t slot) const
{
    // Any offset other than the loader and the two lower slots falls to `high`, kSlotHigh
    // included.
    switch (slot) {
    case kLoaderOffset:
        return loader;
    case kSlotLow:
        return low;
    case kSlotMiddle:
        return middle;
    default:
        return high;
    }
}

std::vector<std::uint8_t> PutLayout(SimBench& bench, const Layout& layout)
{
    // Starts from fully erased flash, so gaps between images read as erased bytes; the returned
    // model is what tests compare the bench against.
    std::vector<std::uint8_t> flash(kFlashSize, kErasedByte);
    for (std::uint32_t slot : {kLoaderOffset, kSlotLow, kSlotMiddle, kSlotHigh})
        if (const auto& bytes = layout.At(slot))
            Place(flash, slot, *bytes);
    bench.Put(0, flash);
    return flash;
}

std::vector<std::uint32_t> SectorsCovering(std::uint32_t offset, std::uint32_t length)
{
    std::vector<std::uint32_t> sectors;
    // The mask rounds offset down to its sector start, which needs kSectorSize to be a power of
    // two. An offset half a sector in with a length of one sector gives two sectors; length 0
    // gives none at an aligned offset but one sector at an unaligned one.
    for (std::uint32_t s = offset & ~(kSectorSize - 1); s < offset + length; s += kSectorSize)
        sectors.push_back(s);
    return sectors;
}

void EraseSectors(std::vector<std::uint8_t>& flash, std::uint32_t offset, std::uint32_t length)
{
    // Whole sectors are erased, so bytes outside [offset, offset+length) in the same sectors are
    // reset too.
    for (std::uint32_t s : SectorsCovering(offset, length))
        std::fill(flash.begin() + s, flash.begin() + s + kSectorSize, kErasedByte);
}

void Place(std::vector<std::uint8_t>& flash, std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
{
    // The caller must make sure the bytes fit; std::copy does no bounds check.
    std::copy(bytes.begin(), bytes.end(), flash.begin() + offset);
}

bool Holds(const std::vector<std::uint8_t>& flash, std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
{
    // An image that would run past the end gives false instead of reading out of range.
    return offset + bytes.size() <= flash.size() && std::equal(bytes.begin(), bytes.end(), flash.begin() + offset);
}

::testing::AssertionResult SameFlash(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected)
{
    // Sizes are compared first, since the byte loop indexes both vectors by actual's size.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "flash of " << actual.size() << " bytes, expected " << expected.size();
    // `first` starts at the size, meaning none found yet; every difference is counted, but only
    // the lowest offset is shown.
    std::size_t first = actual.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            first = std::min(first, i);
            ++count;
        }
    }
    if (count == 0)
        return ::testing::AssertionSuccess();
    std::ostringstream where;
    where << std::hex << "0x" << first << ": 0x" << int{actual[first]} << " instead of 0x" << int{expected[first]};
    return ::testing::AssertionFailure() << count << " flash bytes differ, the first at " << where.str();
}

std::uint32_t FlashOffsetOf(std::uint32_t deviceAddress)
{
    // Bits 16..22 select the page and the low 15 bits the offset within it, e.g. 0x00030010 maps
    // to 3 * kPageSize + 0x10.
    return ((deviceAddress >> 16) & 0x7F) * kPageSize + (deviceAddress & 0x7FFF);
}

std::vector<TracedWrite> FlashWrites(const std::vector<sim::TraceEntry>& trace)
{
    std::vector<TracedWrite> writes;
    for (std::size_t i = 0; i < trace.size(); ++i)
        if (trace[i].kind == sim::CallKind::UsbRequest && trace[i].code == kRequestWriteFlash)
            writes.push_back({i, FlashOffsetOf(trace[i].address), trace[i].length});
    return writes;
}

std::vector<TracedErase> SectorErases(const std::vector<sim::TraceEntry>& trace)
{
    std::vector<TracedErase> erases;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto& e = trace[i];
        // Keeps bus-cycle register writes whose top three bits are 101 and whose low byte is 0x30,
        // and takes the address from bit 8 up, masked to the flash size.
        if (e.kind == sim::CallKind::HwRegister && e.reg == kRegBusCycle && (e.value & 0xE0000000u) == 0xA0000000u
            && (e.value & 0xFF) == 0x30)
            erases.push_back({i, (e.value >> 8) & (kFlashSize - 1)});
    }
    return erases;
}

ScanResult ScanSlots()
{
    ScanResult result;
    // Running flag set to 1 so the search is not told to stop.
    RunningFlag running{1};
    auto image = std::make_unique<FlashImage>();
    std::uint32_t newSlot = 0;
    result.found = FindCurrentImage(image.get(), newSlot, &running);
    if (result.found) {
        result.slot = image->slotOffset;
        result.newSlot = newSlot;
        // Adds the two trailer bytes that WithTrailer appends, capped at the image area. On
        // failure slot, newSlot and bytes keep their defaults.
        const std::uint32_t size = std::min<std::uint32_t>(image->totalLength + 2u, kImageAreaSize);
        result.bytes.assign(image->area, image->area + size);
    }
    return result;
}

::testing::AssertionResult CommittedLast(const std::vector<sim::TraceEntry>& trace, std::uint32_t target,
                                         std::uint32_t size)
{
    // Passes only when every write lies inside the new image, each byte is programmed exactly
    // once, and the last write is a one-byte write of the first byte; e.g. size 3 with writes of
    // bytes 1..2 then byte 0 passes.
    const auto writes = FlashWrites(trace);
    if (writes.empty())
        return ::testing::AssertionFailure() << "no write request";
    // Per-byte counts: a gap leaves a 0 and an overlap gives a 2, both rejected below.
    std::vector<int> covered(size, 0);
    std::uint64_t total = 0;
    for (const auto& w : writes) {
        if (w.offset < target || w.offset + w.length > target + size)
            return ::testing::AssertionFailure() << "a write of " << w.length << " bytes at 0x" << std::hex << w.offset
                                                 << " outside the new image at 0x" << target;
        for (std::uint32_t i = 0; i < w.length; ++i)
            ++covered[w.offset - target + i];
        total += w.length;
    }
    if (total != size || std::any_of(covered.begin(), covered.end(), [](int c) { return c != 1; }))
        return ::testing::AssertionFailure()
               << total << " bytes programmed for an image of " << size << " bytes, not each byte once";
    const auto& last = writes.back();
    if (last.offset != target || last.length != 1)
        return ::testing::AssertionFailure() << "the last write is " << last.length << " bytes at 0x" << std::hex
                                             << last.offset << ", not the first byte alone";
    for (std::size_t i = last.position + 1; i < trace.size(); ++i)
        if (trace[i].kind == sim::CallKind::UsbRequest && trace[i].code == kRequestWriteFlash)
            return ::testing::AssertionFailure() << "a write after the commit";
    return ::testing::AssertionSuccess();
}

bool FullSweep()
{
    // Only the exact value "quick" thins the sweeps; unset or any other value means a full sweep.
    const char* mode = std::getenv("VELFLASH_SWEEP");
    return !(mode && std::strcmp(mode, "quick") == 0);
}
