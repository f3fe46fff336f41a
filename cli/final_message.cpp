/*
 * Turns the outcome of an update into the last lines the CLI prints, and into its exit status.
 * FinalLines chooses the lines by outcome class, setting each line's flag for declined, cancelled
 * and failed outcomes, and passes version strings through TerminalSafe. UpdateExitStatus gives ok
 * for updated, already current and dry-run outcomes, and failed for every other class.
 */
#include "cli/final_message.h"

#include "cli/cli_support.h"
#include "cli/exit_status.h"
#include "sys/terminal_text.h"
#include "update/update_texts.h"

namespace {
constexpr const char* kCancelledAfterCommitNote =
    "Cancelled after the commit: the new image is written, verified and current.";
constexpr std::uint32_t kSlotDigits = 5;

std::string NothingWritten(const UpdateOutcome& outcome, std::uint32_t adapter)
{
    // When the previous version is unknown, a generic phrase stands in for it.
    const std::string running = outcome.previousVersion.empty() ? std::string("the image it ran before")
                                                                : TerminalSafe(outcome.previousVersion);
    return "Nothing was written: adapter " + std::to_string(adapter) + " still runs " + running + ".";
}

std::string DryRunLine(const UpdateOutcome& outcome, std::uint32_t adapter)
{
    std::string line = "Dry run: adapter " + std::to_string(adapter) + " would get " + TerminalSafe(outcome.newVersion)
                       + " in slot " + Hex(outcome.targetSlot, kSlotDigits);
    // An eraseSlot of 0 means no previous image is to be erased, so that clause is left out.
    if (outcome.eraseSlot != 0)
        line += ", then " + TerminalSafe(outcome.previousVersion) + " at " + Hex(outcome.eraseSlot, kSlotDigits)
                + " would be erased";
    return line + "; nothing was written.";
}
} // namespace

std::vector<FinalLine> FinalLines(const UpdateOutcome& outcome, std::uint32_t adapter)
{
    // An outcome whose image never loaded gets no final lines.
    if (!outcome.loaded)
        return {};
    switch (outcome.outcome) {
    case OutcomeClass::Updated:
        // A cancel that arrived after the commit still counts as updated; the note comes before
        // the success text to explain it.
        if (outcome.cancelled)
            return {{false, kCancelledAfterCommitNote}, {false, kTextUpdateSucceeded}};
        return {{false, kTextUpdateSucceeded}};
    case OutcomeClass::WouldUpdate:
        return {{false, DryRunLine(outcome, adapter)}};
    case OutcomeClass::AlreadyCurrent:
        return {{false, NothingWritten(outcome, adapter)}};
    case OutcomeClass::Declined:
        return {{true, NothingWritten(outcome, adapter)}};
    case OutcomeClass::Cancelled:
    case OutcomeClass::Failed:
        // Nothing-written is claimed only when flash was untouched and the run was a dry run or a
        // cancel. A failed real run, or any run that wrote, gets the failure text.
        if (!outcome.flashWritten && (outcome.dryRun || outcome.outcome == OutcomeClass::Cancelled))
            return {{true, NothingWritten(outcome, adapter)}};
        return {{true, kTextUpdateFailed}};
    }
    // Reached only for a class value outside the enum.
    return {};
}

int UpdateExitStatus(const UpdateOutcome& outcome)
{
    switch (outcome.outcome) {
    case OutcomeClass::Updated:
    case OutcomeClass::AlreadyCurrent:
    case OutcomeClass::WouldUpdate:
        return kExitOk;
    default:
        return kExitFailed;
    }
}
