// Why an adapter could not be opened, as every command says it: a real permission denial (run as
// an unprivileged user when the tests run as root, or with flash files made read-only
// otherwise), and the driver library's own words for a flash file it refuses.
#include "tests/cli/other_user.h"
#include "tests/cli/sim_adapters_fixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace {

constexpr const char* kUnprivilegedUser = "nobody";

class RefusalReasons : public SimAdaptersTest {
protected:
    void SetUp() override
    {
        SimAdaptersTest::SetUp();
        // The first list makes the factory-fresh flash files.
        ASSERT_EQ(Cli({"list"}).exitCode, 0);
        ASSERT_EQ(mkdir(m_dir.File("out").c_str(), 0777), 0);
        if (geteuid() != 0) {
            for (int i : {0, 2})
                ASSERT_EQ(chmod(Flash(i).c_str(), 0444), 0);
            return;
        }
        // As root every file opens: the other user owns adapter 1's flash file only, and may read
        // the folders, the samples and the others' files, but not write them.
        const passwd* user = getpwnam(kUnprivilegedUser);
        ASSERT_NE(user, nullptr);
        m_user.emplace(user->pw_uid, user->pw_gid);
        for (const std::string& folder : {m_dir.Path(), m_dir.File("state"), m_dir.File("out")})
            ASSERT_EQ(chmod(folder.c_str(), folder == m_dir.File("out") ? 0777 : 0755), 0);
        ASSERT_EQ(chown(Flash(1).c_str(), user->pw_uid, user->pw_gid), 0);
        std::string why;
        ASSERT_TRUE(m_user->Install(m_dir.Path(), &why)) << why;
    }
    std::string Flash(int index) const { return m_dir.File("state/adapter" + std::to_string(index) + ".flash"); }
    // velflash-cli as the user the flash files of adapters 0 and 2 refuse.
    Outcome Refused(const std::vector<std::string>& args) const
    {
        const Environment env = Env({{"XDG_STATE_HOME", m_dir.File("out/state")}});
        return m_user ? m_user->Run(args, env) : RunCli(args, env);
    }
    // The reason the driver layer gives for adapter index: the call, its result, the library's words.
    std::string Denied(int index) const
    {
        return "VelAdapterGetHandle returned -1; the library said: libVelDll: cannot open flash file " + Flash(index)
               + ": Permission denied";
    }

    std::optional<OtherUser> m_user; // as root only
};

TEST_F(RefusalReasons, APermissionDenialIsNamedByListInfoUpdateAndReport)
{
    const Outcome list = Refused({"list"});
    EXPECT_EQ(list.exitCode, 3) << list.err;
    EXPECT_EQ(list.out.substr(0, list.out.find("Adapter 1:")), "Adapter 0: could not be opened\n  " + Denied(0) + "\n")
        << list.out;
    EXPECT_NE(list.out.find("Adapter 2: could not be opened\n  " + Denied(2) + "\n"), std::string::npos) << list.out;
    // The library's own line still reaches standard error as it wrote it.
    EXPECT_NE(list.err.find("libVelDll: cannot open flash file " + Flash(0) + ": Permission denied\n"),
              std::string::npos)
        << list.err;

    const Outcome listJson = Refused({"list", "--json"});
    EXPECT_EQ(listJson.exitCode, 3);
    const nlohmann::json adapters = nlohmann::json::parse(listJson.out, nullptr, false);
    ASSERT_TRUE(adapters.is_array() && adapters.size() == 3u) << listJson.out;
    EXPECT_EQ(adapters[0]["state"], "unavailable");
    EXPECT_EQ(adapters[0]["reason"], Denied(0));
    EXPECT_EQ(adapters[1]["state"], "ready");
    EXPECT_FALSE(adapters[1].contains("reason"));

    const Outcome info = Refused({"info"});
    EXPECT_EQ(info.exitCode, 3);
    EXPECT_NE(info.err.find("Failed to open driver. Application exit.\nAdapter 0 could not be opened: " + Denied(0)),
              std::string::npos)
        << info.err;
    const Outcome infoJson = Refused({"--json", "info"});
    const nlohmann::json failure = nlohmann::json::parse(infoJson.out, nullptr, false);
    EXPECT_EQ(failure["error"], "driver-failed") << infoJson.out;
    EXPECT_EQ(failure["message"],
              "Failed to open driver. Application exit.\nAdapter 0 could not be opened: " + Denied(0));

    // What the Ansible module reads: the update's result names the reason.
    const Outcome update = Refused({"--json", "--adapter", "2", "update", "--yes", Sample("firmware-1.1.efi")});
    EXPECT_EQ(update.exitCode, 3);
    const std::vector<std::string> events = Lines(update.out);
    ASSERT_FALSE(events.empty()) << update.err;
    const nlohmann::json result = nlohmann::json::parse(events.back(), nullptr, false);
    EXPECT_EQ(result["event"], "result") << update.out;
    EXPECT_NE(result["lastError"].get<std::string>().find("Adapter 2 could not be opened: " + Denied(2)),
              std::string::npos)
        << update.out;

    const std::string bundle = m_dir.File("out/support.tar.gz");
    const Outcome report = Refused({"report", bundle});
    EXPECT_EQ(report.exitCode, 0) << report.err;
    const Outcome error = CliProcess({"-xzOf", bundle, "adapter-0/error.txt"}, {}, "/usr/bin/tar").Finish();
    EXPECT_EQ(error.out, "could not be opened: " + Denied(0) + "\n");
}

// A flash file the simulator refuses for what it holds: the library's own words are the reason.
TEST_F(RefusalReasons, TheLibrarysOwnWordsAreTheReason)
{
    ASSERT_EQ(truncate(Flash(2).c_str(), 100), 0);
    const Outcome list = Cli({"list", "--json"});
    EXPECT_EQ(list.exitCode, 3);
    const nlohmann::json adapters = nlohmann::json::parse(list.out, nullptr, false);
    ASSERT_TRUE(adapters.is_array() && adapters.size() == 3u) << list.out;
    EXPECT_EQ(adapters[2]["reason"],
              "VelAdapterGetHandle returned -1; the library said: libVelDll: flash file " + Flash(2)
                  + " is not a regular file of 131072 bytes; refusing to use it (remove it to start from a "
                    "factory-fresh adapter)");
}

} // namespace
