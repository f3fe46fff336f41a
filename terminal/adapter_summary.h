#pragma once
// What each adapter holds, read in turn without changing anything: for list, and for the table
// that update --all ends with.
#include "device/adapter.h"

#include <cstdint>
#include <string>
#include <vector>

struct AdapterSummary {
    enum class State { Ready, Busy, UnsupportedChip, Unavailable };
    std::uint32_t index = 0;
    State state = State::Unavailable;
    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    bool loaderFound = false;
    std::string loaderVersion;
    bool currentFound = false;
    std::uint32_t currentSlot = 0;
    std::string currentVersion;
    // Busy or Unavailable: why, in English: the busy line, or as the driver layer gave it (the
    // call, its result, the library's own words).
    std::string reason;
};

// The most adapters taken from a driver library's count, as many as the simulated library
// offers: a larger count is taken as this many, and said on standard error, so that an
// implausible count cannot start a process or take memory for each adapter it names.
inline constexpr std::uint32_t kMaxAdapters = 256;

// Opens the driver library, reads every adapter and closes the library again. False when the
// library could not be opened or counts no adapter, which is said as any command's failure is
// (json: as a JSON object), except that under --json no adapter at all is left to the caller;
// error, when given, then says why.
[[nodiscard]] bool SurveyAdapters(bool json, std::vector<AdapterSummary>& adapters, OpenError* error = nullptr);

// How far an adapter is read: the chip's identification (a few calls), also the loader (a few
// hundred), or also the slots' scan for the current image (hundreds more).
enum class SurveyDepth { Chip, Loader, Slots };

// The same for the one adapter index, read to depth; false as above (an index past the count is
// Unavailable).
[[nodiscard]] bool SurveyAdapter(bool json, std::uint32_t index, AdapterSummary& summary, SurveyDepth depth,
                                 OpenError* error = nullptr);

// Opens the driver library only to count the adapters, and closes it again. False as above.
[[nodiscard]] bool CountAdapters(bool json, std::uint32_t& count, OpenError* error = nullptr);

// "ready", "busy", "unsupported chip" or "unavailable".
const char* StateName(AdapterSummary::State state);
