// A maker's library that calls exit() while the update runs: the program ends as a second signal
// ends it (status 5, the line that says which adapter to check, a result under --json and an
// interrupted history line), never with the library's status 0 as if the update had succeeded.
#include "tests/cli/sim_adapters_fixture.h"

namespace {

using Json = nlohmann::json;

// The library's raw request that calls exit(0): well inside the update, past its checks.
constexpr const char* kExitAtRequest = "1500";

std::string LibraryExitLine(int adapter)
{
    const std::string index = std::to_string(adapter);
    return "velflash-cli: the driver library ended the program while the update was still running: check adapter "
           + index + " with 'velflash-cli --adapter " + index + " info'";
}

class LibraryExit : public StateFolderTest {
protected:
    Environment Ending() const
    {
        return Env({{"VELFLASH_DRIVER", VELFLASH_ENDING_DLL_PATH},
                    {"VELEND_WRAP", VELFLASH_SIMULATOR_PATH},
                    {"VELEND_EXIT_AT", kExitAtRequest}});
    }
};

TEST_F(LibraryExit, EndsTheUpdateAsFailedNotAsASuccess)
{
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "terminal");
        std::vector<std::string> args{"update", Sample(json ? "firmware-1.2.bin" : "firmware-1.1.efi"), "--yes"};
        if (json)
            args.push_back("--json");
        const Outcome run = RunCli(args, Ending());
        EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
        const std::vector<std::string> err = Lines(run.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), LibraryExitLine(0)) << run.err;
        if (json) {
            const Json result = Json::parse(Lines(run.out).back(), nullptr, false);
            EXPECT_EQ(result["event"], "result") << run.out;
            EXPECT_EQ(result["outcome"], "failed") << run.out;
            EXPECT_EQ(result["error"], "driver-failed") << run.out;
        } else {
            EXPECT_EQ(run.out.find("Flash update completed successfully."), std::string::npos) << run.out;
        }
        const Json history = Json::parse(FileLines(State("history.jsonl")).back(), nullptr, false);
        EXPECT_EQ(history["outcome"], "interrupted") << history;
        // The adapter still starts an image: the update was ended before its commit.
        EXPECT_EQ(Cli({"info"}).exitCode, 0);
    }
}

} // namespace
