// velflash-cli pack and inspect, and the command line itself: what needs no adapter.
#include "image/image_builder.h"
#include "tests/cli/cli_harness.h"
#include "tests/cli/mini_json.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A flash path that must never come into being: commands that need no adapter, and usage
// errors, must not open one.
Environment NoAdapterEnv(const TempDir& dir)
{
    return {{"VELFLASH_SIM_FLASH", dir.Path("never.flash")}, {"XDG_STATE_HOME", dir.Path()}};
}

JsonValue InspectJson(const std::string& file, const Environment& env, int wantExit)
{
    const Outcome run = RunCli({"inspect", file, "--json"}, env);
    EXPECT_EQ(run.exitCode, wantExit) << run.err;
    const auto json = JsonReader::Parse(run.out);
    if (!json) {
        ADD_FAILURE() << "inspect --json printed no JSON value: " << run.out;
        return {};
    }
    for (const char* key :
         {"file", "container", "statedLength", "imageLength", "magicValid", "headerValid", "statedBodyLength",
          "bodyLength", "checksum", "tagsFound", "kind", "version", "built", "valid", "reason"})
        EXPECT_TRUE(json->Has(key)) << "missing key " << key;
    return *json;
}

TEST(CliFiles, PackThenInspectShowsTheSameImage)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const auto image = BuildImageFile({.version = "1.2", .built = "2026-12-01 10:12", .bodyLength = 4000, .seed = 3});
    const std::string plain = dir.Write("firmware.efi", image); // the name does not make it a container
    const std::string packed = dir.Path("packed.bin");          // nor does this one keep it from being one

    const Outcome pack = RunCli({"pack", plain, packed}, env);
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    EXPECT_EQ(pack.err, "");
    ASSERT_TRUE(FileExists(packed));

    std::uint32_t sum = 0;
    for (std::uint8_t b : image)
        sum += b;
    for (const auto& [file, container] : {std::pair{plain, false}, std::pair{packed, true}}) {
        SCOPED_TRACE(file);
        const JsonValue json = InspectJson(file, env, 0);
        EXPECT_EQ(json["file"].String(), file);
        EXPECT_EQ(json["container"].Bool(), container);
        if (container)
            EXPECT_EQ(json["statedLength"].Number(), image.size());
        else
            EXPECT_TRUE(json["statedLength"].IsNull());
        EXPECT_EQ(json["imageLength"].Number(), image.size());
        EXPECT_TRUE(json["magicValid"].Bool());
        EXPECT_TRUE(json["headerValid"].Bool());
        EXPECT_EQ(json["statedBodyLength"].Number(), 4000);
        EXPECT_EQ(json["bodyLength"].Number(), 4000);
        EXPECT_EQ(json["checksum"].Number(), sum & 0xFFFF);
        EXPECT_TRUE(json["tagsFound"].Bool());
        EXPECT_EQ(json["kind"].String(), "firmware");
        EXPECT_EQ(json["version"].String(), "1.2");
        EXPECT_EQ(json["built"].String(), "2026-12-01 10:12");
        EXPECT_TRUE(json["valid"].Bool());
        EXPECT_TRUE(json["reason"].IsNull());

        const Outcome text = RunCli({"inspect", file}, env);
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_EQ(text.err, "");
        const auto lines = Lines(text.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Version:           1.2"), lines.end()) << text.out;
    }
    // Texts taken from a file come out as JSON strings, whatever characters they hold.
    const std::string built = "say \"hi\"\\\t\x01";
    const std::string loaderPath = dir.Write(
        "lo\"ader\\.bin", BuildImageFile({.version = "2.01", .built = built, .loader = true, .bodyLength = 500}));
    const JsonValue loader = InspectJson(loaderPath, env, 0);
    EXPECT_EQ(loader["file"].String(), loaderPath);
    EXPECT_EQ(loader["kind"].String(), "loader");
    EXPECT_EQ(loader["version"].String(), "2.01");
    EXPECT_EQ(loader["built"].String(), built);
    EXPECT_FALSE(FileExists(dir.Path("never.flash")));
}

TEST(CliFiles, InspectRefusesWhatAnUpdateWouldRefuse)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    auto untagged = BuildImageFile({.version = "1.3", .bodyLength = 600});
    const std::string tag = "Application Version";
    const auto at = std::search(untagged.begin(), untagged.end(), tag.begin(), tag.end());
    ASSERT_NE(at, untagged.end());
    at[0] = 'a'; // the tag words are matched exactly, letter case included
    const std::string noTags = dir.Write("untagged.bin", untagged);
    const std::string missing = dir.Path("missing.bin");
    auto container = BuildImageFile({.version = "1.4", .bodyLength = 700});
    ASSERT_EQ(RunCli({"pack", dir.Write("good.bin", container), dir.Path("good.efi")}, env).exitCode, 0);
    auto damagedBytes = ReadFileBytes(dir.Path("good.efi"));
    damagedBytes[damagedBytes.size() - 3] ^= 0x40; // the last block no longer decrypts to the end marker
    const std::string damaged = dir.Write("damaged.efi", damagedBytes);

    const Outcome tagless = RunCli({"inspect", noTags}, env);
    EXPECT_EQ(tagless.exitCode, 1);
    EXPECT_NE(tagless.err.find("tag"), std::string::npos) << tagless.err;
    const JsonValue json = InspectJson(noTags, env, 1);
    EXPECT_TRUE(json["headerValid"].Bool());
    EXPECT_FALSE(json["tagsFound"].Bool());
    EXPECT_TRUE(json["kind"].IsNull());
    EXPECT_FALSE(json["valid"].Bool());
    EXPECT_TRUE(json["reason"].IsString());

    for (const auto& [file, err] : {std::pair{missing, "Failed to open file " + missing + "\n"},
                                    std::pair{damaged, "Failed to decode encrpyted flash image " + damaged + "\n"}}) {
        SCOPED_TRACE(file);
        const Outcome run = RunCli({"inspect", file}, env);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    EXPECT_FALSE(FileExists(dir.Path("never.flash")));
}

TEST(CliUsage, UsageErrorsExit2WithoutOpeningTheAdapter)
{
    TempDir dir;
    const Environment env = NoAdapterEnv(dir);
    const std::string image = dir.Write("image.bin", BuildImageFile({.version = "1.1"}));
    const std::vector<std::vector<std::string>> errors = {
        {},
        {"flash-it"},
        {"update"},
        {"update", image, "--yes", "--no"},
        {"update", image, "--force"},
        {"update", image, image},
        {"inspect"},
        {"backup"},
        {"pack", image},
        {"info", "extra"},
    };
    for (const auto& args : errors) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE("velflash-cli " + shown);
        const Outcome run = RunCli(args, env);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
    for (const char* command : {"info", "update", "backup", "inspect", "pack"}) {
        SCOPED_TRACE(command);
        const Outcome help = RunCli({command, "--help"}, env);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out.rfind(std::string("Usage: velflash-cli ") + command, 0), 0u) << help.out;
    }
    EXPECT_FALSE(FileExists(dir.Path("never.flash")));
}

} // namespace
