#pragma once
// What a kept call record says at a glance, for the report's summary: how many calls it holds,
// the first that failed and what followed it, so that nobody has to read a thousand lines to
// find that the adapter stopped answering at call 1513.
#include "device/call_record.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// How many of the program's status and error lines a summary keeps: an update logs about twenty.
inline constexpr std::size_t kMaxShownLines = 64;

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
    CallRecordHeader header; // what the first line names; adapter and image only when it names them
    bool headerAdapter = false;
    // The status and error lines the program showed, as "status: TEXT" and "error: TEXT", in order;
    // past kMaxShownLines, the last of them are counted only.
    std::vector<std::string> shown;
    std::size_t shownLeftOut = 0;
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
