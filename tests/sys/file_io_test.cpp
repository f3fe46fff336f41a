// Reading through descriptors: the end of a file is not an error, and an error is never taken for
// the end of a file.
#include "sys/file_io.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

namespace {

// Reads at and past the end must succeed with zero bytes and an error of 0. Only genuine failures
// return false, and they report their errno.
TEST(ReadAt, TellsTheEndOfTheFileFromAFailedRead)
{
    TempDir dir;
    const std::string path = dir.Write("five.bin", {'a', 'b', 'c', 'd', 'e'});
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A write-only descriptor fails a read with EBADF, and a folder descriptor fails with EISDIR;
    // both are real errors and must not look like the end of the file.
    const Descriptor writeOnly(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const Descriptor folder(open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(file.Valid() && writeOnly.Valid() && folder.Valid());
    const struct {
        const char* name;
        int fd;
        std::uint64_t offset;
        bool read;
        std::size_t got;
        int err;
    } cases[] = {
        {"whole", file.Get(), 0, true, 5, 0},
        {"up to the end", file.Get(), 2, true, 3, 0},
        {"at the end", file.Get(), 5, true, 0, 0},
        {"past the end", file.Get(), 9, true, 0, 0},
        {"write-only descriptor", writeOnly.Get(), 0, false, 0, EBADF},
        {"folder", folder.Get(), 0, false, 0, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char bytes[8] = {};
        // got and err start at values ReadAt never returns, so every case proves both outputs were
        // written.
        std::size_t got = 99;
        int err = -1;
        EXPECT_EQ(ReadAt(c.fd, c.offset, bytes, sizeof bytes, &got, &err), c.read);
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(err, c.err);
    }
}

// /dev/null is expected to be refused with error 0, which tells it apart from a missing file
// (ENOENT) and a folder (EISDIR).
TEST(ReadInputFile, SaysWhyAFileWasNotRead)
{
    TempDir dir;
    const std::string small = dir.Write("small.bin", {1, 2, 3});
    const struct {
        std::string path;
        bool opened;
        bool complete;
        int error;
    } cases[] = {
        {small, true, true, 0},
        {dir.File("missing.bin"), false, false, ENOENT},
        {dir.Path(), false, false, EISDIR},
        {"/dev/null", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The 1024-byte limit is larger than the 3-byte file, so the small file must come back
        // complete.
        const InputFile input = ReadInputFile(c.path, 1024);
        EXPECT_EQ(input.opened, c.opened);
        EXPECT_EQ(input.complete, c.complete);
        EXPECT_EQ(input.error, c.error);
    }
}

} // namespace
