#pragma once
// Shared pieces of the update tests: an update that is its own recording view, flash layouts
// built from the project's image builder, and readings of the simulator's trace.
#include "device/flash_layout.h"
#include "driver/sim_adapter.h"
#include "image/flash_image.h"
#include "image/image_builder.h"
#include "tests/support/sim_bench.h"
#include "update/flash_update.h"
#include "update/update_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// A line the update showed: a status line (normal) or an error line.
struct Line {
    bool normal;
    std::string text;
    bool operator==(const Line&) const = default;
};
inline Line Status(std::string text)
{
    return {true, std::move(text)};
}
inline Line Error(std::string text)
{
    return {false, std::move(text)};
}
void PrintTo(const Line& line, std::ostream* os);

std::vector<Line> Join(std::initializer_list<std::vector<Line>> parts);

// The lines of each stage of a healthy update, word for word.
std::vector<Line> ChecksLines();   // up to "Reading loader from flash"
std::vector<Line> ScanLines();     // "Reading current image from flash"
std::vector<Line> CompareLines();  // "Comparing flash memory against new image"
std::vector<Line> ProgramLines();  // erase, write, read back
std::vector<Line> EraseOldLines(); // "Erasing old image"
std::vector<Line> CompleteLines(); // "Flash update complete"
std::vector<Line> SuccessLines(bool erasesOld);

inline const std::string kLoaderMissingQuestion = "Failed to read loader from FLASH.\nDo you want to continue?";
inline const std::string kLoaderOldQuestion =
    "Loader is too old that it does not support new image.\nDo you want to continue?";
std::string OlderQuestion(const std::string& newVersion, const std::string& currentVersion);

// Whether the update holds no loaded image any more: run on this thread, it stops at the image
// check, refusing zero bytes, before any call to the adapter. The update must be idle.
::testing::AssertionResult HoldsNoImage(CFlashUpdate& update);

// Drives an update on the calling thread, with itself as the view, and records what it shows.
class RecordingUpdate : public UpdateView {
public:
    std::vector<bool> answers; // to the questions in order; the last one repeats; none: No
    std::vector<Line> lines;
    std::vector<std::string> questions;
    std::vector<int> percents;
    std::vector<int> overall; // the whole update's share, as the view receives it
    int okCalls = 0;
    std::vector<Line> outside; // load errors, reported while no update runs
    int viewCallsAfterCancel = 0;
    UpdateOutcome outcome;           // of the last Run
    std::vector<UpdateEvent> events; // every event, as the view receives it

    // Called at the nth percentage and the nth status line (1-based), as the view receives it.
    std::function<void(RecordingUpdate&, int)> atPercent;
    std::function<void(RecordingUpdate&, int, const Line&)> atStatus;

    bool Load(const std::string& path);
    // The loaded update on this thread; true when it ended with the new image current.
    bool Run();
    // The dialog's Cancel.
    void Cancel();
    bool Cancelled() const { return m_cancelled; }

    CFlashUpdate& Update() { return m_update; }

    // Records the events as the dialogs take them: lines in English, details left out.
    void OnEvent(const UpdateEvent& event) override;
    bool Answer(const UpdateEvent& question) override { return AskYesNo(question.Text()); }

private:
    void ShowStatus(const std::string& text, bool normal);
    void SetPercent(int percent);
    void EnableOk();
    bool AskYesNo(const std::string& question);
    void Touch();
    CFlashUpdate m_update;
    bool m_cancelled = false;
};

// Header and body with the checksum trailer appended (high byte first), computed here.
std::vector<std::uint8_t> WithTrailer(std::vector<std::uint8_t> file);
// A flash image of a loader or firmware, trailer included.
std::vector<std::uint8_t> LoaderImage(const std::string& version, std::uint32_t bodyLength = 200);
std::vector<std::uint8_t> FirmwareImage(const std::string& version, std::uint32_t seed, std::uint32_t bodyLength = 300);
ImageSpec FirmwareSpec(const std::string& version, std::uint32_t seed, std::uint32_t bodyLength = 300);

// What stands in flash before a case: each entry, when present, written at its offset.
struct Layout {
    std::optional<std::vector<std::uint8_t>> loader, low, middle, high;
    const std::optional<std::vector<std::uint8_t>>& At(std::uint32_t slot) const;
};
// Writes the layout into an erased flash; returns the whole flash.
std::vector<std::uint8_t> PutLayout(SimBench& bench, const Layout& layout);

// Erases, in a copy of the flash, the whole sectors covering [offset, offset + length).
void EraseSectors(std::vector<std::uint8_t>& flash, std::uint32_t offset, std::uint32_t length);
std::vector<std::uint32_t> SectorsCovering(std::uint32_t offset, std::uint32_t length);
void Place(std::vector<std::uint8_t>& flash, std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
bool Holds(const std::vector<std::uint8_t>& flash, std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
// Equal flash contents; otherwise where they first differ and how many bytes differ.
::testing::AssertionResult SameFlash(const std::vector<std::uint8_t>& actual,
                                     const std::vector<std::uint8_t>& expected);

// Flash offset of a device address (read or write form).
std::uint32_t FlashOffsetOf(std::uint32_t deviceAddress);

struct TracedWrite {
    std::size_t position; // in the trace
    std::uint32_t offset;
    std::uint16_t length;
};
// Every write request (code 16) of the trace, in order.
std::vector<TracedWrite> FlashWrites(const std::vector<sim::TraceEntry>& trace);

struct TracedErase {
    std::size_t position; // in the trace: the register write that carries the erase cycle
    std::uint32_t sector;
};
// Every sector-erase cycle the host put on the bus, in order.
std::vector<TracedErase> SectorErases(const std::vector<sim::TraceEntry>& trace);

// The slot scan's verdict on the flash as it stands now (reads through the adapter).
struct ScanResult {
    bool found = false;
    std::uint32_t slot = 0;
    std::uint32_t newSlot = 0;
    std::vector<std::uint8_t> bytes; // header, body and trailer as read
};
ScanResult ScanSlots();

// The update checks of a committed image: the writes cover [target, target + size) exactly once,
// and the last write is the single byte at target.
::testing::AssertionResult CommittedLast(const std::vector<sim::TraceEntry>& trace, std::uint32_t target,
                                         std::uint32_t size);

// True unless VELFLASH_SWEEP=quick asks for a thinned sweep.
bool FullSweep();
