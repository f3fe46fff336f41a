/*
 * Tests the encrypted image container from packing to loading. A container is a header of
 * kEfiHeaderSize bytes, whose bytes 1 to 4 hold the stated image length little-endian, followed by
 * an encrypted part. That part holds a start marker, the image and an end marker, padded to whole
 * 8-byte blocks. DecodePart serves CEfiFile::Decode the part from memory through a logging read
 * callback, and checks the guard bytes and that nothing is written when decoding fails. The
 * kDamages table drives one parameterised test that damages a packed 100-byte image. It then
 * checks ReadHeader's answer, Decode's verdict and what LoadImageBytes makes of the file. The
 * other tests pin which sizes are refused before any read, which blocks are read, read failures,
 * and a sparse 1 GiB container.
 */
#include "image/blowfish.h"
#include "image/efi_file.h"
#include "image/image_file.h"
#include "image/image_layout.h"
#include "tests/support/packed_container.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The number of bytes past capacity that must keep kFill, to catch writes beyond the image buffer.
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kFill = kEfiBufferFill;

Bytes TestImage(std::size_t length)
{
    // Seeding with the length makes the same length always give the same bytes, which the kept
    // golden containers depend on.
    std::mt19937 random(static_cast<unsigned>(length));
    Bytes image(length);
    for (auto& b : image)
        b = static_cast<std::uint8_t>(random());
    return image;
}

std::uint32_t EncryptedLength(std::uint32_t imageLength)
{
    // Adds both markers to the image length and rounds up to a whole block. For example, 100 gives
    // 130, which rounds up to 136.
    return (kEfiStartMarkerSize + imageLength + kEfiEndMarkerSize + 7) / 8 * 8;
}

bool AllFill(const std::uint8_t* begin, const std::uint8_t* end)
{
    return std::all_of(begin, end, [](std::uint8_t b) { return b == kFill; });
}

Bytes Part(const Bytes& container)
{
    // std::min keeps a file shorter than the header from producing an iterator past its end; such
    // a file gives an empty part.
    return Bytes(container.begin() + std::min<std::size_t>(kEfiHeaderSize, container.size()), container.end());
}

struct Read {
    // The offset is counted from the start of the encrypted part, as the callback receives it.
    std::uint64_t offset;
    std::size_t count;
    // The defaulted comparison lets a whole log of reads be checked against an expected list in
    // one step.
    bool operator==(const Read&) const = default;
};

// Decode over an encrypted part held in memory, into a block of capacity bytes followed by guard
// bytes, all filled with kFill. Every read is logged; none may reach past the part, nothing may
// be written past capacity, and nothing at all unless the part decoded.
struct Decoded {
    // Starts as DoesNotFit and is overwritten with whatever Decode returns.
    EfiDecode result = EfiDecode::DoesNotFit;
    Bytes image;
    std::vector<Read> reads;
};

Decoded DecodePart(const Bytes& part, std::uint32_t imageLength, std::uint64_t roomSize, std::uint32_t capacity)
{
    Decoded decoded;
    // Capacity plus kGuard bytes, all set to kFill, so writes past capacity or before success show
    // as changed bytes.
    decoded.image.assign(capacity + kGuard, kFill);
    const auto read = [&](std::uint64_t offset, std::uint8_t* destination, std::size_t count) {
        decoded.reads.push_back({offset, count});
        // The expectation only records a failure, so the following check still keeps memcpy from
        // reading past the vector.
        EXPECT_LE(offset + count, part.size()) << "read past the encrypted part";
        if (offset + count > part.size())
            return false;
        std::memcpy(destination, part.data() + offset, count);
        return true;
    };
    // The whole in-memory part is passed as the encrypted length.
    decoded.result = CEfiFile().Decode(read, part.size(), imageLength, roomSize, decoded.image.data(), capacity);
    const std::uint8_t* image = decoded.image.data();
    EXPECT_TRUE(AllFill(image + capacity, image + decoded.image.size())) << "written past capacity";
    if (decoded.result != EfiDecode::Decoded) {
        EXPECT_TRUE(AllFill(image, image + capacity)) << "written though not decoded";
    }
    return decoded;
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file. A missing file gives an empty vector, which the size assertions then
    // report.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StartsWith(const Bytes& bytes, const Bytes& prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

TEST(EfiContainer, PackedContainersDecode)
{
    // The lengths are chosen around block boundaries, from an empty image up to 16 KiB.
    for (const std::uint32_t length : {0u, 1u, 7u, 8u, 9u, 10u, 17u, 100u, 4093u, 16384u}) {
        SCOPED_TRACE("image length " + std::to_string(length));
        const Bytes image = TestImage(length);
        const Bytes packed = Packed(image.data(), length);
        EXPECT_EQ(packed.size(), kEfiHeaderSize + EncryptedLength(length));
        // A stated length of 0 reads as "not a container"; the part still decodes.
        EXPECT_EQ(CEfiFile().ReadHeader(packed.data(), packed.size(), kEfiSignature), length);
        // A room of the encrypted length plus 40 leaves Decode enough space in every case.
        const Decoded decoded = DecodePart(Part(packed), length, EncryptedLength(length) + 40, length);
        ASSERT_EQ(decoded.result, EfiDecode::Decoded);
        EXPECT_TRUE(StartsWith(decoded.image, image));
    }
}

// What cannot be packed is refused with its reason, and the container asked for stays as it was.
TEST(EfiContainer, PackingRefusesWhatIsNotAnImage)
{
    const Bytes image = TestImage(16);
    Bytes container = {1, 2, 3};
    std::string err;
    // A null image with a nonzero length is refused with a message that names the length.
    EXPECT_FALSE(PackEfiContainer(nullptr, 16, &container, &err));
    EXPECT_EQ(err, "no image bytes for a length of 16");
    // The length is judged before any byte is read.
    EXPECT_FALSE(PackEfiContainer(image.data(), UINT32_MAX, &container, &err));
    EXPECT_EQ(err, "an image of 4294967295 bytes is too long for a container");
    // After both refusals the container still holds its earlier bytes.
    EXPECT_EQ(container, Bytes({1, 2, 3}));
    SparseContainer sparse;
    EXPECT_FALSE(PackSparseEfiContainer(image.data(), 16, 8, &sparse, &err));
    EXPECT_EQ(err, "the head must be a part of the image");
}

// Containers packed once and kept: golden/image-N.efi holds TestImage(N), at lengths that leave
// two, one and six bytes of padding in the last block. They decode to their images, load as
// containers, and a fresh pack gives them byte for byte: a change of the header, the markers,
// the padding, the key or the cipher shows here, on whichever side it is made.
TEST(EfiContainer, KeptContainersDecodeAndPackAlike)
{
    for (const std::uint32_t length : {32u, 33u, 100u}) {
        SCOPED_TRACE("image length " + std::to_string(length));
        // Each golden file is named after the image length it holds.
        const std::string path = std::string(VELFLASH_GOLDEN_DIR) + "/image-" + std::to_string(length) + ".efi";
        const Bytes golden = ReadBytes(path);
        ASSERT_EQ(golden.size(), kEfiHeaderSize + EncryptedLength(length));
        const Bytes image = TestImage(length);
        // Packing must be deterministic, so a fresh pack of the same image equals the kept file
        // byte for byte.
        EXPECT_EQ(Packed(image.data(), length), golden);
        EXPECT_EQ(CEfiFile().ReadHeader(golden.data(), golden.size(), kEfiSignature), length);
        const Decoded decoded = DecodePart(Part(golden), length, EncryptedLength(length) + 40, length);
        ASSERT_EQ(decoded.result, EfiDecode::Decoded);
        EXPECT_TRUE(StartsWith(decoded.image, image));
        LoadedImage loaded;
        ImageLoadError loadError;
        const bool loadedWell = LoadImageBytes(path, &loaded, &loadError);
        // The loader's boolean result must agree with whether an error kind was set.
        EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
        ASSERT_EQ(loadError.kind, ImageFileError::None);
        EXPECT_TRUE(loaded.encrypted);
        ASSERT_EQ(loaded.imageLength, length);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), loaded.data.get()));
    }
}

TEST(EfiContainer, ReadHeaderComparesTheWholeSignature)
{
    const Bytes image = TestImage(64);
    const Bytes file = Packed(image.data(), 64);
    const CEfiFile efi;
    EXPECT_EQ(efi.ReadHeader(file.data(), file.size(), kEfiSignature), 64u);
    // A shorter text (on the heap, so reading past its end is caught) matches only when the
    // file holds zeros after it.
    const std::string shorter = "D7E7-FLASH";
    EXPECT_EQ(efi.ReadHeader(file.data(), file.size(), shorter.c_str()), 0u);
    EXPECT_EQ(efi.ReadHeader(file.data(), file.size(), "D7E7-FLASH**+"), 0u);
    // Only the bytes given are looked at.
    const Bytes header(file.begin(), file.begin() + kEfiHeaderSize);
    EXPECT_EQ(efi.ReadHeader(header.data(), header.size(), kEfiSignature), 64u);
    // One byte short of the full header is not enough, even though the signature bytes are all
    // present.
    EXPECT_EQ(efi.ReadHeader(header.data(), header.size() - 1, kEfiSignature), 0u);
}

// How far a damaged container gets: Decode's verdict on the part with the stated length that
// bytes 1 to 4 hold, and what loading the file makes of it.
enum class Loads { Decoded, DecodeFails, AsPlainFile };

// A 100-byte image gives an encrypted part of 136 bytes.
constexpr std::uint32_t kImageLength = 100;
constexpr std::uint32_t kDefaultRoomSize = 2 * kImageLength; // the loader's room for 100 bytes

struct Damage {
    const char* name;
    std::function<void(Bytes& file, std::uint32_t& roomSize)> apply;
    // This is 0 wherever the header is not accepted.
    std::uint32_t header; // ReadHeader's answer
    EfiDecode decode;     // with the room the row sets (the loader's by default)
    Loads loads;          // the loader, whose room is always twice the stated length
};

void SetStatedLength(Bytes& file, std::uint32_t length)
{
    // Writes the length little-endian into bytes 1 to 4. For example, 0xFFFFFFF0 becomes F0 FF FF
    // FF.
    for (int i = 0; i < 4; ++i)
        file[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

void Truncate(Bytes& file, std::size_t bytes)
{
    file.resize(file.size() - bytes);
}

// With the default room of 200, ExtraBlockBehind makes a 144-byte part and still decodes.
// PartLongerThanTwiceTheStatedLength adds 72 bytes, giving 208, which exceeds 200 and is refused.
// The room rows change only the value given to Decode, so the loader, with its own room of 200,
// still decodes them. StatedLengthZero makes ReadHeader reject the file, so it loads as a plain
// file.
const Damage kDamages[] = {
    {"Intact", [](auto&, auto&) {}, kImageLength, EfiDecode::Decoded, Loads::Decoded},
    {"WrongKey",
     [](Bytes& file, std::uint32_t&) {
         // The encrypted part begins right after the header.
         std::uint8_t* part = file.data() + kEfiHeaderSize;
         const auto length = static_cast<std::uint32_t>(file.size() - kEfiHeaderSize);
         // Decrypting with the real key and then encrypting with another key of the same length
         // leaves validly encrypted blocks under the wrong key. Decode then fails at the start
         // marker.
         CBlowfish right, wrong;
         right.SetKey(reinterpret_cast<const std::uint8_t*>(kEfiKey), kEfiKeyLength);
         wrong.SetKey(reinterpret_cast<const std::uint8_t*>("QD4RT7HX2289M5X"), kEfiKeyLength);
         right.Decrypt(part, part, length);
         wrong.Encrypt(part, part, length);
     },
     kImageLength, EfiDecode::NoStartMarker, Loads::DecodeFails},
    // The header is judged once, by ReadHeader; Decode sees only the part.
    {"WrongFormatByte", [](auto& file, auto&) { file[0] = 0x02; }, 0, EfiDecode::Decoded, Loads::AsPlainFile},
    {"NonzeroByteFive", [](auto& file, auto&) { file[5] = 0x01; }, 0, EfiDecode::Decoded, Loads::AsPlainFile},
    {"SignatureWithoutItsZero", [](auto& file, auto&) { file[19] = '*'; }, 0, EfiDecode::Decoded, Loads::AsPlainFile},
    {"SignatureLetterChanged", [](auto& file, auto&) { file[6] = 'E'; }, 0, EfiDecode::Decoded, Loads::AsPlainFile},
    {"StatedLengthZero", [](auto& file, auto&) { SetStatedLength(file, 0); }, 0, EfiDecode::NoEndMarker,
     Loads::AsPlainFile},
    {"StatedLengthOneShort", [](auto& file, auto&) { SetStatedLength(file, kImageLength - 1); }, kImageLength - 1,
     EfiDecode::NoEndMarker, Loads::DecodeFails},
    {"StatedLengthOneTooLarge", [](auto& file, auto&) { SetStatedLength(file, kImageLength + 1); }, kImageLength + 1,
     EfiDecode::NoEndMarker, Loads::DecodeFails},
    {"StatedLengthHuge", [](auto& file, auto&) { SetStatedLength(file, 0xFFFFFFF0); }, 0xFFFFFFF0,
     EfiDecode::DoesNotFit, Loads::DecodeFails},
    {"StatedLengthLargest", [](auto& file, auto&) { SetStatedLength(file, 0xFFFFFFFF); }, 0xFFFFFFFF,
     EfiDecode::DoesNotFit, Loads::DecodeFails},
    {"TruncatedByOneBlock", [](auto& file, auto&) { Truncate(file, 8); }, kImageLength, EfiDecode::NoEndMarker,
     Loads::DecodeFails},
    {"TruncatedToStartMarker", [](auto& file, auto&) { file.resize(kEfiHeaderSize + 16); }, kImageLength,
     EfiDecode::NoEndMarker, Loads::DecodeFails},
    {"PartialLastBlock", [](auto& file, auto&) { Truncate(file, 3); }, kImageLength, EfiDecode::DoesNotFit,
     Loads::DecodeFails},
    {"OneByteBehindLastBlock", [](auto& file, auto&) { file.push_back(0); }, kImageLength, EfiDecode::DoesNotFit,
     Loads::DecodeFails},
    {"HeaderOnly", [](auto& file, auto&) { file.resize(kEfiHeaderSize); }, kImageLength, EfiDecode::DoesNotFit,
     Loads::DecodeFails},
    {"ShorterThanHeader", [](auto& file, auto&) { file.resize(kEfiHeaderSize - 1); }, 0, EfiDecode::DoesNotFit,
     Loads::AsPlainFile},
    {"EmptyFile", [](auto& file, auto&) { file.clear(); }, 0, EfiDecode::DoesNotFit, Loads::AsPlainFile},
    {"ExtraBlockBehind", [](auto& file, auto&) { file.insert(file.end(), 8, 0x5A); }, kImageLength, EfiDecode::Decoded,
     Loads::Decoded},
    {"PartLongerThanTwiceTheStatedLength", [](auto& file, auto&) { file.insert(file.end(), 72, 0x5A); }, kImageLength,
     EfiDecode::DoesNotFit, Loads::DecodeFails},
    {"EndMarkerWouldLiePastTheRoom",
     [](auto& file, auto& size) {
         // Stating 107 bytes puts the end of the end marker at 137, one byte past a room of 136.
         SetStatedLength(file, kImageLength + 7);
         // The room equals the intact part's 136 bytes, so only the stated length pushes past it.
         size = EncryptedLength(kImageLength);
     },
     kImageLength + 7, EfiDecode::DoesNotFit, Loads::DecodeFails},
    {"RoomShorterThanEncryptedPart", [](auto&, auto& size) { size = EncryptedLength(kImageLength) - 1; }, kImageLength,
     EfiDecode::DoesNotFit, Loads::Decoded},
    {"RoomExactlyTheEncryptedPart", [](auto&, auto& size) { size = EncryptedLength(kImageLength); }, kImageLength,
     EfiDecode::Decoded, Loads::Decoded},
};

// Prints only the row's name in failure messages.
void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.name;
}

class DamagedContainer : public testing::TestWithParam<Damage> {
protected:
    // Holds the damaged file on disk for LoadImageBytes.
    TempDir m_dir;
};

TEST_P(DamagedContainer, IsRefusedAtTheRightStep)
{
    const Damage& damage = GetParam();
    const Bytes image = TestImage(kImageLength);
    Bytes file = Packed(image.data(), kImageLength);
    std::uint32_t roomSize = kDefaultRoomSize;
    // The damage may change the file, the room given to Decode, or both.
    damage.apply(file, roomSize);

    EXPECT_EQ(CEfiFile().ReadHeader(file.data(), file.size(), kEfiSignature), damage.header);

    std::uint32_t stated = 0;
    // Builds the stated length from byte 4 down to byte 1, most-significant first. A file of 4
    // bytes or fewer stops the loop at once and leaves 0.
    for (std::size_t i = 4; i >= 1 && i < file.size(); --i)
        stated = stated << 8 | file[i];
    // Capacity is always the intact image length, so a Decoded result can be compared with the
    // original image.
    const Decoded decoded = DecodePart(Part(file), stated, roomSize, kImageLength);
    EXPECT_EQ(decoded.result, damage.decode);
    if (decoded.result == EfiDecode::Decoded) {
        EXPECT_TRUE(StartsWith(decoded.image, image));
    }
    if (decoded.result == EfiDecode::DoesNotFit) {
        // A size refusal must be decided from the lengths alone, before any block is read.
        EXPECT_TRUE(decoded.reads.empty());
    }

    LoadedImage loaded;

    ImageLoadError loadError;

    // The loader sees the damaged bytes through a real file, as it would in use.
    const bool loadedWell = LoadImageBytes(m_dir.Write("image.efi", file), &loaded, &loadError);

    EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
    switch (damage.loads) {
    case Loads::Decoded:
        ASSERT_EQ(loadError.kind, ImageFileError::None);
        EXPECT_TRUE(loaded.encrypted);
        ASSERT_EQ(loaded.imageLength, kImageLength);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), loaded.data.get()));
        break;
    case Loads::DecodeFails:
        EXPECT_EQ(loadError.kind, ImageFileError::DecodeFailed);
        EXPECT_TRUE(loaded.encrypted);
        // A failed decode still reports the length the header stated.
        EXPECT_EQ(loaded.statedLength, stated);
        EXPECT_EQ(loaded.data, nullptr);
        break;
    case Loads::AsPlainFile:
        ASSERT_EQ(loadError.kind, ImageFileError::None);
        EXPECT_FALSE(loaded.encrypted);
        // A file taken as plain loads whole, header included, as its image.
        ASSERT_EQ(loaded.imageLength, file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), loaded.data.get()));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EfiFile, DamagedContainer, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Sizes that cannot decode are refused before a single block is read.
TEST(EfiDecode, RefusesWhatCannotFitBeforeReadingAnything)
{
    const Bytes image = TestImage(kImageLength);
    const Bytes part = Part(Packed(image.data(), kImageLength));
    const std::uint32_t partLength = static_cast<std::uint32_t>(part.size());               // 136
    const std::uint32_t markerEnd = kEfiStartMarkerSize + kImageLength + kEfiEndMarkerSize; // 130

    // In "end marker fits, last block does not", a room of 130 is short of the 136-byte part. In
    // "end marker one byte outside", a 128-byte part meets a room of 129, so the markers, which
    // end at 130, do not fit.
    const struct {
        const char* name;
        std::uint32_t encryptedLength;
        std::uint32_t imageLength;
        std::uint32_t roomSize;
        EfiDecode result;
    } cases[] = {
        {"exact fit", partLength, kImageLength, partLength, EfiDecode::Decoded},
        {"end marker fits, last block does not", partLength, kImageLength, markerEnd, EfiDecode::DoesNotFit},
        {"end marker one byte outside", 128, kImageLength, markerEnd - 1, EfiDecode::DoesNotFit},
        {"stated length past the room", partLength, kImageLength + 7, partLength, EfiDecode::DoesNotFit},
        {"stated length near 4 GiB", partLength, 0xFFFFFFF0, partLength, EfiDecode::DoesNotFit},
        {"largest stated length", partLength, 0xFFFFFFFF, partLength, EfiDecode::DoesNotFit},
        {"not whole blocks", partLength - 1, kImageLength, partLength, EfiDecode::DoesNotFit},
        {"shorter than the start marker", 8, 0, partLength, EfiDecode::DoesNotFit},
        {"nothing encrypted", 0, 0, partLength, EfiDecode::DoesNotFit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case hands Decode only a prefix of the real part.
        const Bytes encrypted(part.begin(), part.begin() + c.encryptedLength);
        const Decoded decoded = DecodePart(encrypted, c.imageLength, c.roomSize, kImageLength);
        EXPECT_EQ(decoded.result, c.result);
        if (c.result == EfiDecode::Decoded) {
            EXPECT_TRUE(StartsWith(decoded.image, image));
        } else {
            // Every refusal here must happen before any read.
            EXPECT_TRUE(decoded.reads.empty());
        }
    }
}

// Only the start marker's blocks with the kept image bytes, and the end marker's blocks, are
// read: at every position of the end marker within its block, for any number of kept bytes.
TEST(EfiDecode, ReadsOnlyTheBlocksItNeeds)
{
    // Lengths 200 to 207 put the end marker at each of the eight offsets within its block.
    for (std::uint32_t length = 200; length < 208; ++length) {
        const Bytes image = TestImage(length);
        const Bytes part = Part(Packed(image.data(), length));
        // The offset of the end marker within the encrypted part.
        const std::uint64_t endMarker = kEfiStartMarkerSize + length;
        // Covers the blocks from the one that holds the start of the end marker through the one
        // that holds its end.
        const Read endBlocks{endMarker / 8 * 8,
                             static_cast<std::size_t>((endMarker + 14 + 7) / 8 * 8 - endMarker / 8 * 8)};
        // Capacities below, equal to and above the image length, including zero.
        for (const std::uint32_t capacity : {0u, 1u, 8u, 99u, length, length + 5}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, capacity " + std::to_string(capacity));
            const Decoded decoded = DecodePart(part, length, 2 * length, capacity);
            ASSERT_EQ(decoded.result, EfiDecode::Decoded);
            const std::uint32_t kept = std::min(length, capacity);
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + kept, decoded.image.begin()));
            // The start marker and the kept bytes, rounded up to whole blocks, read in one call
            // from offset 0.
            const Read headBlocks{0, (kEfiStartMarkerSize + kept + 7) / 8 * 8};
            // Exactly two reads in this order, so no image bytes past those kept are read.
            EXPECT_EQ(decoded.reads, (std::vector<Read>{headBlocks, endBlocks}));
        }
    }
}

// A block that cannot be read ends decoding without writing the image.
TEST(EfiDecode, AFailedReadIsReported)
{
    const Bytes image = TestImage(kImageLength);
    const Bytes part = Part(Packed(image.data(), kImageLength));
    // The head blocks are read first and the end marker blocks second, so these indexes fail one
    // of each.
    for (const std::size_t failing : {0u, 1u}) {
        SCOPED_TRACE("read " + std::to_string(failing) + " fails");
        std::size_t reads = 0;
        const auto read = [&](std::uint64_t offset, std::uint8_t* destination, std::size_t count) {
            if (reads++ == failing)
                return false;
            std::memcpy(destination, part.data() + offset, count);
            return true;
        };
        Bytes out(kImageLength, kFill);
        EXPECT_EQ(CEfiFile().Decode(read, part.size(), kImageLength, kDefaultRoomSize, out.data(), kImageLength),
                  EfiDecode::ReadFailed);
        // The output keeps its fill whichever read fails.
        EXPECT_TRUE(AllFill(out.data(), out.data() + out.size()));
    }
}

// A container stating 1 GiB, of which only the non-zero pieces exist, decodes from a few blocks.
TEST(EfiDecode, AStatedGibibyteDecodesFromItsFirstAndLastBlocks)
{
    const std::uint32_t length = 1u << 30;
    const Bytes head = TestImage(kMaxKeptImageBytes);
    // Only the pieces that are not all zero are stored; the read callback fills the rest with
    // zeros.
    const SparseContainer container = PackedSparse(head.data(), kMaxKeptImageBytes, length);
    ASSERT_EQ(container.fileSize, kEfiHeaderSize + std::uint64_t{EncryptedLength(length)});
    ASSERT_FALSE(container.pieces.empty());
    ASSERT_EQ(container.pieces[0].offset, 0u);
    const Bytes& header = container.pieces[0].bytes;
    EXPECT_EQ(CEfiFile().ReadHeader(header.data(), header.size(), kEfiSignature), length);

    std::uint64_t bytesRead = 0;
    const auto read = [&](std::uint64_t offset, std::uint8_t* destination, std::size_t count) {
        bytesRead += count;
        std::fill_n(destination, count, 0);
        // Callback offsets count from the part, so the header size is added to get a file offset.
        const std::uint64_t at = kEfiHeaderSize + offset;
        for (const ContainerPiece& piece : container.pieces) {
            const std::uint64_t from = std::max(at, piece.offset);
            const std::uint64_t to = std::min(at + count, piece.offset + piece.bytes.size());
            for (std::uint64_t i = from; i < to; ++i)
                destination[i - at] = piece.bytes[i - piece.offset];
        }
        // A read reaching past the stated file size fails.
        return at + count <= container.fileSize;
    };
    Bytes kept(kMaxKeptImageBytes);
    EXPECT_EQ(CEfiFile().Decode(read, container.fileSize - kEfiHeaderSize, length, 2ull * length, kept.data(),
                                kMaxKeptImageBytes),
              EfiDecode::Decoded);
    EXPECT_EQ(kept, head);
    // The bound is a fixed number of blocks, so the cost of decoding does not grow with the stated
    // gibibyte.
    EXPECT_LE(bytesRead, kEfiStartMarkerSize + kMaxKeptImageBytes + 3 * 8);
}

} // namespace
