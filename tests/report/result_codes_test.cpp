// A driver result is named as the library's interface defines it, however the record writes it.
#include "report/result_codes.h"

#include <gtest/gtest.h>

namespace {

TEST(ResultCodes, EachResultIsNamedAsTheInterfaceDefinesIt)
{
    const struct {
        const char* result;
        const char* name;
    } cases[] = {
        {"0", "success"},          {"16", "busy"},  {"0x10", "busy"},   {"2", "failure"},    {"-1", "failure"},
        {"4294967312", "failure"}, {"", "failure"}, {"16 ", "failure"}, {"\xff", "failure"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ResultCodeOf(c.result).name, c.name) << c.result;
    EXPECT_EQ(NamedResult("16"), "16 (busy: another process holds the adapter)");
}

} // namespace
