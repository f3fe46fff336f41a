#include "supervisor/adapter_run.h"

#include "program/error_codes.h"
#include "program/exit_status.h"
#include "program/update_exit_status.h"

#include <csignal>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kStateUnknown = "state unknown: check with list";

// A child that a Ctrl-C, SIGTERM or SIGHUP ended before its update began had not reached the
// adapter's flash: that is a cancel with nothing written, however early the signal came.
[[nodiscard]] bool CancelledBeforeItBegan(const AdapterRun& run)
{
    if (run.result || run.committed || run.began)
        return false;
    if (!run.started)
        return run.startError.empty();
    const int signal = run.process.TermSignal();
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

} // namespace

std::string ResultWord(const AdapterRun& run)
{
    if (run.protocolErrorCount > 0)
        return "failed: protocol error";
    if (!run.result) {
        if (run.committed)
            return kStateUnknown;
        if (CancelledBeforeItBegan(run))
            return "cancelled";
        if (!run.startError.empty())
            return "failed: not started: " + run.startError;
        if (run.process.TermSignal() != 0)
            return "failed: ended by signal " + std::to_string(run.process.TermSignal());
        if (run.process.ExitStatus() >= 0)
            return "failed: ended with status " + std::to_string(run.process.ExitStatus()) + " and no result";
        return "failed: not started";
    }
    const std::string& code = run.result->errorCode;
    if (code == kErrorAdapterBusy)
        return "busy";
    // A refusal carries its code too, and is named as a refusal.
    if (!code.empty() && run.result->event.outcome.outcome != OutcomeClass::Refused)
        return "not opened";
    switch (run.result->event.outcome.outcome) {
    case OutcomeClass::Updated:
        return "updated";
    case OutcomeClass::AlreadyCurrent:
        return "up to date";
    case OutcomeClass::Declined:
        return "declined";
    case OutcomeClass::Cancelled:
        return "cancelled";
    case OutcomeClass::WouldUpdate:
        return "would update";
    case OutcomeClass::Unconfirmed:
        return "unconfirmed";
    case OutcomeClass::Refused:
        return "refused";
    case OutcomeClass::Interrupted:
        return "interrupted";
    case OutcomeClass::Failed:
        break;
    }
    return "failed";
}

[[nodiscard]] bool HoldsNewImage(const AdapterRun& run)
{
    return run.result && run.protocolErrorCount == 0 && run.result->errorCode.empty()
           && UpdateExitStatus(run.result->event.outcome) == kExitOk;
}

Json SummaryEntry(const AdapterRun& run)
{
    Json entry = {{"adapter", run.index}, {"result", ResultWord(run)}};
    if (run.result) {
        // The adapter's own result event, as it was sent, gives the values.
        const Json sent = EventToJson(run.result->event, run.result->errorCode);
        for (const char* key : {"outcome", "before", "after", "committed", "flashWritten", "lastError", "error"})
            entry[key] = sent[key];
    } else {
        entry["outcome"] = CancelledBeforeItBegan(run) ? Json("cancelled") : Json();
        entry["committed"] = run.committed;
        entry["exitStatus"] = run.process.ExitStatus() >= 0 ? Json(run.process.ExitStatus()) : Json();
        entry["signal"] = run.process.TermSignal() != 0 ? Json(run.process.TermSignal()) : Json();
        // Without a result, the reason is what the child last said, or why it could not start.
        if (!run.startError.empty())
            entry["lastError"] = run.startError;
        else if (!run.errorLines.empty())
            entry["lastError"] = run.errorLines.back();
    }
    if (!run.errorLines.empty() || run.errorLinesDropped > 0) {
        entry["stderr"] = run.errorLines;
        if (run.errorLinesDropped > 0)
            entry["stderrLinesDropped"] = run.errorLinesDropped;
    }
    if (run.protocolErrorCount > 0) {
        entry["protocolErrors"] = run.protocolErrors;
        entry["protocolErrorCount"] = run.protocolErrorCount;
    }
    return entry;
}
