// The call log's own lines: whatever a note holds, it stays one line, and what it holds can be
// read back from the escapes.
#include "device/call_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(CallLogNote, StaysOneLineWithControlsAndBackslashesEscaped)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velflash-note-" + std::to_string(getpid()) + ".log")).string();
    LogOutputError error;
    ASSERT_TRUE(StartCallLog(path, {}, &error)) << error.reason;
    LogCallNote("error: Failed to open file a\nb\x1b]0;t\x07\\x0a.bin\n");
    StopCallLog();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    // After the record's first line, which names the program and the library.
    std::string log = text.str();
    ASSERT_EQ(log.rfind("velflash-call-record ", 0), 0u) << log;
    log.erase(0, log.find('\n') + 1);
    const std::size_t time = log.find(' ', 2);
    ASSERT_EQ(log.rfind("# ", 0), 0u) << log;
    ASSERT_NE(time, std::string::npos);
    EXPECT_EQ(log.substr(time + 1), "error: Failed to open file a\\nb\\x1b]0;t\\x07\\\\x0a.bin\\n\n");
    EXPECT_FALSE(CallLogIncomplete());
}

} // namespace
