/*
 * Builds an update's outcome from its run record. The fields found are copied first, then the
 * flags, the version running at the end and the outcome class are set from how the run ended and
 * whether Cancel came.
 */
#include "update/run_facts.h"

namespace {

OutcomeClass ClassOf(RunEnd end, bool cancelled)
{
    switch (end) {
    case RunEnd::NewImageCurrent:
        return OutcomeClass::Updated;
    case RunEnd::Unconfirmed:
        return OutcomeClass::Unconfirmed;
    case RunEnd::WouldUpdate:
        return OutcomeClass::WouldUpdate;
    case RunEnd::Identical:
        return OutcomeClass::AlreadyCurrent;
    case RunEnd::Declined:
        // Only a declined or unfinished run becomes Cancelled; the other endings keep their class
        // even after Cancel.
        return cancelled ? OutcomeClass::Cancelled : OutcomeClass::Declined;
    case RunEnd::Unfinished:
        break;
    }
    return cancelled ? OutcomeClass::Cancelled : OutcomeClass::Failed;
}

// The version the adapter starts at the end, as far as the run knows it.
std::string VersionAfter(const RunFacts& facts)
{
    switch (facts.end) {
    case RunEnd::NewImageCurrent:
        return facts.found.newVersion;
    case RunEnd::Unconfirmed:
        return {};
    case RunEnd::Unfinished:
    case RunEnd::WouldUpdate:
    case RunEnd::Identical:
    case RunEnd::Declined:
        break;
    }
    // A run that changed nothing reports the version a later read found, falling back to the
    // previous version.
    return facts.afterVersion.empty() ? facts.found.previousVersion : facts.afterVersion;
}

} // namespace

UpdateOutcome DeriveOutcome(const RunFacts& facts, bool loaded, bool cancelled, bool dryRun)
{
    UpdateOutcome outcome = facts.found;
    outcome.loaded = loaded;
    outcome.newImageCurrent = facts.end == RunEnd::NewImageCurrent;
    outcome.cancelled = cancelled;
    outcome.dryRun = dryRun;
    outcome.afterVersion = VersionAfter(facts);
    outcome.outcome = ClassOf(facts.end, cancelled);
    return outcome;
}
