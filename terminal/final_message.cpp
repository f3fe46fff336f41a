/*
 * Builds the lines that close an update from its outcome. Each outcome class maps to one or two
 * translated lines, flagged for standard error when the update failed, was cancelled or was
 * declined. Versions come from outside and are escaped. The adapter index is printed in decimal
 * and slots as five-digit hex.
 */
#include "terminal/final_message.h"

#include "i18n/i18n.h"
#include "program/exit_status.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"
#include "update/update_texts.h"

#include <algorithm>

namespace {
constexpr const char* kCancelledAfterCommitNote =
    N_("Cancelled after the commit: the new image is written, verified and current.");
constexpr const char* kFormatNothingWritten = N_("Nothing was written: adapter %s still runs %s.");
constexpr const char* kFormatNothingWrittenUnknown =
    N_("Nothing was written: adapter %s still runs the image it ran before.");
constexpr const char* kFormatDryRun = N_("Dry run: adapter %s would get %s in slot %s; nothing was written.");
constexpr const char* kFormatDryRunErase =
    N_("Dry run: adapter %s would get %s in slot %s, then %s at %s would be erased; nothing was written.");
// TRANSLATORS: the adapter, the new version, its slot, then the version of the image erased there.
constexpr const char* kFormatDryRunClear =
    N_("Dry run: adapter %s would get %s in slot %s, whose image %s would be erased first; nothing was written.");
// TRANSLATORS: as above, then the version and slot of the image erased after the commit.
constexpr const char* kFormatDryRunClearErase =
    N_("Dry run: adapter %s would get %s in slot %s, whose image %s would be erased first, then %s at %s would be "
       "erased; nothing was written.");
// Example: slot 0x800 prints as "0x00800" and 0x20000 as "0x20000".
constexpr std::uint32_t kSlotDigits = 5;

std::string NothingWritten(const UpdateOutcome& outcome, std::uint32_t adapter)
{
    const std::string index = std::to_string(adapter);
    // With no previous version known, the line says the adapter runs the image it ran before
    // instead of naming one.
    if (outcome.previousVersion.empty())
        return TranslateFormat(kFormatNothingWrittenUnknown, index);
    return TranslateFormat(kFormatNothingWritten, index, TerminalSafe(outcome.previousVersion));
}

std::string StoppedBeforeCommit(const UpdateOutcome& outcome, std::uint32_t adapter)
{
    const std::string index = std::to_string(adapter);
    if (outcome.previousVersion.empty())
        return TranslateFormat(kFormatStoppedBeforeCommitUnknown, index);
    return TranslateFormat(kFormatStoppedBeforeCommit, index, TerminalSafe(outcome.previousVersion));
}

// Chooses among four templates by two facts. The first is whether eraseSlots contains the target
// slot, which adds the header-only image erased first. The second is whether eraseSlot is
// non-zero, which adds an erase after the commit. Example: target 0x08000 listed in eraseSlots,
// with eraseSlot 0, gives the Clear template.
std::string DryRunLine(const UpdateOutcome& outcome, std::uint32_t adapter)
{
    const std::string index = std::to_string(adapter);
    const std::string newVersion = TerminalSafe(outcome.newVersion);
    const std::string target = Hex(outcome.targetSlot, kSlotDigits);
    // The write's erase takes an image that a header-only loader starts, where it stands in the
    // target slot.
    const bool clearsTarget =
        std::find(outcome.eraseSlots.begin(), outcome.eraseSlots.end(), outcome.targetSlot) != outcome.eraseSlots.end();
    const std::string inTarget = TerminalSafe(outcome.headerOnlyVersion);
    if (outcome.eraseSlot == 0)
        return clearsTarget ? TranslateFormat(kFormatDryRunClear, index, newVersion, target, inTarget)
                            : TranslateFormat(kFormatDryRun, index, newVersion, target);
    // After the commit goes the previous image, or a damaged image ahead of the target.
    const std::string& erased =
        outcome.eraseSlot == outcome.headerOnlySlot ? outcome.headerOnlyVersion : outcome.previousVersion;
    const std::string after = Hex(outcome.eraseSlot, kSlotDigits);
    if (clearsTarget)
        return TranslateFormat(kFormatDryRunClearErase, index, newVersion, target, inTarget, TerminalSafe(erased),
                               after);
    return TranslateFormat(kFormatDryRunErase, index, newVersion, target, TerminalSafe(erased), after);
}
} // namespace

std::vector<FinalLine> FinalLines(const UpdateOutcome& outcome, std::uint32_t adapter)
{
    if (!outcome.loaded)
        return {};
    switch (outcome.outcome) {
    case OutcomeClass::Updated:
        // A cancel that came after the commit still ends as Updated. A note comes first, then the
        // success line, both on standard output.
        if (outcome.cancelled)
            return {{false, Translate(kCancelledAfterCommitNote)}, {false, Translate(kTextUpdateSucceeded)}};
        return {{false, Translate(kTextUpdateSucceeded)}};
    case OutcomeClass::WouldUpdate:
        return {{false, DryRunLine(outcome, adapter)}};
    case OutcomeClass::AlreadyCurrent:
        return {{false, NothingWritten(outcome, adapter)}};
    case OutcomeClass::Declined:
        // The same line as AlreadyCurrent, but sent to standard error.
        return {{true, NothingWritten(outcome, adapter)}};
    case OutcomeClass::Cancelled:
    case OutcomeClass::Failed:
    case OutcomeClass::Unconfirmed:
    case OutcomeClass::Refused:
    case OutcomeClass::Interrupted:
        // The warning is for an adapter whose flash was changed; without a change it still runs
        // what it ran.
        if (!outcome.flashWritten)
            return {{true, NothingWritten(outcome, adapter)}};
        // Flash was written but the update stopped before its commit: this gets its own line,
        // naming the previous version when it is known. Any other written failure gets the general
        // failure line.
        if (outcome.StoppedBeforeCommit())
            return {{true, StoppedBeforeCommit(outcome, adapter)}};
        return {{true, Translate(kTextUpdateFailed)}};
    }
    // Reached only for a value outside the enumerators, and gives no lines.
    return {};
}
