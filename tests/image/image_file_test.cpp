// Loading an image file: one open of a regular file, plain or container by content, and only the
// bytes that later steps look at kept, whatever the file's size.
#include "image/efi_file.h"
#include "image/flash_image.h"
#include "image/image_builder.h"
#include "image/image_file.h"
#include "image/image_layout.h"
#include "tests/support/packed_container.h"
#include "tests/support/sparse_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kGiB = 1ull << 30;

class LoadImage : public testing::Test {
protected:
    // Writes the pieces at their offsets and makes the file size bytes long; what lies between
    // stays a hole, so a file of gibibytes costs nothing.
    std::string WriteSparse(const std::string& name, const std::vector<ContainerPiece>& pieces,
                            std::uint64_t size) const
    {
        const std::string path = m_dir.File(name);
        EXPECT_TRUE(WriteSparseFile(path, pieces, size)) << path;
        return path;
    }

    TempDir m_dir;
};

Bytes Pattern(std::size_t length)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The kept bytes in a block of exactly keptLength bytes, so that a read past them is caught.
void ExpectKept(const LoadedImage& loaded, const Bytes& expected)
{
    ASSERT_EQ(loaded.keptLength, expected.size());
    ASSERT_NE(loaded.data, nullptr);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loaded.data.get()));
}

TEST_F(LoadImage, WhatIsNotARegularFileCannotBeOpened)
{
    const std::string fifo = m_dir.File("fifo.efi"); // would block an ordinary open
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = m_dir.File("folder.bin");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string folderLink = m_dir.File("folder-link.bin");
    ASSERT_EQ(symlink(folder.c_str(), folderLink.c_str()), 0);
    for (const std::string& path : {m_dir.File("missing.efi"), folder, folderLink, std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(path);
        LoadedImage loaded;
        ImageLoadError loadError;
        const bool loadedWell = LoadImageBytes(path, &loaded, &loadError);
        EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
        EXPECT_EQ(loadError.kind, ImageFileError::OpenFailed);
        EXPECT_EQ(loaded.data, nullptr);
        EXPECT_EQ(loaded.imageLength, 0u);
    }
    // A symbolic link to a regular file is that file.
    const Bytes image = BuildImageFile({.version = "1.5"});
    const std::string link = m_dir.File("link.bin");
    ASSERT_EQ(symlink(m_dir.Write("image.bin", image).c_str(), link.c_str()), 0);
    LoadedImage loaded;
    ImageLoadError loadError;
    const bool loadedWell = LoadImageBytes(link, &loaded, &loadError);
    EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
    ASSERT_EQ(loadError.kind, ImageFileError::None);
    ExpectKept(loaded, image);
}

// Plain files keep their true length and at most kMaxKeptImageBytes of their bytes.
TEST_F(LoadImage, PlainFilesOfAnySizeKeepTheirLengthAndTheirFirstBytes)
{
    const struct {
        const char* name;
        std::uint64_t size;
        ImageFileError error;
        std::uint32_t kept;
    } cases[] = {
        {"empty", 0, ImageFileError::None, 0},
        {"header only", 6, ImageFileError::None, 6},
        {"longest kept whole", 16384, ImageFileError::None, 16384},
        {"one byte more", 16385, ImageFileError::None, 16384},
        {"1 GiB", kGiB, ImageFileError::None, 16384},
        {"largest 32-bit length", 0xFFFFFFFFull, ImageFileError::None, 16384},
        {"4 GiB", 0x100000000ull, ImageFileError::ReadFailed, 0},
    };
    const Bytes written = Pattern(20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t stored = static_cast<std::size_t>(std::min<std::uint64_t>(c.size, written.size()));
        const std::string path =
            WriteSparse("plain.bin", {{0, Bytes(written.begin(), written.begin() + stored)}}, c.size);
        LoadedImage loaded;
        ImageLoadError loadError;
        const bool loadedWell = LoadImageBytes(path, &loaded, &loadError);
        EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
        ASSERT_EQ(loadError.kind, c.error);
        EXPECT_FALSE(loaded.encrypted);
        if (c.error != ImageFileError::None) {
            EXPECT_EQ(loaded.data, nullptr);
            continue;
        }
        EXPECT_EQ(loaded.imageLength, c.size);
        ExpectKept(loaded, Bytes(written.begin(), written.begin() + c.kept));
    }
}

// An image too long to be accepted is refused by its length before any byte past the kept ones
// is read (the address sanitizer watches the block's end).
TEST_F(LoadImage, AnOverLongImageIsRefusedByItsLengthAlone)
{
    const Bytes image = BuildImageFile({.version = "1.6", .bodyLength = 1000});
    const SparseContainer container = PackedSparse(image.data(), static_cast<std::uint32_t>(image.size()), kGiB);
    for (const std::string& path : {WriteSparse("plain.bin", {{0, image}}, kGiB),
                                    WriteSparse("container.efi", container.pieces, container.fileSize)}) {
        SCOPED_TRACE(path);
        LoadedImage loaded;
        ImageLoadError loadError;
        const bool loadedWell = LoadImageBytes(path, &loaded, &loadError);
        EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
        ASSERT_EQ(loadError.kind, ImageFileError::None);
        ASSERT_EQ(loaded.imageLength, kGiB);
        ASSERT_EQ(loaded.keptLength, kMaxKeptImageBytes);
        auto record = std::make_unique<FlashImage>();
        EXPECT_EQ(BuildImageRecord(*record, loaded.data.get(), loaded.imageLength), ImageRefusal::Length);
        EXPECT_FALSE(ImageFromFile(*record, loaded.data.get(), loaded.imageLength));
    }
}

// Containers of any stated length decode from their first and last blocks; the room of twice
// the stated length decides as it always did.
TEST_F(LoadImage, ContainersDecodeByTheRoomOfTwiceTheirStatedLength)
{
    const Bytes head = Pattern(kMaxKeptImageBytes);
    const struct {
        const char* name;
        std::uint64_t stated;
        std::int64_t cut; // bytes taken off the file's end (negative: added)
        bool decodes;
    } cases[] = {
        {"end marker beyond twice 29 bytes", 29, 0, false},
        {"64 encrypted bytes beyond twice 31", 31, 0, false},
        {"32 bytes, the least that fits", 32, 0, true},
        {"72 encrypted bytes beyond twice 35", 35, 0, false},
        {"36 bytes", 36, 0, true},
        {"longest kept whole", kMaxKeptImageBytes, 0, true},
        {"1 GiB", kGiB, 0, true},
        {"1 GiB cut by a block", kGiB, 8, false},
        {"1 GiB with a partial block behind", kGiB, -3, false},
        {"largest whose room is 32-bit", 0x7FFFFFFF, 0, true},
        {"2 GiB, a room past 32 bits", 0x80000000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stated = static_cast<std::uint32_t>(c.stated);
        const std::uint32_t kept = std::min(stated, kMaxKeptImageBytes);
        const SparseContainer container = PackedSparse(head.data(), kept, stated);
        const std::string path =
            WriteSparse("container.efi", container.pieces,
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(container.fileSize) - c.cut));
        LoadedImage loaded;
        ImageLoadError loadError;
        const bool loadedWell = LoadImageBytes(path, &loaded, &loadError);
        EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
        EXPECT_TRUE(loaded.encrypted);
        EXPECT_EQ(loaded.statedLength, stated);
        if (!c.decodes) {
            EXPECT_EQ(loadError.kind, ImageFileError::DecodeFailed);
            EXPECT_EQ(loaded.data, nullptr);
            continue;
        }
        ASSERT_EQ(loadError.kind, ImageFileError::None);
        EXPECT_EQ(loaded.imageLength, stated);
        ExpectKept(loaded, Bytes(head.begin(), head.begin() + kept));
    }
}

// The end marker of a long image lies far behind the first read; damage there is seen.
TEST_F(LoadImage, ADamagedEndMarkerFarBehindIsSeen)
{
    const Bytes head = Pattern(100);
    SparseContainer container = PackedSparse(head.data(), 100, static_cast<std::uint32_t>(kGiB));
    ContainerPiece& last = container.pieces.back();
    ASSERT_GT(last.offset, kGiB);
    last.bytes.back() ^= 0x01;
    LoadedImage loaded;
    ImageLoadError loadError;
    const bool loadedWell =
        LoadImageBytes(WriteSparse("damaged.efi", container.pieces, container.fileSize), &loaded, &loadError);
    EXPECT_EQ(loadedWell, loadError.kind == ImageFileError::None);
    EXPECT_EQ(loadError.kind, ImageFileError::DecodeFailed);
}

} // namespace
