// The image proven and a way back: the SHA-256 of an image file and of the image it gives, the
// same from inspect through the update's events to info's slot; update --sha256 choosing the file
// before the driver is opened; and an update from a backup of the whole flash.
#include "tests/cli/sim_adapters_fixture.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

using Json = nlohmann::json;

// A backup holds the whole flash, 128 KiB, and backups are checked against this size.
constexpr std::size_t kFlashBytes = 131072;
// The first 32 KiB of the flash, below the slot at 0x08000, must come out of every update
// unchanged.
constexpr std::size_t kLoaderArea = 0x8000;

// Digests count bytes from `from`, clamped so the range stops at the end; `from` must not be past
// the end, or the unsigned subtraction wraps. The hex is lower case, two digits per byte, 64
// characters for SHA-256.
std::string Sha256(const std::vector<std::uint8_t>& bytes, std::size_t from = 0, std::size_t count = std::string::npos)
{
    count = std::min(count, bytes.size() - from);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data() + from, count, digest, &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        // The buffer holds two hex digits and the terminating NUL.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::vector<Json> JsonLines(const std::string& text)
{
    std::vector<Json> objects;
    // Each line must be JSON: parse throws on any other line, which fails the test.
    for (const std::string& line : Lines(text))
        objects.push_back(Json::parse(line));
    return objects;
}

// Matches a slot by its numeric offset. When none matches, it records a failure and returns a
// static null Json, so callers still get a reference that stays valid.
const Json& SlotAt(const Json& info, std::uint32_t offset)
{
    for (const Json& slot : info.at("slots"))
        if (slot.at("offset") == offset)
            return slot;
    static const Json none;
    ADD_FAILURE() << "no slot " << offset;
    return none;
}

class ImageProof : public SimAdaptersTest {
protected:
    std::vector<std::uint8_t> Backup(const std::string& name) const
    {
        // The backup's exit code is checked with EXPECT, so a failed backup still returns whatever
        // bytes the file holds.
        const std::string path = m_dir.File(name);
        const Outcome backup = Cli({"backup", path});
        EXPECT_EQ(backup.exitCode, 0) << backup.err;
        return ReadFileBytes(path);
    }
};

TEST_F(ImageProof, TheDigestsAgreeFromTheFileToTheFlash)
{
    const std::string file = Sample("firmware-1.1.efi");
    const std::string fileSha = Sha256(ReadFileBytes(file));

    const Outcome inspect = Cli({"inspect", file, "--json"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    const Json inspected = Json::parse(inspect.out);
    EXPECT_EQ(inspected.at("fileSha256"), fileSha);
    const std::string imageSha = inspected.at("imageSha256");
    EXPECT_EQ(imageSha.size(), 64u);
    EXPECT_NE(imageSha, fileSha) << "a container's image is not its file";
    const Outcome text = Cli({"inspect", file});
    EXPECT_NE(text.out.find("\nSHA-256:           " + fileSha + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nImage SHA-256:     " + imageSha + "\n"), std::string::npos) << text.out;

    const Outcome update = Cli({"update", file, "--json"});
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const std::vector<Json> events = JsonLines(update.out);
    // Both the first and the last events of the update must carry both digests.
    for (const Json* event : {&events.front(), &events.back()}) {
        SCOPED_TRACE(event->at("event").get<std::string>());
        EXPECT_EQ(event->at("fileSha256"), fileSha);
        EXPECT_EQ(event->at("imageSha256"), imageSha);
    }

    // The slot the image went to holds exactly the bytes whose digest the update gave.
    const std::uint32_t target = events.back().at("targetSlot");
    const Json info = Json::parse(Cli({"info", "--json"}).out);
    const Json& slot = SlotAt(info, target);
    EXPECT_EQ(slot.at("sha256"), imageSha);
    // Hashing length + 2 bytes from the slot's offset in a full-flash backup must give the digest
    // inspect reported.
    const std::size_t length = slot.at("length").get<std::size_t>() + 2; // and the trailer
    EXPECT_EQ(Sha256(Backup("after.bin"), target, length), imageSha);
    EXPECT_NE(Cli({"info"}).out.find("              SHA-256 " + imageSha + "\n"), std::string::npos);
    // The slot at 0x18000, which this update did not write, reports null for sha256.
    EXPECT_EQ(SlotAt(info, 0x18000).at("sha256"), nullptr);

    const Outcome all = Cli({"update", file, "--all", "--json", "--dry-run"});
    // A dry run with --all still reports both digests in its first event, with all true.
    const Json start = JsonLines(all.out).front();
    EXPECT_EQ(start.at("all"), true);
    EXPECT_EQ(start.at("fileSha256"), fileSha);
    EXPECT_EQ(start.at("imageSha256"), imageSha);
}

// A digest that differs ends the command before the driver is opened: without any adapter the
// driver would end it with status 3.
TEST_F(ImageProof, Sha256RefusesAnotherFileBeforeTheDriverIsOpened)
{
    const std::string file = Sample("firmware-1.2.bin");
    const std::string fileSha = Sha256(ReadFileBytes(file));
    const std::string other(64, 'a');
    const std::string line = "The SHA-256 of " + file + " is " + fileSha + ", not the " + other
                             + " that --sha256 gives: the adapter was not opened";
    const Environment noAdapter{{"VELFLASH_SIM_ADAPTERS", "0"}};

    const Outcome text = Cli({"update", file, "--yes", "--sha256", other}, noAdapter);
    EXPECT_EQ(text.exitCode, 1);
    // The whole stderr is this one line, and stdout is empty.
    EXPECT_EQ(text.err, line + "\n");
    EXPECT_EQ(text.out, "");

    const Outcome json = Cli({"update", file, "--json", "--sha256", other}, noAdapter);
    EXPECT_EQ(json.exitCode, 1);
    const std::vector<Json> events = JsonLines(json.out);
    // In JSON mode the refusal comes as three events, and the last names the error and repeats the
    // text line.
    ASSERT_EQ(events.size(), 3u) << json.out;
    EXPECT_EQ(events.back().at("error"), "sha256-mismatch");
    EXPECT_EQ(events.back().at("lastError"), line);

    const Outcome all = Cli({"update", file, "--all", "--json", "--sha256", other}, noAdapter);
    EXPECT_EQ(all.exitCode, 1);
    // With --all, the refusal is a single JSON object rather than events.
    EXPECT_EQ(Json::parse(all.out), (Json{{"error", "sha256-mismatch"}, {"message", line}, {"outcome", "refused"}}));

    // The right digest, in either case, lets the update go on to the driver.
    std::string upper = fileSha;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The upper-case digest passes the check. Exit 3 shows the run went on to open the driver,
    // which fails with no adapters.
    EXPECT_EQ(Cli({"update", file, "--yes", "--sha256", upper}, noAdapter).exitCode, 3);
    const Outcome updated = Cli({"update", file, "--yes", "--sha256", fileSha});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;

    for (const std::string& wrong :
         {std::string("abc"), fileSha.substr(1), fileSha + "0", fileSha.substr(1) + "g", std::string()}) {
        SCOPED_TRACE(wrong);
        const Outcome usage = Cli({"update", file, "--sha256", wrong}, noAdapter);
        EXPECT_EQ(usage.exitCode, 2);
        EXPECT_NE(usage.err.find("--sha256"), std::string::npos) << usage.err;
    }
}

// A backup taken before an update brings the earlier image back through the ordinary update,
// with the usual version check, and never writes the loader.
TEST_F(ImageProof, UpdateFromABackupInstallsItsCurrentImage)
{
    const std::vector<std::uint8_t> factory = Backup("factory.bin");
    // The dump is compared at the flash size, so it is the whole flash and not one slot.
    ASSERT_EQ(factory.size(), kFlashBytes);
    const std::string dump = m_dir.File("factory.bin");
    // Inspected before the update, so its slot 0x8000 digest is the factory image's.
    const Json dumpInspected = Json::parse(Cli({"inspect", dump, "--json"}).out);
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--yes"}).exitCode, 0);

    const std::string taking = "Taking image v 1.0 from slot 0x08000 of the flash dump\n";
    const Outcome declined = Cli({"update", dump, "--yes"});
    EXPECT_EQ(declined.exitCode, 1);
    // The image v 1.0 comes from slot 0x08000 of the dump. Since 1.2 is now installed, the version
    // check declines it with exit 1.
    EXPECT_NE(declined.out.find("Verifying new image\n" + taking), std::string::npos) << declined.out;
    EXPECT_NE(declined.err.find("Abort: don't update older image"), std::string::npos) << declined.err;

    const Outcome restored = Cli({"update", dump, "--yes", "--allow-older", "--json"});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    const std::vector<Json> events = JsonLines(restored.out);
    EXPECT_EQ(events.back().at("newVersion"), "1.0");
    EXPECT_EQ(events.back().at("imageSha256"), dumpInspected.at("imageSha256"));
    const Json info = Json::parse(Cli({"info", "--json"}).out);
    // The flash's current slot now holds the same bytes as the dump's slot at 0x8000.
    EXPECT_EQ(SlotAt(info, info.at("current")).at("sha256"), SlotAt(dumpInspected, 0x8000).at("sha256"));
    const std::vector<std::uint8_t> after = Backup("after.bin");
    EXPECT_TRUE(std::equal(factory.begin(), factory.begin() + kLoaderArea, after.begin())) << "the loader changed";

    // A dump without a whole current image is refused, and the flash stays as it is.
    std::vector<std::uint8_t> torn = factory;
    // One bit flipped 200 bytes into the slot at 0x8000 breaks that image's checksum; the erased
    // dump is all 0xFF and has no image at all.
    torn[0x8000 + 200] ^= 0x01;
    const std::string erasedPath = m_dir.Write("erased.bin", std::vector<std::uint8_t>(kFlashBytes, 0xFF));
    const std::string tornPath = m_dir.Write("torn.bin", torn);
    const std::map<std::string, std::string> refusals = {
        {erasedPath, "The flash dump " + erasedPath + " holds no current image\n"},
        {tornPath, "The current image in the flash dump " + tornPath + " is damaged: its checksum does not match\n"},
    };
    for (const auto& [path, line] : refusals) {
        SCOPED_TRACE(path);
        const Outcome refused = Cli({"update", path, "--yes", "--allow-older"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.err, line);
        // Each refusal leaves the flash byte for byte as it was after the restore.
        EXPECT_EQ(Backup("again.bin"), after);
    }
}

} // namespace
