// Text from files and names, made safe for a terminal: controls escaped, everything else kept.
#include "sys/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One terminal-text case: name labels the test, text is the input, keepLineFeeds is passed to
// TerminalSafe, and shown is the expected output.
struct Case {
    const char* name;
    std::string text;
    bool keepLineFeeds;
    std::string shown;
};

// A parameterised fixture, so each case runs and reports as a test of its own.
class TerminalText : public testing::TestWithParam<Case> {};

TEST_P(TerminalText, EscapesControlsAndKeepsTheRest)
{
    // The output must match exactly, so a byte that was dropped or added fails just as a missed
    // escape does.
    EXPECT_EQ(TerminalSafe(GetParam().text, GetParam().keepLineFeeds), GetParam().shown);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalText,
    testing::Values(Case{"PlainText", "/images/firmware-1.2.efi", false, "/images/firmware-1.2.efi"},
                    Case{"Escape", "a\x1b[31mred", false, "a\\x1b[31mred"},
                    Case{"EveryC0", "\x01\x07\x08\t\r"s + '\0', false, "\\x01\\x07\\x08\\x09\\x0d\\x00"},
                    Case{"LineFeedEscaped", "a\nb", false, "a\\x0ab"}, Case{"LineFeedKept", "a\nb\n", true, "a\nb\n"},
                    Case{"OtherC0WithLineFeedsKept", "a\r\n\x1b", true, "a\\x0d\n\\x1b"},
                    Case{"Delete", "a\x7f", false, "a\\x7f"},
                    // A backslash in the text cannot pass for an escape.
                    Case{"Backslash", "a\\x1b\\", false, "a\\\\x1b\\\\"},
                    Case{"RawC1",
                         "a\x9b"
                         "31m\x85",
                         false, "a\\x9b31m\\x85"},
                    Case{"EncodedC1",
                         "a\xc2\x9b"
                         "31m\xc2\x80\xc2\x9f",
                         false, "a\\u009b31m\\u0080\\u009f"},
                    Case{"Utf8PassesThrough", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", false,
                         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
                    // A C1 byte that only looks like part of a sequence is still raw.
                    Case{"TruncatedSequenceThenC1", "\xe2\x9b", false, "\xe2\\x9b"},
                    Case{"OverlongFormOfEscape", "\xc0\x9b", false, "\xc0\\x9b"},
                    Case{"SurrogateHalf", "\xed\xa0\x80", false, "\xed\xa0\\x80"},
                    Case{"InvalidBytesAboveC1PassThrough", "caf\xe9 \xff", false, "caf\xe9 \xff"},
                    // Bidirectional controls would show "a\u202Egnp.exe" as "aexe.png".
                    Case{"BidirectionalControls",
                         "a\u202Egnp.exe \u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069 \u200E\u200F \u061C", false,
                         "a\\u202egnp.exe \\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u200e\\u200f "
                         "\\u061c"},
                    Case{"OtherInvisibleFormatCharacters", "a\u200Bb\u2060c\uFEFFd\u00ADe\u2028f\U000E0041g", false,
                         "a\\u200bb\\u2060c\\ufeffd\\u00ade\\u2028f\\U000e0041g"},
                    Case{"NeighboursOfTheFormatCharactersPassThrough", "\u200A\u2010\u2070\uFEFE", false,
                         "\u200A\u2010\u2070\uFEFE"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
