/*
 * Gives the event kinds, question ids and outcome classes the fixed names that machine output and
 * the call log spell. It also writes a Result as one call-log line; Emit builds its log prefixes
 * from EventKindName.
 */
#include "update/update_event.h"

const char* EventKindName(UpdateEventKind kind)
{
    switch (kind) {
    case UpdateEventKind::Status:
        return "status";
    case UpdateEventKind::Error:
        return "error";
    case UpdateEventKind::StepPercent:
        return "step";
    case UpdateEventKind::OverallPercent:
        return "overall";
    case UpdateEventKind::Question:
        return "question";
    case UpdateEventKind::Answer:
        return "answer";
    case UpdateEventKind::Note:
        return "note";
    case UpdateEventKind::Committed:
        return "committed";
    case UpdateEventKind::Complete:
        return "complete";
    case UpdateEventKind::Result:
        return "result";
    }
    // A value outside the enumerators gets an empty name, never a null pointer.
    return "";
}

const char* QuestionName(QuestionId question)
{
    switch (question) {
    case QuestionId::Loader:
        return "loader";
    case QuestionId::Older:
        return "older";
    case QuestionId::Write:
        return "write";
    // None is no question and has no name, so it falls through to the empty text.
    case QuestionId::None:
        break;
    }
    return "";
}

const char* OutcomeClassName(OutcomeClass outcome)
{
    switch (outcome) {
    case OutcomeClass::Updated:
        return "updated";
    case OutcomeClass::AlreadyCurrent:
        return "already-current";
    case OutcomeClass::Declined:
        return "declined";
    case OutcomeClass::Cancelled:
        return "cancelled";
    case OutcomeClass::Failed:
        return "failed";
    case OutcomeClass::WouldUpdate:
        return "would-update";
    case OutcomeClass::Unconfirmed:
        return "unconfirmed";
    case OutcomeClass::Refused:
        return "refused";
    case OutcomeClass::Interrupted:
        return "interrupted";
    }
    return "";
}

std::string ResultNote(const UpdateOutcome& outcome)
{
    const auto yesNo = [](bool value) { return value ? "yes" : "no"; };
    // The fields come in a fixed order. before stays empty until the checks found the current
    // image, and after stays empty when the version running at the end is unknown.
    return std::string("result: outcome=") + OutcomeClassName(outcome.outcome)
           + " committed=" + yesNo(outcome.committed) + " newImageCurrent=" + yesNo(outcome.newImageCurrent)
           + " flashWritten=" + yesNo(outcome.flashWritten) + " cancelled=" + yesNo(outcome.cancelled)
           + " before=" + outcome.previousVersion + " after=" + outcome.VersionAfter();
}
