/*
 * Surveys the driver library's adapters without writing to them. OpenAndCount opens the library,
 * caps the count at kMaxAdapters and reports any failure. Each public entry then switches to one
 * adapter at a time, reads it with ReadAdapter to the requested depth, and closes the library
 * before returning, so no caller is left holding it open. ReadAdapter stops at each depth in turn:
 * chip identification, then the loader, then the slot scan. An unsupported chip ends the read
 * before any image is read.
 */
#include "terminal/adapter_summary.h"

#include "device/adapter.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "i18n/i18n.h"
#include "image/flash_image.h"
#include "program/exit_status.h"
#include "terminal/cli_support.h"
#include "update/update_texts.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Fills summary in depth order. Fields past the depth reached keep their defaults (loaderFound and
// currentFound false, versions empty), so they show how far the read got.
void ReadAdapter(AdapterSummary& summary, SurveyDepth depth = SurveyDepth::Slots)
{
    FlashReadId(summary.manufacturer, summary.device);
    if (!IsSupportedChip(summary.manufacturer, summary.device)) {
        summary.state = AdapterSummary::State::UnsupportedChip;
        return;
    }
    summary.state = AdapterSummary::State::Ready;
    if (depth == SurveyDepth::Chip)
        return;
    // One heap image serves both reads: after the loader read, FindCurrentImage is handed the same
    // buffer and leaves the current image's slot and tags in it.
    RunningFlag running{1};
    auto image = std::make_unique<FlashImage>();
    summary.loaderFound = ReadFlashImage(kLoaderOffset, *image, &running);
    if (summary.loaderFound)
        summary.loaderVersion = TagText(image->tags.version);
    if (depth == SurveyDepth::Loader)
        return;
    std::uint32_t newSlot = 0;
    summary.currentFound = FindCurrentImage(image.get(), newSlot, &running);
    if (summary.currentFound) {
        summary.currentSlot = image->slotOffset;
        summary.currentVersion = TagText(image->tags.version);
    }
}

} // namespace

namespace {
constexpr const char* kFormatTooManyAdapters = N_("The driver library counts %s adapters; only the first %s are used.");

// Opens the library and counts; on failure says why and closes it again.
[[nodiscard]] bool OpenAndCount(bool json, std::uint32_t& count, OpenError* why)
{
    OpenError error;
    if (OpenDriverLibrary(count, &error)) {
        // A count of 300, say, is reported on standard error and taken as 256, so the survey loops
        // stop at index 255.
        if (count > kMaxAdapters) {
            PrintLine(stderr,
                      TranslateFormat(kFormatTooManyAdapters, std::to_string(count), std::to_string(kMaxAdapters)));
            count = kMaxAdapters;
        }
        return true;
    }
    // list --json shows no adapter as an empty list, and says nothing else.
    if (!(json && error.failure == OpenFailure::NoAdapter)) {
        const OpenFailureText failure = ExplainOpenFailure(error);
        FailWith(json, failure.code, kExitNoDriver, failure.english, failure.shown);
    }
    // The library is closed on failure here too, so callers close it themselves only after true.
    CloseDriverLibrary();
    if (why)
        *why = std::move(error);
    return false;
}
} // namespace

[[nodiscard]] bool CountAdapters(bool json, std::uint32_t& count, OpenError* error)
{
    if (!OpenAndCount(json, count, error))
        return false;
    CloseDriverLibrary();
    return true;
}

namespace {

void SurveyOpen(std::uint32_t index, AdapterSummary& summary, SurveyDepth depth = SurveyDepth::Slots)
{
    summary.index = index;
    OpenError adapterError;
    // A return of -1 is failure. A busy adapter gets the fixed busy text as its reason; any other
    // failure gets the driver layer's detail.
    if (SwitchToAdapter(index, &adapterError) == -1) {
        summary.state = adapterError.failure == OpenFailure::AdapterBusy ? AdapterSummary::State::Busy
                                                                         : AdapterSummary::State::Unavailable;
        summary.reason =
            adapterError.failure == OpenFailure::AdapterBusy ? std::string(kTextAdapterBusy) : adapterError.detail;
    } else
        ReadAdapter(summary, depth);
}

} // namespace

[[nodiscard]] bool SurveyAdapters(bool json, std::vector<AdapterSummary>& adapters, OpenError* error)
{
    adapters.clear();
    std::uint32_t count = 0;
    if (!OpenAndCount(json, count, error))
        return false;
    // Each adapter is read to full Slots depth. A failing adapter only marks its own entry, and
    // the loop goes on to the next.
    for (std::uint32_t i = 0; i < count; ++i) {
        AdapterSummary summary;
        SurveyOpen(i, summary);
        adapters.push_back(summary);
    }
    CloseDriverLibrary();
    return true;
}

[[nodiscard]] bool SurveyAdapter(bool json, std::uint32_t index, AdapterSummary& summary, SurveyDepth depth,
                                 OpenError* error)
{
    summary = AdapterSummary();
    summary.index = index;
    std::uint32_t count = 0;
    if (!OpenAndCount(json, count, error))
        return false;
    // An index at or past the count keeps the default Unavailable state, with a reason naming the
    // index. The call still returns true, since the library itself opened.
    if (index < count)
        SurveyOpen(index, summary, depth);
    else
        summary.reason = "no adapter " + std::to_string(index);
    CloseDriverLibrary();
    return true;
}

const char* StateName(AdapterSummary::State state)
{
    switch (state) {
    case AdapterSummary::State::Ready:
        return "ready";
    case AdapterSummary::State::Busy:
        return "busy";
    case AdapterSummary::State::UnsupportedChip:
        return "unsupported chip";
    case AdapterSummary::State::Unavailable:
        return "unavailable";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it is
    // reported as unavailable.
    return "unavailable";
}
