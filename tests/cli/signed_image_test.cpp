// Signed images and the install policy, through velflash-cli on the simulated adapter: images
// signed by minisign itself (both of its kinds), keys in a configuration folder of the test's own,
// and every refusal leaving the adapter's flash as it was.
#include "tests/cli/sha256_hex.h"
#include "tests/cli/sim_adapters_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

namespace {

const char* const kMinisign = VELFLASH_MINISIGN_PATH;

class SignedImages : public StateFolderTest {
public:
    // Signs a copy of the sample, named for the case, with the key; the signature beside it.
    std::string Signed(const std::string& sample, const std::string& name, bool legacy,
                       const std::string& key = "org.key", const std::string& comment = "release build") const
    {
        const std::string image = Copy(sample, name);
        std::vector<std::string> args{"-S", "-s", m_dir.File(key), "-m", image, "-t", comment};
        if (legacy)
            args.push_back("-l");
        const Outcome signedRun = CliProcess(args, {}, kMinisign).Finish();
        EXPECT_EQ(signedRun.exitCode, 0) << signedRun.err;
        return image;
    }
    std::string Copy(const std::string& sample, const std::string& name) const
    {
        return m_dir.Write(name, ReadFileBytes(Sample(sample)));
    }

protected:
    void SetUp() override
    {
        StateFolderTest::SetUp();
        std::filesystem::create_directories(Config("trusted-keys"));
        MakeKey(Config("trusted-keys/org.pub"), m_dir.File("org.key"));
        MakeKey(m_dir.File("stranger.pub"), m_dir.File("stranger.key"));
        // The flash file exists before the first update, so that a refusal can be seen to leave it.
        ASSERT_EQ(Cli({"info"}).exitCode, 0);
    }
    void MakeKey(const std::string& pub, const std::string& secret) const
    {
        const Outcome made = CliProcess({"-G", "-W", "-p", pub, "-s", secret}, {}, kMinisign).Finish();
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    std::string Config(const std::string& name = "") const { return m_dir.File("conf/" + name); }
    void Policy(const std::string& text) const { std::ofstream(Config("velflash.conf")) << text; }
    Environment Env() const { return StateFolderTest::Env({{"VELFLASH_CONFIG_DIR", Config()}}); }
    Outcome Cli(const std::vector<std::string>& args) const { return RunCli(args, Env()); }
    std::vector<std::uint8_t> Flash() const { return ReadFileBytes(m_dir.File("state/adapter0.flash")); }
};

std::string Slurp(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

void Put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Flips one bit of the byte at offset (counted from the end when negative).
void FlipByte(const std::string& path, long offset)
{
    std::string text = Slurp(path);
    text[static_cast<std::size_t>(offset < 0 ? static_cast<long>(text.size()) + offset : offset)] ^= 0x01;
    Put(path, text);
}

// The update --json events, parsed.
std::vector<nlohmann::json> Events(const std::string& out)
{
    std::vector<nlohmann::json> events;
    for (const std::string& line : Lines(out))
        events.push_back(nlohmann::json::parse(line, nullptr, false));
    return events;
}

constexpr std::string_view kCommentPrefix = "untrusted comment: ";

TEST_F(SignedImages, AGoodSignatureFromATrustedKeyInstallsInBothKinds)
{
    Policy("require-signature = true\n");
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // Each kind installs a newer image than the one before it.
        const std::string image = legacy ? Signed("firmware-1.1.efi", "a.efi", true, "org.key", "first release")
                                         : Signed("firmware-1.2.bin", "b.bin", false, "org.key", "second release");
        const Outcome run = Cli({"update", image, "--yes", "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<nlohmann::json> events = Events(run.out);
        ASSERT_GE(events.size(), 2u);
        for (const nlohmann::json* event : {&events.front(), &events.back()}) {
            EXPECT_EQ((*event)["signature"]["kind"], legacy ? "legacy" : "prehashed");
            EXPECT_EQ((*event)["signature"]["keyFile"], Config("trusted-keys/org.pub"));
            EXPECT_EQ((*event)["signature"]["trustedComment"], legacy ? "first release" : "second release");
        }
        EXPECT_EQ(events.back()["outcome"], "updated");

        const Outcome verified = Cli({"verify", image});
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        EXPECT_NE(verified.out.find("The signature is valid."), std::string::npos) << verified.out;
    }
    // The history, the call record's first line, the terminal and inspect name it too.
    const std::vector<std::string> history = FileLines(State("history.jsonl"));
    ASSERT_FALSE(history.empty());
    const nlohmann::json last = nlohmann::json::parse(history.back(), nullptr, false);
    EXPECT_EQ(last["signature"]["trustedComment"], "second release");
    const std::string keyId = last["signature"]["keyId"];
    const std::string again = Signed("firmware-1.2.bin", "c.bin", false, "org.key", "again");
    const Outcome terminal = Cli({"update", again, "--yes", "--log", m_dir.File("calls.log")});
    // The key's comment as its file holds it: minisign writes the ID there without leading zeros.
    const std::string keyComment = FileLines(Config("trusted-keys/org.pub")).at(0).substr(kCommentPrefix.size());
    EXPECT_NE(terminal.out.find("Signed by key " + keyId + " (" + keyComment + "), trusted comment: again\n"),
              std::string::npos)
        << terminal.out;
    const std::vector<std::string> calls = FileLines(m_dir.File("calls.log"));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(Field(calls[0], "signature_key"), keyId);
    const Outcome inspected = Cli({"inspect", again});
    EXPECT_NE(inspected.out.find("Signed by:         key " + keyId), std::string::npos) << inspected.out;
}

// update --all names the signer once for the fleet, on the terminal and in its start and summary
// events, as update does for one adapter.
TEST_F(SignedImages, UpdateAllNamesTheSigner)
{
    const std::string image = Signed("firmware-1.2.bin", "fleet.bin", false, "org.key", "fleet release");
    const std::string keyComment = FileLines(Config("trusted-keys/org.pub")).at(0).substr(kCommentPrefix.size());
    const Outcome text = Cli({"update", image, "--all", "--yes", "--dry-run"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const std::size_t signer = text.out.find("Signed by key ");
    ASSERT_NE(signer, std::string::npos) << text.out;
    EXPECT_NE(text.out.find("(" + keyComment + "), trusted comment: fleet release\n", signer), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("Signed by key ", signer + 1), std::string::npos) << "once for the fleet:\n" << text.out;

    const Outcome json = Cli({"update", image, "--all", "--yes", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const std::vector<nlohmann::json> events = Events(json.out);
    ASSERT_GE(events.size(), 2u);
    ASSERT_EQ(events.front()["event"], "start");
    ASSERT_EQ(events.back()["event"], "summary");
    for (const nlohmann::json* event : {&events.front(), &events.back()}) {
        EXPECT_EQ((*event)["signature"]["trustedComment"], "fleet release") << event->dump();
        EXPECT_EQ((*event)["signature"]["keyComment"], keyComment) << event->dump();
        EXPECT_FALSE((*event)["signature"]["keyId"].get<std::string>().empty()) << event->dump();
    }
}

struct RefusalCase {
    const char* name;
    const char* policy;
    std::vector<std::string> extraArgs;
    // Makes the image to offer (and its signature), in the fixture's folder; returns its path.
    std::function<std::string(const SignedImages&, bool legacy)> make;
    const char* code;
    const char* reason; // a part of the line that says why
};

class SignedImageRefusals : public SignedImages, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignedImageRefusals, RefuseBeforeTheAdapterIsOpenedAndLeaveTheFlash)
{
    const RefusalCase& c = GetParam();
    Policy(c.policy);
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string image = c.make(*this, legacy);
        const std::vector<std::uint8_t> before = Flash();
        std::vector<std::string> args{"update", image, "--yes", "--json"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const Outcome run = Cli(args);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        const std::vector<nlohmann::json> events = Events(run.out);
        ASSERT_FALSE(events.empty()) << run.err;
        EXPECT_EQ(events.back()["error"], c.code) << run.out;
        EXPECT_NE(events.back()["lastError"].get<std::string>().find(c.reason), std::string::npos) << run.out;
        EXPECT_EQ(Flash(), before);
        const std::vector<std::string> history = FileLines(State("history.jsonl"));
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(nlohmann::json::parse(history.back(), nullptr, false)["error"], c.code);

        // verify says the same, without an adapter.
        std::vector<std::string> verifyArgs{"verify", image, "--json"};
        if (std::find(c.extraArgs.begin(), c.extraArgs.end(), "--require-signature") != c.extraArgs.end())
            verifyArgs.push_back("--require-signature");
        const Outcome verified = Cli(verifyArgs);
        EXPECT_EQ(verified.exitCode, 1) << verified.out;
        EXPECT_EQ(nlohmann::json::parse(verified.out, nullptr, false)["error"], c.code) << verified.out;
    }
}

constexpr const char* kRequire = "require-signature = true\n";

std::string SigOf(const std::string& image)
{
    return image + ".minisig";
}

// The signature file's lines: untrusted comment, signature, trusted comment, global signature.
std::vector<std::string> SigLines(const std::string& image)
{
    return Lines(Slurp(SigOf(image)));
}

void PutSigLines(const std::string& image, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    Put(SigOf(image), text);
}

const RefusalCase kRefusals[] = {
    {"ImageByteFlipped",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "flipped.bin", legacy);
         FlipByte(image, 100);
         return image;
     },
     "signature-invalid",
     "the signature does not match the file"},
    {"SignatureByteFlipped",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "sigflip.bin", legacy);
         std::vector<std::string> lines = SigLines(image);
         // A base64 digit within the signature proper, past the algorithm and key ID.
         lines[1][40] = lines[1][40] == 'A' ? 'B' : 'A';
         PutSigLines(image, lines);
         return image;
     },
     "signature-invalid",
     "the signature does not match the file"},
    {"TrustedCommentChanged",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "comment.bin", legacy);
         std::vector<std::string> lines = SigLines(image);
         lines[2].back() ^= 0x01;
         PutSigLines(image, lines);
         return image;
     },
     "signature-invalid",
     "global signature"},
    // Even without a policy: a signature that is there is checked.
    {"ImageByteFlippedWithoutPolicy",
     "",
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "nopolicy.bin", legacy);
         FlipByte(image, -1);
         return image;
     },
     "signature-invalid",
     "the signature does not match the file"},
    {"UntrustedKey",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         return t.Signed("firmware-1.2.bin", "stranger.bin", legacy, "stranger.key");
     },
     "key-untrusted",
     "matches no trusted key"},
    {"KeyIdOfNoKey",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "keyid.bin", legacy);
         std::vector<std::string> lines = SigLines(image);
         // The third base64 digit lies within the key ID.
         lines[1][3] = lines[1][3] == 'A' ? 'B' : 'A';
         PutSigLines(image, lines);
         return image;
     },
     "key-untrusted",
     "matches no trusted key"},
    {"TruncatedSignature",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "truncated.bin", legacy);
         const std::string text = Slurp(SigOf(image));
         Put(SigOf(image), text.substr(0, text.size() - 20));
         return image;
     },
     "signature-invalid",
     "global signature line"},
    {"EmptySignature",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "empty.bin", legacy);
         Put(SigOf(image), "");
         return image;
     },
     "signature-invalid",
     "4 lines, this one 0"},
    {"OversizedSignature",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "big.bin", legacy);
         Put(SigOf(image), Slurp(SigOf(image)) + std::string(20000, '#'));
         return image;
     },
     "signature-invalid",
     "is larger than 16384 bytes"},
    {"NoSignature",
     kRequire,
     {},
     [](const SignedImages& t, bool) { return t.Copy("firmware-1.2.bin", "unsigned.bin"); },
     "signature-missing",
     "No such file or directory"},
    {"NoSignatureUnderRequireSignature",
     "",
     {"--require-signature"},
     [](const SignedImages& t, bool) { return t.Copy("firmware-1.2.bin", "unsigned2.bin"); },
     "signature-missing",
     "No such file or directory"},
    {"MalformedPolicy",
     "require-signature = true\nminimum-version = 1.0\n",
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "malformed.bin", legacy); },
     "policy-refused",
     "velflash.conf:2: minimum-version is not a version"},
    {"UnknownPolicyKey",
     "require_signature = true\n",
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "unknown.bin", legacy); },
     "policy-refused",
     "velflash.conf:1: unknown key 'require_signature'"},
    {"NotToml",
     "require-signature = \n",
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "nottoml.bin", legacy); },
     "policy-refused",
     "velflash.conf:1: "},
    {"BelowMinimumVersion",
     "minimum-version = \"1.2\"\n",
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.1.efi", "floor.efi", legacy); },
     "policy-refused",
     "version 1.1 is older than minimum-version 1.2"},
    {"AllowOlderAgainstTheFloor",
     "minimum-version = \"1.0\"\n",
     {"--allow-older"},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-0.9.bin", "older.bin", legacy); },
     "policy-refused",
     "version 0.9 is older than minimum-version 1.0"},
    {"NotApproved",
     "approved-sha256 = [\"0000000000000000000000000000000000000000000000000000000000000000\"]\n",
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "approved.bin", legacy); },
     "policy-refused",
     "is not in approved-sha256"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SignedImageRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(SignedImages, ThePolicyCanTakeAwayAllowOlderAndApproveByDigest)
{
    const std::string older = Sample("firmware-0.9.bin");
    const std::string digest = Sha256Hex(ReadFileBytes(older));
    Policy("allow-older = false\napproved-sha256 = [\"" + digest + "\"]\n");
    const std::vector<std::uint8_t> before = Flash();
    // Approved, but older than the current image, and --allow-older is not honoured.
    const Outcome run = Cli({"update", older, "--yes", "--allow-older", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(Events(run.out).back()["outcome"], "declined") << run.out;
    EXPECT_EQ(Flash(), before);
    Policy("approved-sha256 = [\"" + digest + "\"]\n");
    EXPECT_EQ(Cli({"update", older, "--yes", "--allow-older"}).exitCode, 0);
}

} // namespace
