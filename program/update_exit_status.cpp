/*
 * Maps an update's outcome class to velflash-cli's exit status.
 */
#include "program/update_exit_status.h"

#include "program/exit_status.h"

int UpdateExitStatus(const UpdateOutcome& outcome)
{
    switch (outcome.outcome) {
    case OutcomeClass::Updated:
    case OutcomeClass::AlreadyCurrent:
    case OutcomeClass::WouldUpdate:
        return kExitOk;
    case OutcomeClass::Unconfirmed:
        return kExitUnconfirmed;
    case OutcomeClass::Declined:
    case OutcomeClass::Cancelled:
    case OutcomeClass::Failed:
    case OutcomeClass::Refused:
    case OutcomeClass::Interrupted:
        // These outcomes, and any value the switch does not name, end in kExitFailed.
        break;
    }
    return kExitFailed;
}
