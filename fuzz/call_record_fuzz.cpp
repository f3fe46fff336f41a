// A kept call record of untrusted bytes, as velflash-cli report sums it up: its calls, its first
// failed call and what followed, written out as JSON that must never throw.
#include "report/call_record_summary.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CallRecordSummary summary;
    std::string err;
    if (!SummarizeCallRecord(std::string(reinterpret_cast<const char*>(data), size), &summary, &err))
        return 0;
    nlohmann::ordered_json json = {{"calls", summary.calls}, {"outcome", summary.outcome}};
    if (summary.firstFailed) {
        const FailedCall& call = *summary.firstFailed;
        json["firstFailed"] = {
            {"call", call.call}, {"request", call.request}, {"address", call.address}, {"result", call.result}};
        json["after"] = AfterFailureName(summary.After());
    }
    [[maybe_unused]] const std::string text =
        json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}
