// The history file: whole lines from processes writing at once, rotation at its limit, damaged
// lines told apart from records, and the state folder the programs choose.
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/state_folder.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

// A line of the given length that says who wrote it: "writer:number:xxxx...".
std::string TaggedLine(int writer, int number, std::size_t length)
{
    // The returned length includes the newline, and the filler letter depends on the writer. For
    // example, TaggedLine(2, 5, 10) is "2:5:ccccc" followed by a newline, which makes 10
    // characters.
    std::string line = std::to_string(writer) + ":" + std::to_string(number) + ":";
    line.resize(length - 1, static_cast<char>('a' + writer));
    return line + "\n";
}

TEST(HistoryFile, ProcessesAppendingAtOnceNeverMixTheirLines)
{
    constexpr int kWriters = 8;
    constexpr int kLines = 100;
    // Long lines, so that writes that were not whole would be seen cut and mixed.
    constexpr std::size_t kLength = 1000;
    // 8 × 100 × 1000 = 800,000 bytes stays below the rotation limit, so every line ends up in one
    // file.
    static_assert(kWriters * kLines * kLength < kHistoryRotateBytes);
    TempDir dir;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string error;
            for (int n = 0; n < kLines; ++n)
                if (!AppendHistoryLine(dir.Path(), TaggedLine(w, n, kLength), {}, &error))
                    _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(ReadHistoryLines(dir.Path(), &lines, &error)) << error;
    ASSERT_EQ(lines.size(), std::size_t{kWriters * kLines});
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        // atoi stops at the first ':', which leaves just the writer number.
        const int writer = std::atoi(line.c_str());
        const std::size_t second = line.find(':', line.find(':') + 1);
        // The expected line is rebuilt from the parsed writer and number. Any cut or mixed line
        // would differ from it in its length or its filler letters.
        EXPECT_EQ(line + "\n", TaggedLine(writer, std::atoi(line.c_str() + line.find(':') + 1), kLength));
        // The "writer:number" prefixes go into a set, so a line written twice is caught.
        EXPECT_TRUE(seen.insert(line.substr(0, second)).second) << "twice: " << line.substr(0, second);
    }
}

TEST(HistoryFile, RotatesAtItsLimitAndReadsNewestFirstAcrossBoth)
{
    constexpr std::size_t kLength = 4096;
    // Ten more lines than fit under the limit force at least one rotation.
    constexpr int kLines = kHistoryRotateBytes / kLength + 10;
    TempDir dir;
    std::string error;
    for (int n = 0; n < kLines; ++n)
        ASSERT_TRUE(AppendHistoryLine(dir.Path(), TaggedLine(0, n, kLength), {}, &error)) << error;
    EXPECT_TRUE(std::filesystem::exists(dir.File(std::string(kHistoryFileName) + kHistoryOlderSuffix)));
    EXPECT_LE(std::filesystem::file_size(dir.File(kHistoryFileName)), kHistoryRotateBytes);
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadHistoryLines(dir.Path(), &lines, &error)) << error;
    ASSERT_EQ(lines.size(), std::size_t{kLines});
    for (int n = 0; n < kLines; ++n)
        EXPECT_EQ(std::atoi(lines[n].c_str() + 2), kLines - 1 - n);
}

TEST(HistoryFile, TellsRecordsFromDamagedLines)
{
    HistoryRecord record;
    record.time = "2026-01-31T12:00:00Z";
    record.adapter = 2;
    record.imageFile = "image\xff.bin"; // no UTF-8: the line must stay JSON
    record.outcome = OutcomeClass::Updated;
    std::string line = HistoryLine(record);
    ASSERT_TRUE(line.ends_with('\n'));
    // The newline is dropped, because the lines are parsed the way they are read, without their
    // line end.
    line.pop_back();
    const struct {
        std::string line;
        std::string reason; // empty for a record
    } cases[] = {
        {line, ""},
        {line.substr(0, line.size() / 2), "it is not JSON in UTF-8"}, // cut off by a crash
        {"[1, 2]", "it is not a JSON object"},
        {"{\"note\": \"a hand edit\"}", "it has no time or no adapter"},
        {"not json at all", "it is not JSON in UTF-8"},
        {std::string(kMaxHistoryLineDepth + 1, '['), "it nests deeper than 16 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        nlohmann::ordered_json parsed;
        std::string err;
        EXPECT_EQ(ParseHistoryLine(c.line, &parsed, &err), c.reason.empty());
        EXPECT_EQ(err, c.reason);
        if (c.reason.empty()) {
            // Only a line accepted as a record is checked for the adapter number the record was
            // written with.
            EXPECT_EQ(parsed["adapter"], 2);
        }
    }
}

TEST(StateFolder, FollowsXdgStateHomeOrTheHomeFolder)
{
    // root's runs without a state home named go to the machine's folder, not root's home.
    const bool root = geteuid() == 0;
    // The expected folder depends on whether the test itself runs as root.
    const char* const folder = root ? "/var/lib/velflash" : "/home/someone/.local/state/velflash";
    const struct {
        const char* xdg; // null: unset
        const char* expected;
    } cases[] = {
        {"/srv/state", "/srv/state/velflash"},
        {nullptr, folder},
        {"", folder},
        {"relative/state", folder}, // would depend on the working folder
    };
    const char* savedHome = std::getenv("HOME");
    const char* savedXdg = std::getenv("XDG_STATE_HOME");
    // setenv may invalidate the pointers that getenv returned, so the values are copied before
    // anything is changed.
    const std::string home = savedHome ? savedHome : "";
    const std::string xdg = savedXdg ? savedXdg : "";
    setenv("HOME", "/home/someone", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (c.xdg)
            setenv("XDG_STATE_HOME", c.xdg, 1);
        else
            unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(StateFolder(), c.expected);
    }
    // Each variable is restored, or removed again if it was unset at the start, so later tests see
    // the environment as it was.
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
    savedXdg ? setenv("XDG_STATE_HOME", xdg.c_str(), 1) : unsetenv("XDG_STATE_HOME");
}

} // namespace
