// The tag block and header of an image: tag search, tag parsing, header check, checksum, and
// reading a version text as a number.
#include "image/flash_image.h"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace std::string_literals;

namespace {

// Gives each parameterized case the name from its own name field; gtest accepts only letters,
// digits and underscores there, which is why every case name is written as one word.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Views a string's characters as unsigned bytes in place; a temporary string made from a literal
// lives to the end of the full expression, so the pointer holds for a call in that same
// expression.
const std::uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A copy of the text in a heap block of exactly its size, so that a read past it is caught.
std::unique_ptr<std::uint8_t[]> Exact(const std::string& s)
{
    // For an empty text the block has no bytes, so any read from it at all is out of bounds, which
    // the EmptyRange row relies on.
    auto block = std::make_unique<std::uint8_t[]>(s.size());
    std::memcpy(block.get(), s.data(), s.size());
    return block;
}

TEST(FindLastTag, SearchesFromTheEndOfTheRange)
{
    const std::string text = "TAGxxTAGyyTA";
    struct Row {
        const char* name;
        std::uint32_t length;
        const char* tag;
        // When set, the result points just past the tag instead of at its first byte.
        bool skip;
        std::ptrdiff_t at; // -1: none
    };
    // With "TAGxxTAGyyTA" the last whole TAG starts at 5, and skipping moves the pointer to 8. A
    // range of 7 leaves only the TAG at 0. A range of 8 with skipping yields the range end itself,
    // one past the block.
    for (const Row& r : {Row{"LastOfTwo", 12, "TAG", false, 5}, Row{"SkipsBehindIt", 12, "TAG", true, 8},
                         Row{"RangeEndsInsideTheLast", 7, "TAG", false, 0}, Row{"AtTheVeryStart", 3, "TAG", false, 0},
                         Row{"EndsAtTheRangeEnd", 8, "TAG", true, 8}, Row{"Missing", 12, "GAT", false, -1},
                         Row{"TagLongerThanTheRange", 2, "TAG", false, -1}, Row{"EmptyRange", 0, "T", false, -1}}) {
        SCOPED_TRACE(r.name);
        // The block is cut to the searched range, so a search that reads past length leaves the
        // block.
        const auto block = Exact(text.substr(0, r.length));
        const std::uint8_t* found = FindLastTag(block.get(), r.length, r.tag, r.skip);
        if (r.at < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(found, block.get() + r.at);
        }
    }
}

struct TagCase {
    const char* name;
    std::string body;
    bool found;
    bool isLoader;
    std::string built;   // what the 20-byte field holds, zeros behind it
    std::string version; // zero-terminated in the 10-byte field
};

class ParseTags : public testing::TestWithParam<TagCase> {};

std::string Field(const char* field, std::size_t size)
{
    return std::string(field, size);
}

std::string Padded(const std::string& text, std::size_t size)
{
    std::string out = text;
    out.resize(size, '\0');
    return out;
}

TEST_P(ParseTags, FillsTheTagsFromTheBody)
{
    const TagCase& c = GetParam();
    const auto body = Exact(c.body);
    ImageTags tags;
    // Filling every byte with 0x5A first shows that the parser writes each field itself, including
    // the zeros behind the texts, even when it finds nothing.
    std::memset(&tags, 0x5A, sizeof tags);

    EXPECT_EQ(ParseImageTags(body.get(), static_cast<std::uint32_t>(c.body.size()), tags), c.found);

    EXPECT_EQ(tags.found, c.found ? 1 : 0);
    EXPECT_EQ(tags.isLoader, c.isLoader ? 1 : 0);
    // Whole fixed-size arrays are compared, so a stray byte behind the terminating zero also
    // fails.
    EXPECT_EQ(Field(tags.built, sizeof tags.built), Padded(c.built, sizeof tags.built));
    EXPECT_EQ(Field(tags.version, sizeof tags.version), Padded(c.version, sizeof tags.version));
}

// The built text runs from one skipped whitespace after the tag up to this "\n\r" pair, and the
// pair has to follow the tag for a version to count.
const std::string kBuilt = "Application Built 2025-06-02 09:41\n\r";

// Some traces: "d7LoAdEr2.10" matches the loader word in any case and keeps 2.10. "1.5a7" stops at
// the first byte that is neither digit nor point, giving 1.5. "1.234567890123" keeps nine
// characters, so the tenth byte stays zero. A 25-letter built text keeps 20 with no zero after
// them. With two build tags only the later one counts, so a version after the earlier one alone
// gives found false.
INSTANTIATE_TEST_SUITE_P(
    TagBlock, ParseTags,
    testing::Values(
        TagCase{"Firmware", "\x90\x12" + kBuilt + "Application Version 1.23\0\x7F"s, true, false, "2025-06-02 09:41",
                "1.23"},
        TagCase{"LoaderWordInMixedCase", kBuilt + "Application Version d7LoAdEr2.10 beta", true, true,
                "2025-06-02 09:41", "2.10"},
        TagCase{"TextBehindTheDigitsIsNotCopied", kBuilt + "Application Version 1.5a7", true, false, "2025-06-02 09:41",
                "1.5"},
        TagCase{"NoPairBehindTheBuildText", "Application Built x\nApplication Version 1.0", false, false, "", ""},
        TagCase{"CarriageReturnThenLineFeedIsNoPair", "Application Built x\r\nApplication Version 1.0", false, false,
                "", ""},
        TagCase{"ZeroByteBeforeThePair", "Application Built x\0\n\rApplication Version 1.0"s, false, false, "", ""},
        TagCase{"VersionOnlyBeforeThePair", "Application Version 1.0 Application Built x\n\r", false, false, "x", ""},
        TagCase{"TwoSpacesAfterVersion", kBuilt + "Application Version  1.0", true, false, "2025-06-02 09:41", ""},
        TagCase{"LoaderWordThenASpace", kBuilt + "Application Version D7loader 2.0", true, true, "2025-06-02 09:41",
                ""},
        TagCase{"TwoBuildLinesUseTheLater",
                "Application Built A\n\rApplication Version 1.0 Application Built B\n\rApplication Version 2.0", true,
                false, "B", "2.0"},
        TagCase{"LaterBuildLineWithoutAVersionBehindIt",
                "Application Built A\n\rApplication Version 1.0 Application Built B\n\r", false, false, "B", ""},
        TagCase{"LastVersionBehindThePair", kBuilt + "Application Version 1.0 Application Version 3.0", true, false,
                "2025-06-02 09:41", "3.0"},
        TagCase{"TabIsSkipped", "Application Built\tA\n\rApplication Version\t1.0", true, false, "A", "1.0"},
        TagCase{"OnlyOneWhitespaceIsSkipped", "Application Built  A\n\rApplication Version 1.0", true, false, " A",
                "1.0"},
        TagCase{"NoWhitespaceAtAll", "Application BuiltA\n\rApplication Version1.0", true, false, "A", "1.0"},
        TagCase{"BuiltLongerThan20IsCut", "Application Built abcdefghijklmnopqrstuvwxy\n\rApplication Version 1", true,
                false, "abcdefghijklmnopqrst", "1"},
        TagCase{"BuiltOfExactly20FillsTheField", "Application Built abcdefghijklmnopqrst\n\rApplication Version 1",
                true, false, "abcdefghijklmnopqrst", "1"},
        TagCase{"VersionLongerThan9IsCut", kBuilt + "Application Version 1.234567890123", true, false,
                "2025-06-02 09:41", "1.2345678"},
        TagCase{"NoTags", "just code \n\r and data", false, false, "", ""}),
    CaseName<TagCase>);

struct EdgeCase {
    const char* name;
    std::string body;
    std::string behind; // bytes that follow the body in memory and must not be read
    bool found;
    bool isLoader;
    std::string version;
};

class BodyEnd : public testing::TestWithParam<EdgeCase> {};

TEST_P(BodyEnd, NothingBehindTheBodyIsLookedAt)
{
    const EdgeCase& c = GetParam();
    const auto length = static_cast<std::uint32_t>(c.body.size());
    const std::string withBehind = c.body + c.behind;
    // Each case runs twice. In a block of its own size, a read past the end leaves the block. With
    // likely bytes behind it, such a read would change the result, as "1.2" followed by "34" would
    // read as 1.234.
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "body in a block of its own size" : "body followed by more bytes");
        const auto block = Exact(exact ? c.body : withBehind);
        // Zeroed first, so EXPECT_STREQ finds a terminator in version even when nothing is copied.
        ImageTags tags{};
        EXPECT_EQ(ParseImageTags(block.get(), length, tags), c.found);
        EXPECT_EQ(tags.isLoader, c.isLoader ? 1 : 0);
        EXPECT_STREQ(tags.version, c.version.c_str());
    }
}

// A body cut inside "D7loader" is neither loader nor version, and one ending in "\n" with "\r"
// behind has no pair, so found stays false.
INSTANTIATE_TEST_SUITE_P(
    TagBlock, BodyEnd,
    testing::Values(
        EdgeCase{"EndsInTheVersionDigits", kBuilt + "Application Version 1.2", "34", true, false, "1.2"},
        EdgeCase{"EndsRightAfterTheVersionTag", kBuilt + "Application Version", " 9", true, false, ""},
        EdgeCase{"EndsInsideTheLoaderWord", kBuilt + "Application Version D7load", "er2.0", true, false, ""},
        EdgeCase{"EndsAfterTheLoaderWord", kBuilt + "Application Version D7loader", "2.0", true, true, ""},
        EdgeCase{"EndsInsideThePair", "Application Built x\n", "\rApplication Version 1", false, false, ""},
        EdgeCase{"EndsRightAfterTheBuildTag", "Application Built", " x\n\rApplication Version 1", false, false, ""},
        EdgeCase{"EndsInsideTheVersionTag", kBuilt + "Application Vers", "ion 1", false, false, ""}),
    CaseName<EdgeCase>);

TEST(ImageHeader, MagicAndBodyLengthDecide)
{
    struct Row {
        const char* name;
        std::array<std::uint8_t, 6> header;
        bool valid;
    };
    // Bytes 0 and 1 must be 0xD7 then 0xE7, and bytes 2 and 3 are not checked. Bytes 4 and 5 give
    // the body length low byte first: 0x00,0x40 is 0x4000 = 16384 and passes, while 0x01,0x40 is
    // 16385 and fails.
    for (const Row& r :
         {Row{"EmptyBody", {0xD7, 0xE7, 0, 0, 0x00, 0x00}, true}, Row{"Longest", {0xD7, 0xE7, 0, 0, 0x00, 0x40}, true},
          Row{"OneTooLong", {0xD7, 0xE7, 0, 0, 0x01, 0x40}, false},
          Row{"LengthLowByteFirst", {0xD7, 0xE7, 0, 0, 0x40, 0x00}, true},
          Row{"LengthFFFF", {0xD7, 0xE7, 0, 0, 0xFF, 0xFF}, false},
          Row{"CarriedBytesIgnored", {0xD7, 0xE7, 0xFF, 0xFF, 0x10, 0x00}, true},
          Row{"MagicSwapped", {0xE7, 0xD7, 0, 0, 0x10, 0x00}, false},
          Row{"FirstMagicByteWrong", {0xD6, 0xE7, 0, 0, 0x10, 0x00}, false},
          Row{"SecondMagicByteWrong", {0xD7, 0xE6, 0, 0, 0x10, 0x00}, false},
          Row{"Erased", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(IsImageHeaderValid(r.header.data()), r.valid);
    }
}

TEST(ImageChecksum, SumsUnsignedBytesModulo65536)
{
    // 97 + 98 + 99 = 294 = 0x0126.
    EXPECT_EQ(ImageChecksum(Bytes("abc"), 3), 0x0126);
    EXPECT_EQ(ImageChecksum(Bytes("abc"), 0), 0);
    const std::string high(1, '\x80');
    // 0x80 counts as 128, not as a negative char, so bytes are summed unsigned.
    EXPECT_EQ(ImageChecksum(Bytes(high), 1), 0x80);
    const std::string many(300, '\xFF');
    // 300 × 255 = 76500, which wraps to 76500 − 65536 = 10964.
    EXPECT_EQ(ImageChecksum(Bytes(many), 300), (300 * 255) % 65536);
}

struct VersionCase {
    const char* name;
    const char* text;
    double value;
};

class Version : public testing::TestWithParam<VersionCase> {};

// Exact double equality holds because the text and the literal round to the same nearest double;
// "1.10" gives 1.1, and "1.2.3" stops at the second point and gives 1.2.
TEST_P(Version, ReadsLikeAtofInTheCLocale)
{
    const VersionCase& c = GetParam();
    EXPECT_EQ(VersionNumber(c.text), c.value);
}

INSTANTIATE_TEST_SUITE_P(TagBlock, Version,
                         testing::Values(VersionCase{"OneNine", "1.9", 1.9}, VersionCase{"OneEightyNine", "1.89", 1.89},
                                         VersionCase{"OneTen", "1.10", 1.1}, VersionCase{"Empty", "", 0.0},
                                         VersionCase{"Whole", "2", 2.0}, VersionCase{"LeadingZero", "2.01", 2.01},
                                         VersionCase{"TwoPoints", "1.2.3", 1.2},
                                         VersionCase{"TrailingPoint", "3.", 3.0},
                                         VersionCase{"LeadingPoint", ".5", 0.5}, VersionCase{"OnlyAPoint", ".", 0.0}),
                         CaseName<VersionCase>);

// The text reads as one decimal number, not as dotted parts, so "1.10" and "1.89" both come out
// below 1.9.
TEST(Version, ComparesAsTheLoaderCheckNeeds)
{
    EXPECT_GE(VersionNumber("1.9"), 1.9);
    EXPECT_LT(VersionNumber("1.89"), 1.9);
    EXPECT_LT(VersionNumber("1.10"), 1.9);
    EXPECT_GT(VersionNumber("2.01"), VersionNumber("2"));
}

// A process locale with a decimal comma must not change how a version text reads. The build
// makes de_DE.UTF-8 in a folder of its own; a machine's installed locales are the fallback.
TEST(Version, IgnoresALocaleWithADecimalComma)
{
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // setlocale call.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* previousPath = std::getenv("LOCPATH");
    // The pointer from getenv may not survive setenv, so the value is copied before LOCPATH
    // changes.
    const std::string savedPath = previousPath ? previousPath : "";
    // Leaves LOCPATH unset when it was unset before, so the fallback names below are looked up
    // among the machine's own locales.
    const auto restorePath = [&] {
        if (previousPath)
            setenv("LOCPATH", savedPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
    };
    // Sets the whole process locale as a side effect and leaves it set, which keeps the chosen
    // locale in force for the readings below.
    const auto hasDecimalComma = [](const char* name) {
        return std::setlocale(LC_ALL, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    };
    const char* chosen = nullptr;
    // LOCPATH points at the build's own locale folder for this first try only; restorePath follows
    // right after.
    setenv("LOCPATH", VELFLASH_TEST_LOCALE_DIR, 1);
    if (hasDecimalComma("de_DE.UTF-8"))
        chosen = "de_DE.UTF-8 made by the build";
    restorePath();
    // The first name that loads with a decimal comma wins; the check at the top keeps the build's
    // locale once it has been chosen.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
        if (chosen)
            break;
        if (hasDecimalComma(name))
            chosen = name;
    }
    if (!chosen) {
        // The earlier locale is put back before skipping, so later tests don't run under whatever
        // locale the failed tries left.
        std::setlocale(LC_ALL, previous.c_str());
        GTEST_SKIP() << "no locale with a decimal comma: the build makes one where localedef and the locales "
                        "package exist";
    }
    // Both readings happen while the comma locale is in force; the earlier locale is restored
    // before the checks run.
    const double oneNine = VersionNumber("1.9");
    const double oneTwo = VersionNumber("1.2.3");
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(oneNine, 1.9) << chosen;
    EXPECT_EQ(oneTwo, 1.2) << chosen;
}

} // namespace
