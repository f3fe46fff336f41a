#pragma once
// Three simulated adapters with their flash in a scratch folder, and the sample images beside
// them, for the tests that run velflash-cli against several adapters.
#include "tests/cli/cli_harness.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

class SimAdaptersTest : public ::testing::Test {
public:
    static constexpr int kAdapters = 3;

protected:
    void SetUp() override
    {
        const Outcome made = CliProcess({m_dir.Path()}, {}, kMakeSamplesPath).Finish();
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    Environment Env(const Environment& extra = {}) const
    {
        Environment env{{"VELFLASH_SIM_ADAPTERS", std::to_string(kAdapters)},
                        {"VELFLASH_SIM_DIR", m_dir.File("state")},
                        {"VELFLASH_SIM_ERASE_MS", "0"}};
        for (const auto& [name, value] : extra)
            env[name] = value;
        return env;
    }
    Outcome Cli(const std::vector<std::string>& args, const Environment& extra = {}) const
    {
        return RunCli(args, Env(extra));
    }
    std::string Sample(const std::string& name) const { return m_dir.File(name); }
    // list --json, parsed.
    nlohmann::json List() const
    {
        const Outcome list = Cli({"list", "--json"});
        EXPECT_EQ(list.exitCode, 0) << list.err;
        return nlohmann::json::parse(list.out, nullptr, false);
    }

    TempDir m_dir;
};

// The same adapters with a state folder of the test's own, for the history and the kept records.
class StateFolderTest : public SimAdaptersTest {
protected:
    Environment Env(const Environment& extra = {}) const
    {
        Environment env = SimAdaptersTest::Env({{"XDG_STATE_HOME", m_dir.File("xdg")}});
        for (const auto& [name, value] : extra)
            env[name] = value;
        return env;
    }
    Outcome Cli(const std::vector<std::string>& args, const Environment& extra = {}) const
    {
        return RunCli(args, Env(extra));
    }
    std::string State(const std::string& name = "") const { return m_dir.File("xdg/velflash/" + name); }
};
