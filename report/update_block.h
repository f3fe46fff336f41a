#pragma once
// One update as the support desk reads it, from its history line, its kept call record or both:
// who ran what on which adapter, what the user saw, what failed, the driver and kernel, and what
// to tell the user. The JSON block is made first and the text from it, so that both say the same.
#include "report/call_record_summary.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

// A kept call record of the bundle, as read.
struct KeptRecordFacts {
    std::string member;  // its name in the bundle
    std::string outcome; // from its name or its result line; empty when the update never ended
    bool read = false;
    std::string unread; // why it could not be read
    CallRecordSummary summary;
};

struct UpdateBlockSources {
    const nlohmann::ordered_json* line = nullptr; // the history line, when there is one
    const KeptRecordFacts* record = nullptr;      // the kept call record, when there is one
    std::string kernel;                           // the running kernel's release
    // The SHA-256 of the driver library file at a path as it is now; empty when it cannot be read.
    std::function<std::string(const std::string&)> driverSha256;
};

nlohmann::ordered_json UpdateBlockJson(const UpdateBlockSources& sources);
// The block as lines of text, headed by its title; each line ends in a line feed.
std::string UpdateBlockText(const nlohmann::ordered_json& block, const std::string& title);
// A failed call as summary.json gives it: its number, call, request or register, address and
// result, with the result's name and meaning.
nlohmann::ordered_json FirstFailedJson(const FailedCall& call);
// That call as one line of text: "2866, VelAdapterGetUsbRequest request 0x05 ..., result 2 (...)".
std::string FailedCallText(const nlohmann::ordered_json& call);
// What followed it, from an entry's keys after, laterCalls and laterFailed.
std::string AfterFailureText(const nlohmann::ordered_json& entry);
// The one line of advice for an outcome (the history's outcome word), the error code of a run that
// stopped before the update, and the version the adapter runs after it (empty when unknown).
std::string OutcomeAdvice(const std::string& outcome, const std::string& errorCode, const std::string& after);
