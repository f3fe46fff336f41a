// velflash-cli update over a flash where an image whose checksum trailer does not match stands
// ahead of the current one: a loader that checks header and tag block only starts that image,
// so the version check, the dry run's line and the result name it too.
#include "image/image_builder.h"
#include "tests/cli/cli_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFlash = 0x20000;
constexpr std::uint32_t kLow = 0x8000;
constexpr std::uint32_t kMiddle = 0x10000;
constexpr std::uint32_t kHigh = 0x18000;
constexpr std::size_t kHeaderBytes = 6;

void Put(std::vector<std::uint8_t>& flash, std::uint32_t at, const std::vector<std::uint8_t>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), flash.begin() + at);
}

bool Holds(const std::vector<std::uint8_t>& flash, std::uint32_t at, const std::vector<std::uint8_t>& bytes)
{
    return std::equal(bytes.begin(), bytes.end(), flash.begin() + at);
}

// The loader, 1.0 at 0x8000, and at 0x18000 a 2.1 with one body byte wrong.
class DamagedImageAhead : public ::testing::Test {
protected:
    void SetUp() override
    {
        Put(m_initial, 0, BuildFlashImageBytes({.version = "2.0", .loader = true, .bodyLength = 300, .seed = 7}));
        Put(m_initial, kLow, BuildFlashImageBytes({.version = "1.0", .bodyLength = 500, .seed = 20}));
        auto damaged = BuildFlashImageBytes({.version = "2.1", .bodyLength = 700, .seed = 21});
        damaged[kHeaderBytes + 10] ^= 0x01;
        Put(m_initial, kHigh, damaged);
        m_dir.Write("adapter.flash", m_initial);
    }

    std::string Image(const std::string& version, std::uint32_t seed) const
    {
        return m_dir.Write("fw" + version + ".bin",
                           BuildImageFile({.version = version, .bodyLength = 600, .seed = seed}));
    }
    Outcome Cli(const std::vector<std::string>& args) const
    {
        return RunCli(args, {{"VELFLASH_SIM_FLASH", m_dir.File("adapter.flash")},
                             {"VELFLASH_SIM_ERASE_MS", "0"},
                             {"XDG_STATE_HOME", m_dir.File("state")}});
    }
    std::vector<std::uint8_t> Flash() const { return ReadFileBytes(m_dir.File("adapter.flash")); }

    TempDir m_dir;
    std::vector<std::uint8_t> m_initial = std::vector<std::uint8_t>(kFlash, 0xFF);
};

// 2.0 is newer than the 1.0 the scan takes but older than the 2.1 a header-only loader starts:
// --yes alone refuses it, --allow-older installs it and erases the 2.1.
TEST_F(DamagedImageAhead, AnImageOlderThanTheDamagedOneIsTheOlderQuestion)
{
    const std::string file = Image("2.0", 30);
    const Outcome refused = Cli({"update", file, "--yes"});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    const std::string shown = refused.out + refused.err;
    EXPECT_NE(shown.find("New image (v 2.0) is older than current one (v 2.1) in flash"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Abort: don't update older image"), std::string::npos) << shown;
    EXPECT_EQ(Flash(), m_initial);

    const Outcome allowed = Cli({"update", file, "--yes", "--allow-older"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
    const auto flash = Flash();
    EXPECT_TRUE(Holds(flash, kMiddle, BuildFlashImageBytes({.version = "2.0", .bodyLength = 600, .seed = 30})));
    EXPECT_EQ(flash[kHigh], 0xFF) << "the damaged image still stands ahead";
}

// The dry run says that the damaged image would be erased; the result names its slot and what a
// header-only loader started.
TEST_F(DamagedImageAhead, TheDryRunAndTheResultNameTheErasedImage)
{
    const std::string file = Image("2.2", 31);
    const Outcome dry = Cli({"update", file, "--yes", "--dry-run"});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find("Dry run: adapter 0 would get 2.2 in slot 0x10000, then 2.1 at 0x18000 would be erased; "
                           "nothing was written."),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(Flash(), m_initial);

    const Outcome run = Cli({"update", file, "--yes", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json result = nlohmann::json::parse(lines.back(), nullptr, false);
    ASSERT_EQ(result["event"], "result") << lines.back();
    EXPECT_EQ(result["outcome"], "updated");
    EXPECT_EQ(result["before"], "1.0");
    EXPECT_EQ(result["beforeHeaderOnly"], (nlohmann::json{{"version", "2.1"}, {"slot", kHigh}}));
    EXPECT_EQ(result["eraseSlot"], kHigh);
    EXPECT_EQ(result["eraseSlots"], nlohmann::json::array({kHigh}));
    EXPECT_EQ(Flash()[kHigh], 0xFF);
}

// Byte for byte the 1.0 the scan takes is not what a header-only loader starts: the update asks
// the older question against the 2.1 and, allowed, writes the image and erases the 2.1.
TEST_F(DamagedImageAhead, TheCurrentImageAgainIsNotIdenticalWhileTheDamagedOneStandsAhead)
{
    const std::string file = m_dir.Write("same.bin", BuildImageFile({.version = "1.0", .bodyLength = 500, .seed = 20}));
    const Outcome asked = Cli({"update", file, "--yes"});
    EXPECT_EQ(asked.exitCode, 1) << asked.out << asked.err;
    const std::string shown = asked.out + asked.err;
    EXPECT_EQ(shown.find("New image is identical to the current one in flash"), std::string::npos) << shown;
    EXPECT_NE(shown.find("New image (v 1.0) is older than current one (v 2.1) in flash"), std::string::npos) << shown;
    EXPECT_EQ(Flash(), m_initial);

    const Outcome written = Cli({"update", file, "--yes", "--allow-older"});
    EXPECT_EQ(written.exitCode, 0) << written.out << written.err;
    const auto flash = Flash();
    EXPECT_TRUE(Holds(flash, kMiddle, BuildFlashImageBytes({.version = "1.0", .bodyLength = 500, .seed = 20})));
    EXPECT_EQ(flash[kHigh], 0xFF) << "the damaged image still stands ahead";
    // Now the adapter holds the image by either kind of loader.
    const Outcome again = Cli({"update", file, "--yes"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.err.find("New image is identical to the current one in flash"), std::string::npos) << again.err;
}

// The dry run's line names every image the update would erase: one in the target slot before the
// write, one ahead of it after the commit.
TEST_F(DamagedImageAhead, TheDryRunNamesEveryErasedImage)
{
    auto damaged = BuildFlashImageBytes({.version = "2.1", .bodyLength = 700, .seed = 21});
    damaged[kHeaderBytes + 10] ^= 0x01;
    const auto v10 = BuildFlashImageBytes({.version = "1.0", .bodyLength = 500, .seed = 20});
    const struct {
        const char* name;
        std::uint32_t current, damaged;
        const char* line;
    } cases[] = {
        {"damaged in the target slot", kLow, kMiddle,
         "Dry run: adapter 0 would get 2.2 in slot 0x10000, whose image 2.1 would be erased first; nothing was "
         "written."},
        {"damaged in the target slot, current replaced", kMiddle, kHigh,
         "Dry run: adapter 0 would get 2.2 in slot 0x18000, whose image 2.1 would be erased first, then 1.0 at "
         "0x10000 would be erased; nothing was written."},
    };
    const std::string file = Image("2.2", 31);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> flash(m_initial.begin(), m_initial.begin() + kLow);
        flash.resize(kFlash, 0xFF);
        Put(flash, c.current, v10);
        Put(flash, c.damaged, damaged);
        m_dir.Write("adapter.flash", flash);
        const Outcome dry = Cli({"update", file, "--yes", "--dry-run"});
        EXPECT_EQ(dry.exitCode, 0) << dry.err;
        EXPECT_NE(dry.out.find(c.line), std::string::npos) << dry.out;
        EXPECT_EQ(Flash(), flash);
    }
}

} // namespace
