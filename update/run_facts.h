#pragma once
// What one run of an update found and did, in one record, and the outcome made from it. A new
// run starts from a fresh record: nothing of an earlier run can stand in its verdict.
#include "image/flash_image.h"
#include "update/update_outcome.h"

#include <string>

// How the sequence ended, as the step that ended it decided.
enum class RunEnd {
    Unfinished,      // a load, check or write failed, Cancel came, or the run never began
    NewImageCurrent, // the new image is committed and nothing else starts before it
    Unconfirmed,     // committed, or the commit may have landed, but which image starts is unknown
    WouldUpdate,     // a dry run passed every check
    Identical,       // the adapter already held the new image
    Declined,        // a question was answered No, not by Cancel
};

// The image an update erases after the commit.
struct RetiredImage {
    std::uint32_t slot = 0;        // 0: none
    std::uint32_t totalLength = 0; // header and body
    bool damaged = false;          // a damaged image ahead of the target, not the previous image
};

struct RunFacts {
    RunEnd end = RunEnd::Unfinished;
    // The slots the scan read past before the current image.
    PassedSlot passedOver{};
    // What goes after the commit, as the checks planned it.
    RetiredImage retired{};
    // What starts instead of the new image, once a read after the commit found it.
    std::string afterVersion;
    // Versions, slots, the chip, the flags and the last error line, as far as the run got.
    UpdateOutcome found;
};

// The outcome of a run from its facts. loaded: the run began from a loaded image; cancelled:
// Cancel came while it ran; dryRun: it was to stop before its first change to the adapter.
UpdateOutcome DeriveOutcome(const RunFacts& facts, bool loaded, bool cancelled, bool dryRun);
