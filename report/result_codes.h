#pragma once
// What a driver library's result means, as its interface states it: 0 is success, 16 is an
// adapter another process holds, and every other value a refused call or a failed adapter,
// which the interface does not tell apart.
#include <cstdint>
#include <string>

struct ResultCode {
    std::int32_t value;
    const char* name;
    const char* meaning;
};

inline constexpr ResultCode kResultCodes[] = {
    {0, "success", "the call was carried out"},
    {16, "busy", "another process holds the adapter"},
};
// Any other value.
inline constexpr ResultCode kOtherResult = {-1, "failure", "the call was refused or the adapter failed"};

// The code a call record gives as text (decimal, or hex with 0x); kOtherResult's for a value that
// is no number, with its value field meaningless.
const ResultCode& ResultCodeOf(const std::string& result);
// "16 (busy: another process holds the adapter)".
std::string NamedResult(const std::string& result);
