// A call's standard error kept for its reason and still shown where it was going.
#include "sys/descriptor.h"
#include "sys/standard_error_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Standard error sent to a memory file for the life of this object, and what reached it.
class StandardErrorFile {
public:
    StandardErrorFile()
        : m_file(memfd_create("test-stderr", MFD_CLOEXEC)), m_saved(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3))
    {
        std::fflush(stderr);
        dup2(m_file.Get(), STDERR_FILENO);
    }
    ~StandardErrorFile() { dup2(m_saved.Get(), STDERR_FILENO); }

    std::string Text() const
    {
        std::string text;
        char buffer[4096];
        for (off_t offset = 0;;) {
            const ssize_t n = pread(m_file.Get(), buffer, sizeof buffer, offset);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }

private:
    Descriptor m_file;
    Descriptor m_saved;
};

// A library that says far more than is kept: all of it is still shown, in order, and what is kept
// is its end, where the last failure stands.
TEST(StandardErrorCapture, ShowsEverythingAndKeepsTheEnd)
{
    std::string said;
    for (int i = 0; said.size() < 64 * kMaxCapturedErrorBytes; ++i)
        said += "line " + std::to_string(i) + " of what the library says\n";
    const StandardErrorFile shown;
    std::string captured;
    std::string err;
    ASSERT_TRUE(CaptureStandardError(
        [&] { ASSERT_EQ(write(STDERR_FILENO, said.data(), said.size()), static_cast<ssize_t>(said.size())); },
        &captured, &err))
        << err;
    EXPECT_EQ(shown.Text(), said);
    EXPECT_EQ(captured, said.substr(said.size() - kMaxCapturedErrorBytes));
}

} // namespace
