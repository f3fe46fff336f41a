// root's runs keep one history for the machine in /var/lib/velflash/, a user's own runs stay in
// the user's state folder, and history and report as root read the machine's. Run as root in a
// mount namespace of the test's own, with an empty tmpfs over /var/lib.
#include "tests/cli/other_user.h"
#include "tests/cli/private_mounts.h"
#include "tests/cli/sim_adapters_fixture.h"
#include "tests/cli/tar_members.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

constexpr const char* kMachineFolder = "/var/lib/velflash";
constexpr uid_t kUnprivileged = 65534;

class MachineHistory : public SimAdaptersTest {
protected:
    void SetUp() override
    {
        SimAdaptersTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the machine's folder and a mount namespace of the test's own need root";
        m_mounts.emplace();
        ASSERT_TRUE(m_mounts->Cover("/var/lib")) << m_mounts->Failure();
    }
    void TearDown() override { m_mounts.reset(); }
    // root without a state home of its own named: an empty XDG_STATE_HOME counts as unset.
    Environment RootEnv() const { return Env({{"XDG_STATE_HOME", ""}, {"HOME", m_dir.File("root-home")}}); }
    nlohmann::json Records(const Environment& env) const
    {
        const Outcome run = RunCli({"history", "--json"}, env);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return nlohmann::json::parse(run.out, nullptr, false);
    }

    // The unprivileged user's home at home, theirs alone, and the program copied where they may
    // run it; skips the test where there is no setpriv to run as them.
    void PrepareUser(OtherUser& other, const std::string& home)
    {
        if (!FileExists(kSetprivPath))
            GTEST_SKIP() << "no setpriv to run as another user";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chown(home.c_str(), kUnprivileged, kUnprivileged), 0);
        ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
        std::string why;
        ASSERT_TRUE(other.Install(m_dir.Path(), &why)) << why;
    }

    std::optional<PrivateMounts> m_mounts;
};

TEST_F(MachineHistory, RootKeepsTheMachinesHistoryAndAUserKeepsTheirOwn)
{
    const Environment root = RootEnv();
    ASSERT_EQ(RunCli({"update", Sample("firmware-1.2.bin"), "--yes"}, root).exitCode, 0);
    struct stat folder {};
    ASSERT_EQ(stat(kMachineFolder, &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(FileLines(std::string(kMachineFolder) + "/history.jsonl").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("root-home/.local")));

    // A user's run, as a real unprivileged user: in the user's own folder, not the machine's.
    OtherUser other(kUnprivileged, kUnprivileged);
    const std::string home = m_dir.File("user-home");
    PrepareUser(other, home);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Environment user = Env({{"XDG_STATE_HOME", ""}, {"HOME", home}, {"VELFLASH_SIM_DIR", home + "/sim"}});
    const Outcome asUser = other.Run({"update", Sample("firmware-1.1.efi"), "--yes"}, user);
    ASSERT_EQ(asUser.exitCode, 0) << asUser.err;
    EXPECT_EQ(FileLines(home + "/.local/state/velflash/history.jsonl").size(), 1u);
    EXPECT_EQ(FileLines(std::string(kMachineFolder) + "/history.jsonl").size(), 1u);

    // history as root reads the machine's; a state home named explicitly still names its own.
    const nlohmann::json records = Records(root);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["image"]["file"], Sample("firmware-1.2.bin"));
    EXPECT_EQ(records[0]["callRecord"].get<std::string>().rfind(std::string(kMachineFolder) + "/call-records/", 0), 0u);
    EXPECT_EQ(Records(Env({{"XDG_STATE_HOME", m_dir.File("xdg")}})).size(), 0u);
}

// root's history is the machine's: it shows the users' own updates beside root's, each naming who
// ran it, while a user's history stays the user's alone.
TEST_F(MachineHistory, RootsHistoryShowsEveryUsersUpdates)
{
    OtherUser other(kUnprivileged, kUnprivileged);
    const std::string home = m_dir.File("user-home");
    PrepareUser(other, home);
    if (IsSkipped() || HasFatalFailure())
        return;
    // A user database of the test's own, naming the user and the home its runs keep records in.
    const std::string users = m_dir.File("passwd");
    std::ofstream(users) << "root:x:0:0:root:/root:/bin/sh\nada:x:" << kUnprivileged << ":" << kUnprivileged
                         << "::" << home << ":/bin/sh\nnohome:x:4242:4242::relative:/bin/sh\n";
    ASSERT_TRUE(m_mounts->Replace("/etc/passwd", users)) << m_mounts->Failure();

    const Environment root = RootEnv();
    ASSERT_EQ(RunCli({"update", Sample("firmware-1.2.bin"), "--yes"}, root).exitCode, 0);
    const Environment user = Env({{"XDG_STATE_HOME", ""}, {"HOME", home}, {"VELFLASH_SIM_DIR", home + "/sim"}});
    const auto asUser = [&](const std::vector<std::string>& args) { return other.Run(args, user); };
    const Outcome updated = asUser({"update", Sample("firmware-1.1.efi"), "--yes"});
    ASSERT_EQ(updated.exitCode, 0) << updated.err;

    const nlohmann::json records = Records(root);
    ASSERT_EQ(records.size(), 2u) << records.dump();
    std::map<std::uint64_t, nlohmann::json> byUser;
    for (const nlohmann::json& record : records)
        byUser[record["user"]["uid"].get<std::uint64_t>()] = record;
    ASSERT_EQ(byUser.count(0), 1u) << records.dump();
    ASSERT_EQ(byUser.count(kUnprivileged), 1u) << records.dump();
    EXPECT_EQ(byUser[0]["user"]["name"], "root");
    EXPECT_EQ(byUser[kUnprivileged]["user"]["name"], "ada");
    EXPECT_EQ(byUser[kUnprivileged]["image"]["file"], Sample("firmware-1.1.efi"));

    // The user sees their own alone, and no other user may read it.
    const Outcome own = asUser({"history", "--json"});
    ASSERT_EQ(own.exitCode, 0) << own.err;
    EXPECT_EQ(nlohmann::json::parse(own.out, nullptr, false).size(), 1u) << own.out;
    const std::string folder = home + "/.local/state/velflash";
    for (const std::string& path : {folder, folder + "/history.jsonl"}) {
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_mode & 077, 0u) << path;
    }
}

// The report as root bundles the machine's history, and names the package dpkg-query says
// installed the driver library.
TEST_F(MachineHistory, ReportAsRootTakesTheMachinesHistoryAndTheLibrarysPackage)
{
    const Environment root = RootEnv();
    ASSERT_EQ(RunCli({"update", Sample("firmware-1.2.bin"), "--yes"}, root).exitCode, 0);
    const std::string bundle = m_dir.File("support.tar.gz");
    // An installed package the way dpkg keeps one, under the test's own /var/lib.
    std::filesystem::create_directories("/var/lib/dpkg/info");
    std::filesystem::create_directories("/var/lib/dpkg/updates");
    const Outcome first = RunCli({"report", bundle}, root);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const nlohmann::json versions = nlohmann::json::parse(Unpack(bundle).at("versions.json"), nullptr, false);
    const std::string path = versions["driver"]["path"];
    std::ofstream("/var/lib/dpkg/status") << "Package: velflash-simulator\nStatus: install ok installed\n"
                                             "Maintainer: nobody <nobody@example.org>\nArchitecture: all\n"
                                             "Version: 1.0\nDescription: the simulated adapter\n\n"
                                             "Package: other\nStatus: install ok installed\n"
                                             "Maintainer: nobody <nobody@example.org>\nArchitecture: all\n"
                                             "Version: 1.0\nDescription: another package\n\n";
    std::ofstream("/var/lib/dpkg/info/velflash-simulator.list") << "/.\n/usr\n" << path << "\n";
    std::ofstream("/var/lib/dpkg/info/other.list") << "/usr/bin/other\n";
    const Outcome run = RunCli({"report", bundle}, root);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto members = Unpack(bundle);
    EXPECT_EQ(members.count("history/history.jsonl"), 1u);
    std::size_t records = 0;
    for (const auto& [name, bytes] : members)
        records += name.rfind("call-records/", 0) == 0;
    EXPECT_EQ(records, 1u);
    const nlohmann::json again = nlohmann::json::parse(members.at("versions.json"), nullptr, false);
    EXPECT_EQ(again["driver"]["package"], "velflash-simulator");
}

} // namespace
