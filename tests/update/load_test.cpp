// Loading the image file before an update: plain or encrypted by content, and every failure
// reported outside the update with the path as it was typed.
#include "image/blowfish.h"
#include "image/efi_file.h"
#include "image/image_layout.h"
#include "tests/support/packed_container.h"
#include "tests/update/update_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> SampleImage()
{
    return BuildImageFile(FirmwareSpec("1.1", 61, 700));
}

// A container whose encrypted part was made under another key.
std::vector<std::uint8_t> ContainerUnderOtherKey(const std::vector<std::uint8_t>& image)
{
    auto container = Packed(image.data(), static_cast<std::uint32_t>(image.size()));
    std::uint8_t* payload = container.data() + kEfiHeaderSize;
    const auto length = static_cast<std::uint32_t>(container.size() - kEfiHeaderSize);
    CBlowfish right;
    right.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
    right.Decrypt(payload, payload, length);
    const char other[] = "QD4RT7HX2289M5X";
    CBlowfish wrong;
    wrong.SetKey(reinterpret_cast<const std::uint8_t*>(other), kEfiKeyLength);
    wrong.Encrypt(payload, payload, length);
    return container;
}

// Loads on another thread so that a load that blocks fails the test instead of hanging it.
bool LoadWithin(RecordingUpdate& update, const std::string& path, std::chrono::seconds limit, bool& finished)
{
    std::atomic<bool> done{false};
    bool result = false;
    std::thread loader([&] {
        result = update.Load(path);
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = done;
    if (!finished) {
        // Release a reader stuck on a FIFO so that the thread can be joined.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    loader.join();
    return result;
}

struct FailingLoad {
    const char* name;
    std::string (*make)(const TempDir& dir);
    std::string (*message)(const std::string& path);
    // The system's reason on the detail line after it, where there is one.
    const char* reason = nullptr;
};

std::string OpenFailed(const std::string& path)
{
    return "Failed to open file " + path + "\n";
}
std::string DecodeFailed(const std::string& path)
{
    return "Failed to decode encrpyted flash image " + path;
}

const FailingLoad kFailingLoads[] = {
    {"missing path", [](const TempDir& dir) { return dir.File("absent.bin"); }, OpenFailed,
     "Reason: No such file or directory"},
    {"missing path with format characters", [](const TempDir& dir) { return dir.File("%s%n%x%99999d.efi"); },
     OpenFailed, "Reason: No such file or directory"},
    {"directory",
     [](const TempDir& dir) {
         const auto path = dir.File("folder.efi");
         mkdir(path.c_str(), 0700);
         return path;
     },
     OpenFailed, "Reason: Is a directory"},
    {"FIFO",
     [](const TempDir& dir) {
         const auto path = dir.File("pipe.bin");
         mkfifo(path.c_str(), 0600);
         return path;
     },
     OpenFailed},
    {"container under another key",
     [](const TempDir& dir) { return dir.Write("wrong key.efi", ContainerUnderOtherKey(SampleImage())); },
     DecodeFailed},
    {"container cut short",
     [](const TempDir& dir) {
         const auto image = SampleImage();
         auto container = Packed(image.data(), static_cast<std::uint32_t>(image.size()));
         container.resize(container.size() - 16);
         return dir.Write("short.efi", container);
     },
     DecodeFailed},
};

TEST(UpdateLoadImageFile, FailuresAreReportedOutsideTheUpdateAndReleaseTheBuffer)
{
    for (const auto& c : kFailingLoads) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.make(dir);
        RecordingUpdate update;
        ASSERT_TRUE(update.Load(dir.Write("earlier.bin", SampleImage())));
        update.outside.clear();

        bool finished = false;
        EXPECT_FALSE(LoadWithin(update, path, std::chrono::seconds(10), finished));
        EXPECT_TRUE(finished) << "the load blocked";
        std::vector<Line> expected{Error(c.message(path))};
        if (c.reason)
            expected.push_back(Error(c.reason));
        EXPECT_EQ(update.outside, expected);
        EXPECT_TRUE(update.lines.empty());
        EXPECT_TRUE(HoldsNoImage(update.Update())) << "the earlier image is still loaded";
    }
}

TEST(UpdateLoadImageFile, ContentNotNameDecidesTheFormat)
{
    TempDir dir;
    const auto image = SampleImage();
    const auto container = Packed(image.data(), static_cast<std::uint32_t>(image.size()));
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {{"container.bin", container}, {"plain.efi", image}, {"plain", image}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBench bench;
        auto expected = PutLayout(bench, {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 11)});
        RecordingUpdate update;
        ASSERT_TRUE(update.Load(dir.Write(c.name, c.bytes)));
        EXPECT_TRUE(update.outside.empty());
        EXPECT_TRUE(update.Run());
        Place(expected, kSlotMiddle, WithTrailer(image));
        EXPECT_TRUE(SameFlash(bench.Flash(), expected));
    }
}

TEST(UpdateLoadImageFile, EmptyPlainFileLoads)
{
    TempDir dir;
    RecordingUpdate update;
    EXPECT_TRUE(update.Load(dir.Write("empty.bin", {})));
    EXPECT_TRUE(update.outside.empty());
    // The update itself refuses it, in memory.
    EXPECT_TRUE(HoldsNoImage(update.Update()));
}

// The decrypted image is what goes into flash.
TEST(UpdateLoadImageFile, EncryptedImageIsWrittenAsItsPlainImage)
{
    SimBench bench;
    auto expected = PutLayout(bench, {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 11)});
    TempDir dir;
    const auto image = SampleImage();
    RecordingUpdate update;
    ASSERT_TRUE(update.Load(dir.Write("new.efi", Packed(image.data(), static_cast<std::uint32_t>(image.size())))));
    EXPECT_TRUE(update.Run());
    EXPECT_EQ(update.lines, SuccessLines(false));
    Place(expected, kSlotMiddle, WithTrailer(image));
    EXPECT_TRUE(SameFlash(bench.Flash(), expected));
}

// A backup of the whole flash is loaded as the image its scan finds current: the ordinary
// update installs it into the free slot and says which version it took; the loader stays.
TEST(UpdateLoadImageFile, AFlashDumpGivesTheImageItsScanFindsCurrent)
{
    SimBench bench;
    auto expected = PutLayout(bench, {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 11)});
    std::vector<std::uint8_t> dump(kFlashSize, 0xFF);
    Place(dump, kLoaderOffset, LoaderImage("1.8")); // another loader, which must not be written
    Place(dump, kSlotLow, FirmwareImage("0.9", 5));
    Place(dump, kSlotMiddle, FirmwareImage("1.2", 7));
    TempDir dir;
    RecordingUpdate update;
    ASSERT_TRUE(update.Load(dir.Write("backup.bin", dump)));
    EXPECT_TRUE(update.Run());
    std::vector<Line> lines = SuccessLines(false);
    lines.insert(lines.begin() + 1, Status("Taking image v 1.2 from slot 0x10000 of the flash dump"));
    EXPECT_EQ(update.lines, lines);
    Place(expected, kSlotMiddle, FirmwareImage("1.2", 7));
    EXPECT_TRUE(SameFlash(bench.Flash(), expected));
}

TEST(UpdateLoadImageFile, AFlashDumpWithoutAWholeCurrentImageIsRefused)
{
    std::vector<std::uint8_t> erased(kFlashSize, 0xFF);
    Place(erased, kLoaderOffset, LoaderImage("2.0"));
    // A torn image is current only for want of a whole one; installing it would hide its damage.
    std::vector<std::uint8_t> torn = erased;
    auto image = FirmwareImage("1.2", 7);
    image[100] ^= 0x01;
    Place(torn, kSlotMiddle, image);
    const struct {
        const char* name;
        std::vector<std::uint8_t> dump;
        std::string line;
    } cases[] = {
        {"no image", erased, "The flash dump %s holds no current image"},
        {"torn image", torn, "The current image in the flash dump %s is damaged: its checksum does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Write("backup.bin", c.dump);
        RecordingUpdate update;
        EXPECT_FALSE(update.Load(path));
        std::string line = c.line;
        line.replace(line.find("%s"), 2, path);
        EXPECT_EQ(update.outside, std::vector<Line>{Error(line)});
        EXPECT_TRUE(HoldsNoImage(update.Update()));
    }
}

// The update hands the bytes it writes (header, body, trailer) to the digest it was given and
// reports the result.
TEST(UpdateImageDigest, DigestsTheWrittenBytes)
{
    const auto image = SampleImage();
    SimBench bench;
    PutLayout(bench, {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 11)});
    TempDir dir;
    RecordingUpdate update;
    std::vector<std::uint8_t> digested;
    update.Update().SetImageDigest([&](const std::uint8_t* bytes, std::size_t count) {
        digested.assign(bytes, bytes + count);
        return std::string("digest");
    });
    ASSERT_TRUE(update.Load(dir.Write("new.bin", image)));
    EXPECT_TRUE(update.Run());
    EXPECT_EQ(digested, WithTrailer(image));
    EXPECT_EQ(update.outcome.imageSha256, "digest");
}

} // namespace
