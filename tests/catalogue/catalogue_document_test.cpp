// catalogue.json as the program parses it once its signature held: only a well-formed catalogue
// is taken, and nothing in it can name a file outside the catalogue's folder.
#include "catalogue/catalogue_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace {

// Any 64 lower-case hex digits; Valid() names its image file after them, so the file matches the
// sha256 field until a row breaks that.
const std::string kDigest(64, 'a');

// A catalogue that parses; each fault row edits a fresh copy in one way, so a refusal can be laid
// to that one change.
nlohmann::json Valid()
{
    return {{"format", 1},
            {"name", "lab"},
            {"serial", 7},
            {"issued", "2026-12-01T00:00:00Z"},
            {"expires", "2027-06-30"},
            {"images",
             {{{"version", "1.2"},
               {"file", "sha256/" + kDigest + ".img"},
               {"sha256", kDigest},
               {"size", 13106},
               {"chips", {{{"manufacturer", 191}, {"device", 213}}}},
               {"minimumLoader", "2.0"}}}}};
}

TEST(CatalogueDocument, AWellFormedCatalogueIsTakenWithEveryField)
{
    Catalogue catalogue;
    std::string err;
    ASSERT_TRUE(ParseCatalogue(Valid().dump(), &catalogue, &err)) << err;
    EXPECT_EQ(catalogue.serial, 7u);
    EXPECT_EQ(catalogue.expiresAt, 1814313600); // 2027-06-30T00:00:00Z
    ASSERT_EQ(catalogue.images.size(), 1u);
    // Manufacturer 191 and device 213 from Valid(), written in hex.
    EXPECT_EQ(catalogue.images[0].chips[0], (ChipId{0xBF, 0xD5}));
    EXPECT_EQ(catalogue.images[0].minimumLoader, "2.0");
    // What make writes reads back the same.
    Catalogue again;
    ASSERT_TRUE(ParseCatalogue(CatalogueText(catalogue), &again, &err)) << err;
    EXPECT_EQ(again.images[0].file, catalogue.images[0].file);
}

// One refusal: the test's name, the edit made to a valid document, and a part of the error text
// that the edit must produce.
struct Fault {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* reason;
};

class CatalogueFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(CatalogueFaults, AreRefusedWithTheirReason)
{
    nlohmann::json document = Valid();
    GetParam().change(document);
    Catalogue catalogue;
    std::string err;
    EXPECT_FALSE(ParseCatalogue(document.dump(), &catalogue, &err));
    // Only a part of err is matched, so one reason can serve several rows, as the two file rows
    // share theirs.
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
}

nlohmann::json& Image(nlohmann::json& document)
{
    // The first image; Valid() always has one, so operator[] finds it rather than adding it.
    return document["images"][0];
}

// A negative serial is reported as missing and an impossible day as not UTC, so the expected texts
// follow the parser's wording rather than the fault's.
const Fault kFaults[] = {
    {"OtherFormat", [](nlohmann::json& d) { d["format"] = 2; }, "this program reads format 1"},
    {"NameWithSlash", [](nlohmann::json& d) { d["name"] = "../lab"; }, "the name is not"},
    {"NegativeSerial", [](nlohmann::json& d) { d["serial"] = -1; }, "'serial' is missing"},
    {"NoSuchDay", [](nlohmann::json& d) { d["expires"] = "2027-02-30"; }, "'expires' is not a UTC time"},
    {"LocalTime", [](nlohmann::json& d) { d["expires"] = "2027-06-30T00:00:00+02:00"; }, "'expires' is not a UTC"},
    {"FileOutsideTheFolder", [](nlohmann::json& d) { Image(d)["file"] = "../../etc/" + kDigest + ".img"; },
     "is not named by its sha256"},
    {"FileOfAnotherDigest", [](nlohmann::json& d) { Image(d)["file"] = "sha256/" + std::string(64, 'b') + ".img"; },
     "is not named by its sha256"},
    {"UpperCaseDigest",
     [](nlohmann::json& d) {
         // Digest and file change together, so the file still names the digest and only the upper
         // case is at fault.
         Image(d)["sha256"] = std::string(64, 'A');
         Image(d)["file"] = "sha256/" + std::string(64, 'A') + ".img";
     },
     "64 lower-case hex digits"},
    {"EmptyImage", [](nlohmann::json& d) { Image(d)["size"] = 0; }, "size of version 1.2 is 0 or too large"},
    {"VersionNotDigits", [](nlohmann::json& d) { Image(d)["version"] = "1.2-rc1"; }, "is not a version"},
    {"NoChip", [](nlohmann::json& d) { Image(d)["chips"] = nlohmann::json::array(); }, "'chips' is missing"},
    {"ChipPastAByte", [](nlohmann::json& d) { Image(d)["chips"][0]["device"] = 256; }, "larger than one byte"},
    {"NotJson", [](nlohmann::json& d) { d = "catalogue"; }, "not a JSON object"},
};

// Each row's name becomes the test's suffix, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, CatalogueFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

} // namespace
