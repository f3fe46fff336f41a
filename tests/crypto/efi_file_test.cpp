#include "image/blowfish.h"
#include "image/efi_file.h"
#include "image/image_layout.h"
#include "tests/crypto/reference_blowfish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kUnset = 0xDEADBEEF;
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kFill = kEfiBufferFill;

std::vector<std::uint8_t> TestImage(std::size_t length)
{
    std::mt19937 random(static_cast<unsigned>(length));
    std::vector<std::uint8_t> image(length);
    for (auto& b : image)
        b = static_cast<std::uint8_t>(random());
    return image;
}

std::uint32_t EncryptedLength(std::uint32_t imageLength)
{
    return (kEfiStartMarkerSize + imageLength + kEfiEndMarkerSize + 7) / 8 * 8;
}

bool AllFill(const std::uint8_t* begin, const std::uint8_t* end)
{
    return std::all_of(begin, end, [](std::uint8_t b) { return b == kFill; });
}

class TempDirTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "velflash_crypto_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string Write(const std::vector<std::uint8_t>& bytes, const std::string& name = "image.efi") const
    {
        const fs::path path = m_dir / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good());
        return path.string();
    }

    fs::path m_dir;
};

// Load into a buffer of bufferSize bytes followed by guard bytes, all filled as the program
// fills them; the guard must come back untouched.
struct Loaded {
    bool ok = false;
    std::uint32_t imageLength = kUnset;
    std::vector<std::uint8_t> buffer;
};

Loaded LoadFile(const std::string& path, std::uint32_t bufferSize)
{
    Loaded result;
    result.buffer.assign(bufferSize + kGuard, kFill);
    result.ok = CEfiFile().Load(path.c_str(), result.buffer.data(), bufferSize, result.imageLength);
    EXPECT_TRUE(AllFill(result.buffer.data() + bufferSize, result.buffer.data() + result.buffer.size()))
        << "written past bufferSize";
    return result;
}

using TempDirEfiTest = TempDirTest;

TEST_F(TempDirEfiTest, PackedAndIndependentlyBuiltContainersLoad)
{
    for (const std::uint32_t length : {0u, 1u, 7u, 8u, 9u, 10u, 17u, 100u, 4093u, 16384u}) {
        SCOPED_TRACE("image length " + std::to_string(length));
        const std::vector<std::uint8_t> image = TestImage(length);
        const std::vector<std::uint8_t> packed = PackEfiContainer(image.data(), length);
        const std::vector<std::uint8_t> reference = ReferenceContainer(image);
        EXPECT_EQ(packed, reference);
        EXPECT_EQ(packed.size(), kEfiHeaderSize + EncryptedLength(length));

        for (const auto* container : {&packed, &reference}) {
            const std::string path = Write(*container);
            // A stated length of 0 reads as "not a container"; the container still decrypts.
            EXPECT_EQ(CEfiFile().ReadHeader(path.c_str(), kEfiSignature), length);
            const std::uint32_t encrypted = EncryptedLength(length);
            const std::uint32_t bufferSize = encrypted + 40;
            const Loaded loaded = LoadFile(path, bufferSize);
            ASSERT_TRUE(loaded.ok);
            EXPECT_EQ(loaded.imageLength, length);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), loaded.buffer.begin()));
            // The image moved over the start marker; what lay behind it keeps its value.
            EXPECT_EQ(
                0, std::memcmp(loaded.buffer.data() + kEfiStartMarkerSize + length, kEfiEndMarker, kEfiEndMarkerSize));
            EXPECT_TRUE(AllFill(loaded.buffer.data() + encrypted, loaded.buffer.data() + bufferSize));
        }
    }
}

TEST_F(TempDirEfiTest, ReadHeaderComparesTheWholeSignature)
{
    const std::vector<std::uint8_t> image = TestImage(64);
    const std::string path = Write(PackEfiContainer(image.data(), 64));
    CEfiFile efi;
    EXPECT_EQ(efi.ReadHeader(path.c_str(), kEfiSignature), 64u);
    // A shorter text (on the heap, so reading past its end is caught) matches only when the
    // file holds zeros after it.
    const std::string shorter = "D7E7-FLASH";
    EXPECT_EQ(efi.ReadHeader(path.c_str(), shorter.c_str()), 0u);
    EXPECT_EQ(efi.ReadHeader(path.c_str(), "D7E7-FLASH**+"), 0u);
}

TEST_F(TempDirEfiTest, PathsThatAreNotRegularFilesAreRefused)
{
    CEfiFile efi;
    const std::string missing = (m_dir / "missing.efi").string();
    const std::string fifo = (m_dir / "fifo.efi").string(); // would block an ordinary open
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {missing, m_dir.string(), std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(efi.ReadHeader(path.c_str(), kEfiSignature), 0u);
        const Loaded loaded = LoadFile(path, 256);
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(AllFill(loaded.buffer.data(), loaded.buffer.data() + 256));
    }
}

// How far a damaged container gets before it is refused.
enum class Outcome {
    NoHeader,      // refused on the header: imageLength not stored, buffer untouched
    DoesNotFit,    // refused before decrypting: imageLength stored, buffer untouched
    NoStartMarker, // decrypted, start marker missing
    NoEndMarker,   // decrypted, start marker present, end marker missing
    Loaded,
};

constexpr std::uint32_t kImageLength = 100;
constexpr std::uint32_t kDefaultBufferSize = 2 * kImageLength;

struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>& file, std::uint32_t& bufferSize)> apply;
    std::uint32_t header; // ReadHeader's answer
    Outcome outcome;
};

void SetStatedLength(std::vector<std::uint8_t>& file, std::uint32_t length)
{
    for (int i = 0; i < 4; ++i)
        file[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

void Truncate(std::vector<std::uint8_t>& file, std::size_t bytes)
{
    file.resize(file.size() - bytes);
}

const Damage kDamages[] = {
    {"Intact", [](auto&, auto&) {}, kImageLength, Outcome::Loaded},
    {"WrongKey",
     [](std::vector<std::uint8_t>& file, std::uint32_t&) {
         std::uint8_t* part = file.data() + kEfiHeaderSize;
         const auto length = static_cast<std::uint32_t>(file.size() - kEfiHeaderSize);
         CBlowfish right, wrong;
         right.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
         wrong.SetKey(reinterpret_cast<const std::uint8_t*>("QD4RT7HX2289M5X"), kEfiKeyLength);
         right.Decrypt(part, part, length);
         wrong.Encrypt(part, part, length);
     },
     kImageLength, Outcome::NoStartMarker},
    {"WrongFormatByte", [](auto& file, auto&) { file[0] = 0x02; }, 0, Outcome::NoHeader},
    {"NonzeroByteFive", [](auto& file, auto&) { file[5] = 0x01; }, 0, Outcome::NoHeader},
    // Load leaves the signature to ReadHeader.
    {"SignatureWithoutItsZero", [](auto& file, auto&) { file[19] = '*'; }, 0, Outcome::Loaded},
    {"SignatureLetterChanged", [](auto& file, auto&) { file[6] = 'E'; }, 0, Outcome::Loaded},
    {"StatedLengthZero", [](auto& file, auto&) { SetStatedLength(file, 0); }, 0, Outcome::NoEndMarker},
    {"StatedLengthOneShort", [](auto& file, auto&) { SetStatedLength(file, kImageLength - 1); }, kImageLength - 1,
     Outcome::NoEndMarker},
    {"StatedLengthOneTooLarge", [](auto& file, auto&) { SetStatedLength(file, kImageLength + 1); }, kImageLength + 1,
     Outcome::NoEndMarker},
    {"StatedLengthHuge", [](auto& file, auto&) { SetStatedLength(file, 0xFFFFFFF0); }, 0xFFFFFFF0, Outcome::DoesNotFit},
    {"StatedLengthLargest", [](auto& file, auto&) { SetStatedLength(file, 0xFFFFFFFF); }, 0xFFFFFFFF,
     Outcome::DoesNotFit},
    {"TruncatedByOneBlock", [](auto& file, auto&) { Truncate(file, 8); }, kImageLength, Outcome::NoEndMarker},
    {"TruncatedToStartMarker", [](auto& file, auto&) { file.resize(kEfiHeaderSize + 16); }, kImageLength,
     Outcome::NoEndMarker},
    {"PartialLastBlock", [](auto& file, auto&) { Truncate(file, 3); }, kImageLength, Outcome::DoesNotFit},
    {"OneByteBehindLastBlock", [](auto& file, auto&) { file.push_back(0); }, kImageLength, Outcome::DoesNotFit},
    {"HeaderOnly", [](auto& file, auto&) { file.resize(kEfiHeaderSize); }, kImageLength, Outcome::DoesNotFit},
    {"ShorterThanHeader", [](auto& file, auto&) { file.resize(kEfiHeaderSize - 1); }, 0, Outcome::NoHeader},
    {"EmptyFile", [](auto& file, auto&) { file.clear(); }, 0, Outcome::NoHeader},
    {"ExtraBlockBehind", [](auto& file, auto&) { file.insert(file.end(), 8, 0x5A); }, kImageLength, Outcome::Loaded},
    {"EndMarkerWouldLiePastBuffer",
     [](auto& file, auto& size) {
         SetStatedLength(file, kImageLength + 7);
         size = EncryptedLength(kImageLength);
     },
     kImageLength + 7, Outcome::DoesNotFit},
    {"BufferShorterThanEncryptedPart", [](auto&, auto& size) { size = EncryptedLength(kImageLength) - 1; },
     kImageLength, Outcome::DoesNotFit},
    {"BufferExactlyTheEncryptedPart", [](auto&, auto& size) { size = EncryptedLength(kImageLength); }, kImageLength,
     Outcome::Loaded},
};

void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.name;
}

class DamagedContainer : public TempDirTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedContainer, IsRefusedAtTheRightStep)
{
    const std::vector<std::uint8_t> image = TestImage(kImageLength);
    std::vector<std::uint8_t> file = PackEfiContainer(image.data(), kImageLength);
    std::uint32_t bufferSize = kDefaultBufferSize;
    GetParam().apply(file, bufferSize);
    const std::string path = Write(file);

    EXPECT_EQ(CEfiFile().ReadHeader(path.c_str(), kEfiSignature), GetParam().header);

    const Loaded loaded = LoadFile(path, bufferSize);
    const std::uint8_t* buffer = loaded.buffer.data();
    const bool untouched = AllFill(buffer, buffer + bufferSize);
    const bool startMarker = std::memcmp(buffer, kEfiStartMarker, kEfiStartMarkerSize) == 0;
    std::uint32_t stated = 0;
    for (std::size_t i = 4; i >= 1 && i < file.size(); --i)
        stated = stated << 8 | file[i];
    switch (GetParam().outcome) {
    case Outcome::NoHeader:
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.imageLength, kUnset);
        EXPECT_TRUE(untouched);
        break;
    case Outcome::DoesNotFit:
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.imageLength, stated);
        EXPECT_TRUE(untouched);
        break;
    case Outcome::NoStartMarker:
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.imageLength, stated);
        EXPECT_FALSE(untouched);
        EXPECT_FALSE(startMarker);
        break;
    case Outcome::NoEndMarker:
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.imageLength, stated);
        EXPECT_TRUE(startMarker);
        break;
    case Outcome::Loaded:
        EXPECT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.imageLength, kImageLength);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), loaded.buffer.begin()));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EfiFile, DamagedContainer, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// DecryptPayload on its own, into a heap buffer of exactly bufferSize bytes so that any access
// outside it is caught by the address sanitizer.
TEST(DecryptPayload, RefusesWhatCannotFitBeforeWritingAnything)
{
    const std::vector<std::uint8_t> image = TestImage(kImageLength);
    const std::vector<std::uint8_t> file = PackEfiContainer(image.data(), kImageLength);
    const std::vector<std::uint8_t> part(file.begin() + kEfiHeaderSize, file.end());
    const std::uint32_t partLength = static_cast<std::uint32_t>(part.size());               // 136
    const std::uint32_t markerEnd = kEfiStartMarkerSize + kImageLength + kEfiEndMarkerSize; // 130

    const struct {
        const char* name;
        std::uint32_t encryptedLength;
        std::uint32_t imageLength;
        std::uint32_t bufferSize;
        bool ok;
    } cases[] = {
        {"exact fit", partLength, kImageLength, partLength, true},
        {"end marker fits, last block does not", partLength, kImageLength, markerEnd, false},
        {"end marker one byte outside", 128, kImageLength, markerEnd - 1, false},
        {"stated length past the buffer", partLength, kImageLength + 7, partLength, false},
        {"stated length near 4 GiB", partLength, 0xFFFFFFF0, partLength, false},
        {"largest stated length", partLength, 0xFFFFFFFF, partLength, false},
        {"not whole blocks", partLength - 1, kImageLength, partLength, false},
        {"shorter than the start marker", 8, 0, partLength, false},
        {"nothing encrypted", 0, 0, partLength, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> encrypted(part.begin(), part.begin() + c.encryptedLength);
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[c.bufferSize]);
        std::fill_n(buffer.get(), c.bufferSize, kFill);
        const bool ok =
            CEfiFile().DecryptPayload(encrypted.data(), buffer.get(), c.encryptedLength, c.imageLength, c.bufferSize);
        EXPECT_EQ(ok, c.ok);
        if (ok)
            EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.get()));
        else
            EXPECT_TRUE(AllFill(buffer.get(), buffer.get() + c.bufferSize));
    }
}

TEST(DecryptPayload, DecryptsInPlace)
{
    const std::vector<std::uint8_t> image = TestImage(kImageLength);
    const std::vector<std::uint8_t> file = PackEfiContainer(image.data(), kImageLength);
    std::vector<std::uint8_t> buffer(file.begin() + kEfiHeaderSize, file.end());
    const auto length = static_cast<std::uint32_t>(buffer.size());
    ASSERT_TRUE(CEfiFile().DecryptPayload(buffer.data(), buffer.data(), length, kImageLength, length));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()));
}

} // namespace
