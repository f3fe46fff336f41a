/*
 * Turns a call record's result text into its entry in kResultCodes, or kOtherResult for text that
 * is no 32-bit number or an unlisted value, and formats it for the report.
 */
#include "report/result_codes.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

const ResultCode& ResultCodeOf(const std::string& result)
{
    if (result.empty())
        return kOtherResult;
    char* end = nullptr;
    // strtoll signals overflow only through errno, so errno is cleared first.
    errno = 0;
    const long long value = std::strtoll(result.c_str(), &end, 0);
    // Base 0 reads "0x10" as 16. Trailing text, or a value outside int32, counts as no number.
    if (errno != 0 || *end != '\0' || value < std::numeric_limits<std::int32_t>::min()
        || value > std::numeric_limits<std::int32_t>::max())
        return kOtherResult;
    for (const ResultCode& code : kResultCodes)
        if (code.value == value)
            return code;
    return kOtherResult;
}

std::string NamedResult(const std::string& result)
{
    const ResultCode& code = ResultCodeOf(result);
    return result + " (" + code.name + ": " + code.meaning + ")";
}
