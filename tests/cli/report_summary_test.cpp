// The report explains itself: summary.txt and summary.json come first, with a block for each
// update that a support desk can read alone, each kept record's outcome, its first failed call and
// what followed, the flash as it is now and the policy in force; versions.json tells the driver
// library's file and the kernel apart.
#include "tests/cli/sha256_hex.h"
#include "tests/cli/sim_adapters_fixture.h"
#include "tests/cli/tar_members.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

const char* const kMinisign = VELFLASH_MINISIGN_PATH;

namespace {

// The simulator counts the calls to an adapter after the library's first three (open, count,
// handle); the record numbers every call line.
constexpr int kOpeningCalls = 3;
// The commit's one-byte write of a normal update from 1.0 to 1.1, and the slot scan's first read.
constexpr int kPowerCutCall = 2803;
constexpr int kRefusedCall = 242;
// The read that confirms the commit: refused, the update takes the new image back out, and the
// adapter answers every call of that.
constexpr int kRefusedConfirmCall = 2804;

class ReportSummary : public StateFolderTest {
protected:
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Report()
    {
        const std::string bundle = m_dir.File("support.tar.gz");
        const Outcome run = Cli({"report", bundle});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return UnpackInOrder(bundle);
    }
};

std::string Text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

TEST_F(ReportSummary, ExplainsAPowerCutARefusedReadAndAHealthyRun)
{
    const std::string image = Sample("firmware-1.1.efi");
    const Outcome cut =
        Cli({"update", image, "--yes", "--adapter", "1"}, {{"VELFLASH_SIM_POWERCUT", std::to_string(kPowerCutCall)}});
    ASSERT_NE(cut.exitCode, 0);
    const Outcome refused =
        Cli({"update", image, "--yes", "--adapter", "2"}, {{"VELFLASH_SIM_REFUSE", std::to_string(kRefusedCall)}});
    ASSERT_EQ(refused.exitCode, 1) << refused.err;
    const Outcome confirmed = Cli({"update", image, "--yes", "--adapter", "2"},
                                  {{"VELFLASH_SIM_REFUSE", std::to_string(kRefusedConfirmCall)}});
    ASSERT_EQ(confirmed.exitCode, 1) << confirmed.err;
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--yes"}).exitCode, 0);

    const auto members = Report();
    ASSERT_GE(members.size(), 2u);
    EXPECT_EQ(members[0].first, "summary.txt");
    EXPECT_EQ(members[1].first, "summary.json");
    const nlohmann::json summary = nlohmann::json::parse(members[1].second, nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    const nlohmann::json& records = summary["records"];
    ASSERT_EQ(records.size(), 4u) << summary.dump(2);

    // They may begin in the same second: each is found by its adapter and its turn there.
    const auto recordOf = [&](int adapter, std::size_t turn = 0) {
        for (const nlohmann::json& record : records)
            if (record["record"].get<std::string>().find("-adapter" + std::to_string(adapter) + "-")
                    != std::string::npos
                && turn-- == 0)
                return record;
        return nlohmann::json::object();
    };
    const nlohmann::json power = recordOf(1);
    EXPECT_EQ(power["outcome"], "unconfirmed");
    EXPECT_EQ(power["firstFailed"]["number"], kOpeningCalls + kPowerCutCall);
    EXPECT_EQ(power["firstFailed"]["call"], "VelAdapterGetUsbRequest");
    EXPECT_EQ(power["firstFailed"]["request"], "0x10");
    EXPECT_EQ(power["firstFailed"]["address"], "0x020000");
    EXPECT_NE(power["firstFailed"]["result"], "0");
    EXPECT_EQ(power["after"], "adapter-stopped-answering");
    EXPECT_GT(power["laterCalls"], 0);
    EXPECT_EQ(power["laterFailed"], power["laterCalls"]);

    const nlohmann::json read = recordOf(2);
    EXPECT_EQ(read["outcome"], "failed");
    EXPECT_EQ(read["firstFailed"]["number"], kOpeningCalls + kRefusedCall);
    EXPECT_EQ(read["firstFailed"]["request"], "0x05");
    // The update stopped at the refusal.
    EXPECT_EQ(read["after"], "none");
    EXPECT_EQ(read["laterCalls"], 0);

    const nlohmann::json again = recordOf(2, 1);
    EXPECT_EQ(again["outcome"], "failed");
    EXPECT_EQ(again["firstFailed"]["number"], kOpeningCalls + kRefusedConfirmCall);
    EXPECT_EQ(again["after"], "isolated");
    EXPECT_EQ(again["laterFailed"], 0);
    EXPECT_GT(again["laterCalls"], 0);

    const nlohmann::json healthy = recordOf(0);
    EXPECT_EQ(healthy["outcome"], "updated");
    EXPECT_TRUE(healthy["firstFailed"].is_null());
    EXPECT_GT(healthy["calls"], 1000);

    // The flash as the report read it now.
    const nlohmann::json& flash = summary["flash"];
    ASSERT_EQ(flash.size(), std::size_t{kAdapters});
    EXPECT_EQ(flash[0]["version"], "1.2");
    EXPECT_EQ(flash[1]["read"], true);
    EXPECT_EQ(flash[2]["version"], "1.0");
    for (const nlohmann::json& adapter : flash)
        EXPECT_EQ(adapter["read"], true) << adapter.dump();
    EXPECT_TRUE(summary["journal"].contains("entries") || summary["journal"].contains("error"));

    // The text says the same for a person.
    const std::string text = Text(members[0].second);
    EXPECT_NE(text.find("first failed call: " + std::to_string(kOpeningCalls + kPowerCutCall)
                        + ", VelAdapterGetUsbRequest request 0x10 at address 0x020000"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the adapter stopped answering"), std::string::npos) << text;
    EXPECT_NE(text.find("no call to the adapter followed"), std::string::npos) << text;
    EXPECT_NE(text.find("isolated refusals"), std::string::npos) << text;
    EXPECT_NE(text.find("updated; "), std::string::npos) << text;
    EXPECT_NE(text.find("adapter 0: runs 1.2"), std::string::npos) << text;
}

const nlohmann::json* MemberJson(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& members,
                                 const std::string& name, nlohmann::json* parsed)
{
    for (const auto& [member, bytes] : members)
        if (member == name) {
            *parsed = nlohmann::json::parse(bytes, nullptr, false);
            return parsed;
        }
    return nullptr;
}

// A power cut, a refusal before the adapter was opened, a failure in which no driver call failed
// and lines written by hand (a refusal with its user, a line from before users were kept): each
// is a block with what the desk needs, and report --json gives the same blocks.
TEST_F(ReportSummary, EachUpdateIsABlockThatStandsAlone)
{
    const std::string conf = m_dir.File("conf");
    std::filesystem::create_directories(conf + "/trusted-keys");
    const Outcome key =
        CliProcess({"-G", "-W", "-p", conf + "/trusted-keys/org.pub", "-s", m_dir.File("org.key")}, {}, kMinisign)
            .Finish();
    ASSERT_EQ(key.exitCode, 0) << key.err;
    std::ofstream(conf + "/velflash.conf") << "require-signature = true\n";
    const auto signedCopy = [&](const std::string& sample) {
        const std::string image = m_dir.Write("signed-" + sample, ReadFileBytes(Sample(sample)));
        const Outcome run =
            CliProcess({"-S", "-s", m_dir.File("org.key"), "-m", image, "-t", "release build"}, {}, kMinisign).Finish();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return image;
    };
    const Environment policy{{"VELFLASH_CONFIG_DIR", conf}};
    const auto with = [&](Environment extra) {
        extra.insert(policy.begin(), policy.end());
        return extra;
    };
    const Outcome cut = Cli({"update", signedCopy("firmware-1.1.efi"), "--yes", "--adapter", "1"},
                            with({{"VELFLASH_SIM_POWERCUT", std::to_string(kPowerCutCall)}}));
    ASSERT_NE(cut.exitCode, 0);
    const Outcome refused = Cli({"update", Sample("firmware-1.2.bin"), "--yes", "--adapter", "2"}, policy);
    ASSERT_EQ(refused.exitCode, 1) << refused.err;
    const Outcome lying = Cli({"update", signedCopy("firmware-1.2.bin"), "--yes", "--adapter", "2"},
                              with({{"VELFLASH_SIM_LYING_PROGRAM", "100"}}));
    ASSERT_EQ(lying.exitCode, 1) << lying.err;
    std::ofstream(State("history.jsonl"), std::ios::app)
        << R"({"time":"2030-01-01T00:00:00Z","host":"desk","program":"velflash","version":"1.0.0","adapter":0,)"
        << R"("image":{"file":"x.bin","sha256":null,"version":null},"outcome":"refused","error":"policy-refused",)"
        << R"("lastError":"refused by the policy","user":{"uid":4242,"name":"desk"},"callRecord":null})"
        << "\n";

    const std::string bundle = m_dir.File("support.tar.gz");
    const Outcome run = Cli({"report", bundle, "--json"}, policy);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto members = UnpackInOrder(bundle);
    nlohmann::json summary;
    ASSERT_NE(MemberJson(members, "summary.json", &summary), nullptr);
    const nlohmann::json& updates = summary["updates"];
    ASSERT_EQ(updates.size(), 4u) << summary.dump(2);
    EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false)["updates"], updates);

    const nlohmann::json& power = updates[0];
    EXPECT_EQ(power["outcome"], "unconfirmed");
    EXPECT_EQ(power["adapter"], 1);
    EXPECT_EQ(power["image"]["file"], m_dir.File("signed-firmware-1.1.efi"));
    EXPECT_EQ(power["image"]["sha256"], Sha256Hex(ReadFileBytes(Sample("firmware-1.1.efi"))));
    EXPECT_EQ(power["image"]["version"], "1.1");
    EXPECT_EQ(power["versionBefore"], "1.0");
    EXPECT_EQ(power["signer"]["trustedComment"], "release build");
    EXPECT_EQ(power["firstFailed"]["resultName"], "failure");
    EXPECT_EQ(power["after"], "adapter-stopped-answering");
    EXPECT_NE(std::find(power["shown"].begin(), power["shown"].end(), "status: Writing new image into flash"),
              power["shown"].end())
        << power["shown"].dump();
    EXPECT_EQ(power["driver"]["simulated"], true);
    EXPECT_EQ(power["driver"]["sha256Now"], Sha256Hex(ReadFileBytes(power["driver"]["path"])));
    EXPECT_TRUE(power["kernelNow"].is_string());

    const nlohmann::json& refusal = updates[1];
    EXPECT_EQ(refusal["error"], "signature-missing");
    EXPECT_TRUE(refusal["callRecord"].is_null());
    ASSERT_EQ(refusal["shown"].size(), 1u);
    EXPECT_NE(refusal["shown"][0].get<std::string>().find("has no signature"), std::string::npos);
    EXPECT_NE(refusal["advice"].get<std::string>().find("refused"), std::string::npos);

    const nlohmann::json& quiet = updates[2];
    EXPECT_EQ(quiet["outcome"], "failed");
    EXPECT_TRUE(quiet["firstFailed"].is_null());
    ASSERT_TRUE(quiet["lastError"].is_string()) << quiet.dump(2);
    EXPECT_EQ(quiet["noFailedCall"],
              "no driver call failed; the update stopped on: " + quiet["lastError"].get<std::string>());

    const nlohmann::json& byHand = updates[3];
    EXPECT_EQ(byHand["outcome"], "refused");
    EXPECT_EQ(byHand["user"]["uid"], 4242);
    EXPECT_NE(byHand["advice"].get<std::string>().find("policy-refused"), std::string::npos);

    // The policy and the trusted key the updates were judged under.
    EXPECT_TRUE(
        std::any_of(members.begin(), members.end(), [](const auto& m) { return m.first == "policy/velflash.conf"; }));
    ASSERT_EQ(summary["policy"]["trustedKeys"].size(), 1u);
    EXPECT_EQ(summary["policy"]["trustedKeys"][0]["keyId"], power["signer"]["keyId"]);

    const std::string text = Text(members[0].second);
    const std::string keyId = power["signer"]["keyId"];
    const std::vector<std::string> expected = {"Update 1: ",
                                               "adapter 1: unconfirmed",
                                               "run by uid " + std::to_string(getuid()) + " (",
                                               "run by uid 4242 (desk)",
                                               "signed by: key " + keyId,
                                               "outcome: refused, error code signature-missing",
                                               "result " + power["firstFailed"]["result"].get<std::string>()
                                                   + " (failure: ",
                                               "no driver call failed; the update stopped on: ",
                                               "advice: The new image was written but not confirmed",
                                               "in policy/velflash.conf",
                                               keyId + " \""};
    for (const std::string& line : expected)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(ReportSummary, VersionsTellTheKernelAndTheDriverLibraryFile)
{
    const auto members = Report();
    const auto versions =
        std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "versions.json"; });
    ASSERT_NE(versions, members.end());
    const nlohmann::json json = nlohmann::json::parse(versions->second, nullptr, false);
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(json["kernel"], names.release);
    const nlohmann::json& driver = json["driver"];
    ASSERT_TRUE(driver["path"].is_string()) << json.dump(2);
    const std::string path = driver["path"];
    const std::vector<std::uint8_t> library = ReadFileBytes(path);
    EXPECT_EQ(driver["size"], library.size());
    EXPECT_EQ(driver["sha256"], Sha256Hex(library));
    EXPECT_EQ(driver["soname"], "libVelDll.so");
    EXPECT_EQ(driver["simulated"], true);
    // The build's library belongs to no installed package.
    EXPECT_TRUE(driver["package"].is_null());
}

// A library the report cannot load leaves no adapter read, and the summary says why.
// Its path may hold bytes that are no UTF-8: the bundle is made all the same.
TEST_F(ReportSummary, SaysWhyNoAdapterWasRead)
{
    for (const char* folder : {"missing", "missing-\xff\xfe"}) {
        SCOPED_TRACE(folder);
        const std::string bundle = m_dir.File("support.tar.gz");
        const Outcome run =
            Cli({"report", bundle}, {{"VELFLASH_DRIVER", m_dir.File(std::string(folder) + "/libVelDll.so")}});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto members = UnpackInOrder(bundle);
        ASSERT_GE(members.size(), 2u);
        const nlohmann::json summary = nlohmann::json::parse(members[1].second, nullptr, false);
        EXPECT_TRUE(summary["adaptersError"].is_string()) << summary.dump(2);
        EXPECT_NE(Text(members[0].second).find("no adapter read: "), std::string::npos);
    }
}

// A kept record is outside input: a result that is no UTF-8 is escaped, not fatal, and a failed
// register call is named as one.
TEST_F(ReportSummary, AKeptRecordOfAnyBytesIsSummed)
{
    ASSERT_EQ(Cli({"update", Sample("firmware-1.2.bin"), "--yes"}).exitCode, 0);
    std::vector<std::string> records;
    for (const auto& entry : std::filesystem::directory_iterator(State("call-records")))
        records.push_back(entry.path());
    ASSERT_EQ(records.size(), 1u);
    std::string text = Text(ReadFileBytes(records[0]));
    const std::size_t call = text.find("SysDriverHwRegisterSet register=0x604 ");
    ASSERT_NE(call, std::string::npos);
    const std::size_t result = text.find("result=0", call);
    text.replace(result, 8, "result=\xff\xfe");
    std::ofstream(records[0], std::ios::binary | std::ios::trunc) << text;

    const auto members = Report();
    ASSERT_GE(members.size(), 2u);
    const nlohmann::json summary = nlohmann::json::parse(members[1].second, nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    const nlohmann::json& failed = summary["records"][0]["firstFailed"];
    EXPECT_EQ(failed["call"], "SysDriverHwRegisterSet") << summary.dump(2);
    EXPECT_EQ(failed["register"], "0x604");
    EXPECT_TRUE(failed["request"].is_null());
    EXPECT_EQ(failed["result"], "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_NE(Text(members[0].second).find("SysDriverHwRegisterSet register 0x604, result "), std::string::npos)
        << Text(members[0].second);
}

} // namespace
