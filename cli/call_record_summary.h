#pragma once
// What a kept call record says at a glance, for the report's summary: how many calls it holds,
// the first that failed and what followed it, so that nobody has to read a thousand lines to
// find that the adapter stopped answering at call 1513.
#include <cstddef>
#include <optional>
#include <string>

struct FailedCall {
    std::size_t number = 0;    // 1 for the record's first call line
    std::string call;          // the driver function, as VelAdapterGetUsbRequest
    std::string request;       // the request code, or the register for a register call; empty without
    bool registerCall = false; // request names a register, not a request code
    std::string address;       // the device address; empty for a call without one
    std::string result;        // the result the library returned
};

// What the calls after the first failure did.
enum class AfterFailure {
    Nothing,         // it was the last call to the adapter
    AdapterStopped,  // every later call to the adapter failed too: the adapter stopped answering
    IsolatedRefusal, // later calls were answered: the failures were refusals of single calls
};

struct CallRecordSummary {
    std::size_t calls = 0;
    std::string outcome; // the update's result line's outcome word; empty when the record has none
    std::optional<FailedCall> firstFailed;
    std::size_t laterCalls = 0;  // calls to the adapter after the first failed one
    std::size_t laterFailed = 0; // of them, those that failed

    AfterFailure After() const
    {
        if (laterCalls == 0)
            return AfterFailure::Nothing;
        return laterFailed == laterCalls ? AfterFailure::AdapterStopped : AfterFailure::IsolatedRefusal;
    }
};

// Reads the text of a call record. False with the reason when it is no call record.
[[nodiscard]] bool SummarizeCallRecord(const std::string& text, CallRecordSummary* summary, std::string* err);
// The word the summary gives for what followed: "none", "adapter-stopped-answering", "isolated".
const char* AfterFailureName(AfterFailure after);
