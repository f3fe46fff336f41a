/*
 * Splits when into UTC fields with gmtime_r, then formats them with strftime.
 */
#include "sys/utc_time.h"

namespace {
constexpr std::size_t kTextMax = 64;
} // namespace

std::string UtcText(std::time_t when, const char* format)
{
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[kTextMax];
    return std::strftime(text, sizeof text, format, &utc) ? text : "";
}
