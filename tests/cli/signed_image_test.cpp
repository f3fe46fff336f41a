// Signed images and the install policy, through velflash-cli on the simulated adapter: images
// signed by minisign itself (both of its kinds), keys in a configuration folder of the test's own,
// and every refusal leaving the adapter's flash as it was.
#include "tests/cli/private_mounts.h"
#include "tests/cli/sha256_hex.h"
#include "tests/cli/sim_adapters_fixture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include <unistd.h>

namespace {

// The minisign program, whose path the build supplies, is run through CliProcess in place of
// velflash-cli to make keys, sign copies of the samples and check signatures independently of the
// CLI.
const char* const kMinisign = VELFLASH_MINISIGN_PATH;

// Fixture with a configuration folder of its own: org's public key is trusted, stranger's key pair
// exists but lies outside trusted-keys, and every CLI run is pointed at the folder through Env.
// Signed, Copy and ConfigFile are public so that the refusal table's lambdas, which get only a
// const reference to the fixture, can make their images.
class SignedImages : public StateFolderTest {
public:
    // Signs a copy of the sample, named for the case, with the key; the signature beside it.
    std::string Signed(const std::string& sample, const std::string& name, bool legacy,
                       const std::string& key = "org.key", const std::string& comment = "release build") const
    {
        // The image is a fresh copy, so flipping its bytes later leaves the shared sample
        // untouched.
        const std::string image = Copy(sample, name);
        std::vector<std::string> args{"-S", "-s", m_dir.File(key), "-m", image, "-t", comment};
        // With -l minisign makes the legacy kind, which signs the file's bytes; without it, the
        // prehashed kind.
        if (legacy)
            args.push_back("-l");
        const Outcome signedRun = CliProcess(args, {}, kMinisign).Finish();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(signedRun.exitCode, 0) << signedRun.err;
        return image;
    }
    std::string Copy(const std::string& sample, const std::string& name) const
    {
        // A plain copy with no signature beside it, for the cases that need an unsigned image or
        // write their own signature.
        return m_dir.Write(name, ReadFileBytes(Sample(sample)));
    }

protected:
    void SetUp() override
    {
        // The base fixture's SetUp must run first: it provides the state folder that the info call
        // below needs.
        StateFolderTest::SetUp();
        std::filesystem::create_directories(Config("trusted-keys"));
        // Only keys under conf/trusted-keys count as trusted, so org signs what the tests expect
        // to install, and stranger's public key is kept in the test folder where the CLI never
        // reads it.
        MakeKey(Config("trusted-keys/org.pub"), m_dir.File("org.key"));
        MakeKey(m_dir.File("stranger.pub"), m_dir.File("stranger.key"));
        // The flash file exists before the first update, so that a refusal can be seen to leave it.
        ASSERT_EQ(Cli({"info"}).exitCode, 0);
    }
    void MakeKey(const std::string& pub, const std::string& secret) const
    {
        // -W makes a key without a password, so neither MakeKey nor Signed ever waits at a prompt.
        const Outcome made = CliProcess({"-G", "-W", "-p", pub, "-s", secret}, {}, kMinisign).Finish();
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // With no name this is the folder itself, which Env passes to the CLI as VELFLASH_CONFIG_DIR.
    std::string Config(const std::string& name = "") const { return m_dir.File("conf/" + name); }

public:
    // A public alias of the protected Config, for the refusal lambdas that forge a trusted key
    // file.
    std::string ConfigFile(const std::string& name) const { return Config(name); }

protected:
    // The stream truncates, so each call replaces the whole policy; an empty text leaves a policy
    // file with nothing in it.
    void Policy(const std::string& text) const { std::ofstream(Config("velflash.conf")) << text; }
    Environment Env() const { return StateFolderTest::Env({{"VELFLASH_CONFIG_DIR", Config()}}); }
    // This hides the base Cli, so every run in these tests uses this fixture's configuration
    // folder.
    Outcome Cli(const std::vector<std::string>& args) const { return RunCli(args, Env()); }
    // Adapter 0's simulated flash, compared before and after a refused update to show that nothing
    // was written.
    std::vector<std::uint8_t> Flash() const { return ReadFileBytes(m_dir.File("state/adapter0.flash")); }
};

std::string Slurp(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

void Put(const std::string& path, const std::string& text)
{
    // Binary and truncating, so the file holds exactly the text, with no newline translation and
    // no leftover tail from a longer old file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Flips one bit of the byte at offset (counted from the end when negative).
void FlipByte(const std::string& path, long offset)
{
    std::string text = Slurp(path);
    // For a 1000-byte file an offset of -1 becomes index 999, the last byte; XOR with 0x01 changes
    // a single bit.
    text[static_cast<std::size_t>(offset < 0 ? static_cast<long>(text.size()) + offset : offset)] ^= 0x01;
    Put(path, text);
}

// The update --json events, parsed.
std::vector<nlohmann::json> Events(const std::string& out)
{
    // A line that fails to parse becomes a discarded value instead of throwing, so a bad line
    // fails the checks that read it rather than aborting the test.
    std::vector<nlohmann::json> events;
    for (const std::string& line : Lines(out))
        events.push_back(nlohmann::json::parse(line, nullptr, false));
    return events;
}

// minisign's first line in a key or signature file begins with this; stripping it leaves the key's
// comment as the CLI is expected to print it.
constexpr std::string_view kCommentPrefix = "untrusted comment: ";

// Standard base64 with '=' padding, so that forged key and signature files can be written in
// minisign's text form.
std::string Base64(const std::string& bytes)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three input bytes form one 24-bit group, the first byte highest; bytes past the end of
        // the input count as zero.
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<std::uint8_t>(bytes[i + 2]);
        for (std::size_t d = 0; d < 4; ++d)
            text += i + d <= bytes.size() ? kDigits[(group >> (18 - 6 * d)) & 0x3f] : '=';
    }
    return text;
}

// Decodes until the first character that is not a base64 digit, so '=' padding or any other
// character ends it, and bits left over that do not make a whole byte are dropped.
std::string FromBase64(const std::string& text)
{
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t digit = kDigits.find(c);
        if (digit == std::string::npos)
            break;
        // Only the low count + 8 bits matter, so losing higher bits from the 32-bit accumulator
        // does not change any byte produced.
        bits = bits << 6 | static_cast<std::uint32_t>(digit);
        // Example "QQ==": 'Q' is 16, so bits = 16 and count = 6. The second 'Q' gives bits = 1040
        // and count = 12, so count drops to 4 and one byte, 1040 >> 4 = 65, is emitted; '=' then
        // stops the loop.
        if ((count += 6) >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count & 0xff);
        }
    }
    return bytes;
}

// Ed25519 points no one holds a secret key for, each of which lets one signature (R the identity,
// S zero) hold for every message where small-order or non-canonical points are let through.
const std::string kIdentityPoint = std::string(1, '\x01') + std::string(31, '\0');
const std::string kOrderTwoPoint = std::string(1, '\xec') + std::string(30, '\xff') + '\x7f';
const std::string kNonCanonicalIdentity = std::string(1, '\xee') + std::string(30, '\xff') + '\x7f';
const std::string kForgedKeyId = "\x01\x02\x03\x04\x05\x06\x07\x08";
// The signature's R half is the identity point and its S half is 32 zero bytes.
const std::string kForgedSignature = kIdentityPoint + std::string(32, '\0');

// A trusted key file holding the point, and beside the image the one fixed signature.
void Forge(const std::string& keyFile, const std::string& point, const std::string& image, bool legacy)
{
    // The key file's second line is base64 of "Ed", the 8-byte key ID and the 32-byte point, the
    // same layout the test that builds a same-ID key slices at byte 10.
    Put(keyFile, "untrusted comment: forged key\n" + Base64("Ed" + kForgedKeyId + point) + "\n");
    // The algorithm bytes choose the kind: "Ed" is legacy and "ED" prehashed. The key ID matches
    // the forged key, and the global signature is the same forged value.
    Put(image + ".minisig", "untrusted comment: forged\n"
                                + Base64((legacy ? "Ed" : "ED") + kForgedKeyId + kForgedSignature)
                                + "\ntrusted comment: forged\n" + Base64(kForgedSignature) + "\n");
}

// A policy nested far deeper than any policy needs: a dotted key and a table header.
const std::string kDeepDottedKey = "a" + [] {
    // 32000 repetitions of ".a" after the leading "a" give a dotted key of 32001 parts, far beyond
    // the 16 levels the refusal reason names.
    std::string parts;
    for (int i = 0; i < 32000; ++i)
        parts += ".a";
    return parts;
}() + " = 1\n";
// Dropping the last 5 characters removes " = 1\n", so the same path becomes a table header:
// "[a.a.(...).a]".
const std::string kDeepHeader = "[" + kDeepDottedKey.substr(0, kDeepDottedKey.size() - 5) + "]\n";
// A quoted 400-digit version, larger than any version an image can hold.
const std::string kFloorOf400Nines = "minimum-version = \"" + std::string(400, '9') + "\"\n";

TEST_F(SignedImages, AGoodSignatureFromATrustedKeyInstallsInBothKinds)
{
    // With a signature required, both kinds must pass the whole check to install.
    Policy("require-signature = true\n");
    // Legacy runs first with 1.1, then prehashed with 1.2, so the second install is newer than the
    // first and no older-image refusal gets in the way.
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // Each kind installs a newer image than the one before it.
        const std::string image = legacy ? Signed("firmware-1.1.efi", "a.efi", true, "org.key", "first release")
                                         : Signed("firmware-1.2.bin", "b.bin", false, "org.key", "second release");
        const Outcome run = Cli({"update", image, "--yes", "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<nlohmann::json> events = Events(run.out);
        ASSERT_GE(events.size(), 2u);
        // Both the first event and the last event of the run carry the signature details.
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
    // The key ID is read back from the history, so the later checks compare against what the CLI
    // itself recorded rather than a value worked out here.
    const std::string keyId = last["signature"]["keyId"];
    // A third copy of 1.2 with its own trusted comment, used to check the plain-text line, the
    // call log and inspect.
    const std::string again = Signed("firmware-1.2.bin", "c.bin", false, "org.key", "again");
    // Only the terminal text and the call log are checked, not the exit code.
    const Outcome terminal = Cli({"update", again, "--yes", "--log", m_dir.File("calls.log")});
    // The key's comment as its file holds it: minisign writes the ID there without leading zeros.
    const std::string keyComment = FileLines(Config("trusted-keys/org.pub")).at(0).substr(kCommentPrefix.size());
    EXPECT_NE(terminal.out.find("Signed by key " + keyId + " (" + keyComment + "), trusted comment: again\n"),
              std::string::npos)
        << terminal.out;
    const std::vector<std::string> calls = FileLines(m_dir.File("calls.log"));
    ASSERT_FALSE(calls.empty());
    // The call record's first line carries the signing key's ID in its signature_key field.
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
    // A dry run of the text form, enough to see the signer line without writing any flash.
    const Outcome text = Cli({"update", image, "--all", "--yes", "--dry-run"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const std::size_t signer = text.out.find("Signed by key ");
    ASSERT_NE(signer, std::string::npos) << text.out;
    EXPECT_NE(text.out.find("(" + keyComment + "), trusted comment: fleet release\n", signer), std::string::npos)
        << text.out;
    // Searching again from just past the first match must find nothing: the fleet is named once,
    // not once for each adapter.
    EXPECT_EQ(text.out.find("Signed by key ", signer + 1), std::string::npos) << "once for the fleet:\n" << text.out;

    const Outcome json = Cli({"update", image, "--all", "--yes", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const std::vector<nlohmann::json> events = Events(json.out);
    ASSERT_GE(events.size(), 2u);
    // ASSERT because the loop below reads both ends and needs the start and summary events to be
    // there.
    ASSERT_EQ(events.front()["event"], "start");
    ASSERT_EQ(events.back()["event"], "summary");
    for (const nlohmann::json* event : {&events.front(), &events.back()}) {
        EXPECT_EQ((*event)["signature"]["trustedComment"], "fleet release") << event->dump();
        EXPECT_EQ((*event)["signature"]["keyComment"], keyComment) << event->dump();
        // Only checked to be non-empty; its exact value is compared in the single-adapter test.
        EXPECT_FALSE((*event)["signature"]["keyId"].get<std::string>().empty()) << event->dump();
    }
}

// One way an update must be refused, checked for both signature kinds: the policy text, extra
// command-line arguments, how to make the image, and the expected error code and reason.
struct RefusalCase {
    const char* name;
    const char* policy;
    std::vector<std::string> extraArgs;
    // Makes the image to offer (and its signature), in the fixture's folder; returns its path.
    std::function<std::string(const SignedImages&, bool legacy)> make;
    // The error code that both the last event and the history line must carry.
    const char* code;
    const char* reason; // a part of the line that says why
};

// Parameterised over kRefusals while reusing SignedImages' keys, folder and helpers.
class SignedImageRefusals : public SignedImages, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignedImageRefusals, RefuseBeforeTheAdapterIsOpenedAndLeaveTheFlash)
{
    const RefusalCase& c = GetParam();
    // The policy is written once; both kinds run against it.
    Policy(c.policy);
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // Both kinds use the case's single file name, so the prehashed image replaces the legacy
        // one made just before it.
        const std::string image = c.make(*this, legacy);
        // Taken after the image is made and before the update, so any change to the flash can only
        // come from this run.
        const std::vector<std::uint8_t> before = Flash();
        std::vector<std::string> args{"update", image, "--yes", "--json"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const Outcome run = Cli(args);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        const std::vector<nlohmann::json> events = Events(run.out);
        ASSERT_FALSE(events.empty()) << run.err;
        EXPECT_EQ(events.back()["error"], c.code) << run.out;
        EXPECT_EQ(events.back()["outcome"], "refused") << run.out;
        // A substring match, so a reason can name a part of the message, such as a line prefix,
        // without fixing the full text.
        EXPECT_NE(events.back()["lastError"].get<std::string>().find(c.reason), std::string::npos) << run.out;
        // The flash is byte-for-byte unchanged: the refusal came before anything was written.
        EXPECT_EQ(Flash(), before);
        const std::vector<std::string> history = FileLines(State("history.jsonl"));
        ASSERT_FALSE(history.empty());
        const nlohmann::json line = nlohmann::json::parse(history.back(), nullptr, false);
        EXPECT_EQ(line["error"], c.code);
        EXPECT_EQ(line["outcome"], "refused");

        // verify says the same, without an adapter.
        std::vector<std::string> verifyArgs{"verify", image, "--json"};
        // --require-signature is forwarded only when the case gave it to update; every other case
        // gets its rules from the policy file alone.
        if (std::find(c.extraArgs.begin(), c.extraArgs.end(), "--require-signature") != c.extraArgs.end())
            verifyArgs.push_back("--require-signature");
        const Outcome verified = Cli(verifyArgs);
        EXPECT_EQ(verified.exitCode, 1) << verified.out;
        // verify prints a single JSON object, not a stream of events, so its error is read from
        // the whole of standard output.
        EXPECT_EQ(nlohmann::json::parse(verified.out, nullptr, false)["error"], c.code) << verified.out;
    }
}

// The policy most cases use, so that a signature problem refuses the update rather than being
// reported and passed over.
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

// Each entry names itself for the test name; the make lambdas build the image in the fixture's
// folder and damage its signature, key or policy inputs as the case needs.
const RefusalCase kRefusals[] = {
    {"ImageByteFlipped",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "flipped.bin", legacy);
         // One bit deep inside the image, which the signature covers but the rest of the file
         // stays well formed.
         FlipByte(image, 100);
         return image;
     },
     "signature-invalid",
     "the signature does not match the file"},
    {"SignatureByteFlipped",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         // The signature file's second line is the base64 signature line; the edit below changes
         // one digit of it in place.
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
         // The trusted comment is covered by the global signature, which is why the expected
         // reason names that signature rather than the file's.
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
         // The last byte of the image; no policy is written, yet the existing signature is still
         // checked.
         FlipByte(image, -1);
         return image;
     },
     "signature-invalid",
     "the signature does not match the file"},
    {"UntrustedKey",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         // Signed with stranger's secret key, whose public half is not in trusted-keys.
         return t.Signed("firmware-1.2.bin", "stranger.bin", legacy, "stranger.key");
     },
     "key-untrusted",
     "matches no trusted key"},
    {"KeyIdOfNoKey",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Signed("firmware-1.2.bin", "keyid.bin", legacy);
         // Changing the key ID leaves a signature that names no key on file.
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
         // Dropping the last 20 characters cuts into the global signature line at the end of the
         // file.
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
         // An empty file has no lines at all, so the reason reports 0 of the 4 lines expected.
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
         // 20000 extra bytes take the file well past the 16384-byte limit named in the reason.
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
    {"ForgedSignatureOfTheIdentityKey",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         // A copy of 0.9 with no real signature; Forge adds a trusted key file and a signature
         // that claims to come from it.
         const std::string image = t.Copy("firmware-0.9.bin", "forged.bin");
         // The forged key is refused when the keys are read, so no trusted key carries its ID and
         // the refusal is key-untrusted rather than signature-invalid.
         Forge(t.ConfigFile("trusted-keys/forged.pub"), kIdentityPoint, image, legacy);
         return image;
     },
     "key-untrusted",
     "matches no trusted key"},
    {"ForgedSignatureOfAnOrderTwoKey",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Copy("firmware-0.9.bin", "forged2.bin");
         Forge(t.ConfigFile("trusted-keys/forged.pub"), kOrderTwoPoint, image, legacy);
         return image;
     },
     "key-untrusted",
     "matches no trusted key"},
    {"ForgedSignatureOfANonCanonicalKey",
     kRequire,
     {},
     [](const SignedImages& t, bool legacy) {
         const std::string image = t.Copy("firmware-0.9.bin", "forged3.bin");
         Forge(t.ConfigFile("trusted-keys/forged.pub"), kNonCanonicalIdentity, image, legacy);
         return image;
     },
     "key-untrusted",
     "matches no trusted key"},
    {"DeepDottedKey",
     kDeepDottedKey.c_str(),
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "deepkey.bin", legacy); },
     "policy-refused",
     "velflash.conf:1: keys, tables or lists nest deeper than 16 levels"},
    {"DeepTableHeader",
     kDeepHeader.c_str(),
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "deephead.bin", legacy); },
     "policy-refused",
     "velflash.conf:1: keys, tables or lists nest deeper than 16 levels"},
    {"FloorBeyondEveryVersion",
     kFloorOf400Nines.c_str(),
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "nines.bin", legacy); },
     "policy-refused",
     "velflash.conf:1: minimum-version is larger than any version an image can hold"},
    {"EveryPolicyErrorListed",
     "zzz = 1\nallow-older = 1\n",
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "errors.bin", legacy); },
     "policy-refused",
     "velflash.conf:1: unknown key 'zzz'; "},
    {"NotApproved",
     "approved-sha256 = [\"0000000000000000000000000000000000000000000000000000000000000000\"]\n",
     {},
     [](const SignedImages& t, bool legacy) { return t.Signed("firmware-1.2.bin", "approved.bin", legacy); },
     "policy-refused",
     "is not in approved-sha256"},
};

// The third argument names each instance after its case, for example
// Cases/SignedImageRefusals.EmptySignature.
INSTANTIATE_TEST_SUITE_P(Cases, SignedImageRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A key no signature may be checked against is refused as the keys are read, and named with the
// reason; minisign refuses the same key and signature.
TEST_F(SignedImages, SmallOrderAndNonCanonicalKeysAreRefusedWhenRead)
{
    // A signature is required, so a forged signature that passed the check would let the image
    // install.
    Policy(kRequire);
    const std::string image = Copy("firmware-1.2.bin", "forged.bin");
    // Each pass overwrites forged.pub and the image's signature with the next point.
    for (const std::string* point : {&kIdentityPoint, &kOrderTwoPoint, &kNonCanonicalIdentity}) {
        Forge(Config("trusted-keys/forged.pub"), *point, image, false);
        // verify with an image reports the signature as not valid and the image as not
        // installable.
        const nlohmann::json verified = nlohmann::json::parse(Cli({"verify", image, "--json"}).out, nullptr, false);
        EXPECT_EQ(verified["signature"]["valid"], false) << verified;
        EXPECT_EQ(verified["installable"], false) << verified;
        const Outcome minisign =
            CliProcess({"-V", "-p", Config("trusted-keys/forged.pub"), "-m", image}, {}, kMinisign).Finish();
        // minisign, run on the same key and signature, must also refuse.
        EXPECT_NE(minisign.exitCode, 0) << minisign.out;

        // verify with no image lists the keys it read: the forged file appears only among the
        // refused keys, with its reason.
        const Outcome keys = Cli({"verify", "--json"});
        const nlohmann::json listed = nlohmann::json::parse(keys.out, nullptr, false);
        ASSERT_EQ(listed["trustedKeys"].size(), 1u) << keys.out;
        EXPECT_EQ(listed["trustedKeys"][0]["file"], Config("trusted-keys/org.pub"));
        ASSERT_EQ(listed["refusedKeys"].size(), 1u) << keys.out;
        EXPECT_EQ(listed["refusedKeys"][0], Config("trusted-keys/forged.pub")
                                                + ": the public key is a small-order, "
                                                  "non-canonical or invalid Ed25519 point, which no signature may be "
                                                  "checked against");
    }
}

// A policy file that is there but cannot be read, and keys that cannot be told apart, refuse
// every update with the reason; a key folder that cannot be read is named.
TEST_F(SignedImages, WhatCannotBeReadFailsClosed)
{
    // A validly signed image, so every refusal below comes from the policy or the keys, not from
    // the image.
    const std::string image = Signed("firmware-1.2.bin", "image.bin", false);
    const std::string policy = Config("velflash.conf");
    const struct {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"dangling link", [&] { std::filesystem::create_symlink(m_dir.File("gone.conf"), policy); },
         policy + " is a link to a file that is not there"},
        {"folder", [&] { std::filesystem::create_directory(policy); }, policy + " is not a regular file"},
        {"two keys under one ID",
         [&] {
             // stranger's key under org's key ID.
             const std::string org = FromBase64(FileLines(Config("trusted-keys/org.pub")).at(1));
             // Decoded, a key line is 2 algorithm bytes, the 8-byte key ID and the key; joining
             // org's first 10 bytes with stranger's remainder puts stranger's key under org's ID.
             const std::string stranger = FromBase64(FileLines(m_dir.File("stranger.pub")).at(1));
             Put(Config("trusted-keys/same-id.pub"),
                 "untrusted comment: same ID\n" + Base64(org.substr(0, 10) + stranger.substr(10)) + "\n");
         },
         "is held by both " + Config("trusted-keys/org.pub") + " and " + Config("trusted-keys/same-id.pub")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no policy and no same-ID key, so only one unreadable condition is
        // present at a time.
        std::filesystem::remove_all(policy);
        std::filesystem::remove(Config("trusted-keys/same-id.pub"));
        c.make();
        // verify with no image still reads the policy and keys, and fails with the same reason
        // that update gives.
        const Outcome keys = Cli({"verify", "--json"});
        EXPECT_EQ(keys.exitCode, 1) << keys.out;
        EXPECT_NE(nlohmann::json::parse(keys.out, nullptr, false)["message"].get<std::string>().find(c.reason),
                  std::string::npos)
            << keys.out;
        const Outcome run = Cli({"update", image, "--yes", "--json"});
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_EQ(Events(run.out).back()["error"], "policy-refused") << run.out;
        // The reason reaches the update's last event too, so the refusal names its cause rather
        // than a bare code.
        EXPECT_NE(Events(run.out).back()["lastError"].get<std::string>().find(c.reason), std::string::npos) << run.out;
    }
    std::filesystem::remove_all(policy);
    std::filesystem::remove(Config("trusted-keys/same-id.pub"));
    // The same key in two files is one key.
    std::filesystem::copy_file(Config("trusted-keys/org.pub"), Config("trusted-keys/copy.pub"));
    EXPECT_EQ(Cli({"verify", image}).exitCode, 0);
    std::filesystem::remove_all(Config("trusted-keys"));
    // A regular file where the key folder should be makes the folder unreadable; it must be named
    // together with the system's reason.
    Put(Config("trusted-keys"), "");
    const Outcome unreadable = Cli({"verify"});
    EXPECT_NE(unreadable.err.find("Not a trusted key: " + Config("trusted-keys") + ": Not a directory"),
              std::string::npos)
        << unreadable.err;
}

// verify says "would install" only of an image the update takes, and shows nothing of a signature
// that does not hold, or of an untrusted key, as trusted.
TEST_F(SignedImages, VerifyAnswersOnlyWhatItKnows)
{
    // Deterministic filler: byte i is (i * 7919 + 13) % 251, so every run feeds the same 5000
    // bytes.
    std::string random(5000, '\0');
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>((i * 7919 + 13) % 251);
    // Three inputs that are not images: the filler, an empty file, and 64 copies of a single byte.
    for (const std::string& bytes : {random, std::string(), std::string(64, '\x5a')}) {
        SCOPED_TRACE(bytes.size());
        // The same file name is rewritten for each input.
        const std::string file = m_dir.Write("noimage.bin", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        const Outcome text = Cli({"verify", file});
        EXPECT_EQ(text.exitCode, 1) << text.out;
        EXPECT_EQ(text.out.find("An update would install this file."), std::string::npos) << text.out;
        EXPECT_NE(text.err.find("Not a valid image"), std::string::npos) << text.err;
        const nlohmann::json json = nlohmann::json::parse(Cli({"verify", file, "--json"}).out, nullptr, false);
        EXPECT_EQ(json["installable"], false) << json;
        EXPECT_EQ(json["error"], "input") << json;
    }

    // A prehashed image with a bit flipped after signing, so the signature fails.
    const std::string flipped = Signed("firmware-1.2.bin", "flipped.bin", false, "org.key", "release build");
    FlipByte(flipped, 100);
    // A good signature from a key that is not trusted.
    const std::string stranger = Signed("firmware-1.2.bin", "stranger.bin", false, "stranger.key", "release build");
    for (const std::string& image : {flipped, stranger}) {
        SCOPED_TRACE(image);
        const Outcome text = Cli({"verify", image});
        EXPECT_EQ(text.out.find("Key: trusted"), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("Trusted comment:"), std::string::npos) << text.out;
        // The comment is still shown, but only under the unchecked label, because nothing vouches
        // for it.
        EXPECT_NE(text.out.find("Unchecked comment: release build\n"), std::string::npos) << text.out;
        const nlohmann::json json = nlohmann::json::parse(Cli({"verify", image, "--json"}).out, nullptr, false);
        EXPECT_TRUE(json["signature"]["trustedComment"].is_null()) << json;
        EXPECT_EQ(json["signature"]["uncheckedComment"], "release build") << json;
    }
}

// A call log named as the image's signature would be made before the signature is read, and then
// read as one: it is refused before anything is made.
TEST_F(SignedImages, ALogNamedAsTheSignatureIsRefusedBeforeItIsMade)
{
    // An unsigned copy: without a refusal, a log written at its signature path would become that
    // signature.
    const std::string image = Copy("firmware-1.2.bin", "logged.bin");
    const std::string named = m_dir.File("named.minisig");
    // Each form names the log as a signature path: beside the image for update and verify, or the
    // path given by --signature.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"update", image, "--yes", "--log", SigOf(image)},
          std::vector<std::string>{"verify", image, "--log", SigOf(image)},
          std::vector<std::string>{"update", image, "--yes", "--signature", named, "--log", named}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(Cli(args).exitCode, 2);
        // Neither file may exist afterwards, showing the refusal came before the log was created.
        EXPECT_FALSE(FileExists(SigOf(image)));
        EXPECT_FALSE(FileExists(named));
    }
    // The same update with a log elsewhere succeeds, so the refusals above came from the log path
    // alone.
    EXPECT_EQ(Cli({"update", image, "--yes", "--log", m_dir.File("calls.log")}).exitCode, 0);
}

// A prehashed signature relabelled as the legacy kind holds for the 64 bytes of the signed file's
// hash (minisign takes it), but those bytes are no image: nothing names them as signed.
TEST_F(SignedImages, ARelabelledSignatureOfAHashSignsNoImage)
{
    // A real prehashed signature over firmware-1.2.bin.
    const std::vector<std::uint8_t> bytes = ReadFileBytes(Signed("firmware-1.2.bin", "real.bin", false));
    std::vector<std::uint8_t> hash(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The prehashed kind signs the file's BLAKE2b-512 digest; the 64 digest bytes are written out
    // as a file of their own.
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_blake2b512(), nullptr), 1);
    hash.resize(length);
    const std::string digest = m_dir.Write("digest.bin", hash);
    std::vector<std::string> lines = SigLines(m_dir.File("real.bin"));
    std::string line = FromBase64(lines[1]);
    // Byte 1 of the decoded signature line changes 'D' to 'd', turning the "ED" label into "Ed",
    // the legacy kind, which signs a file's bytes directly.
    line[1] = 'd';
    lines[1] = Base64(line);
    PutSigLines(digest, lines);
    // minisign accepts the relabelled signature over the digest file, since that file's bytes are
    // exactly what was signed.
    ASSERT_EQ(CliProcess({"-V", "-p", Config("trusted-keys/org.pub"), "-m", digest}, {}, kMinisign).Finish().exitCode,
              0);

    // The CLI refuses: the digest file is no image, whatever its signature says.
    const Outcome run = Cli({"update", digest, "--yes"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.out.find("Signed by"), std::string::npos) << run.out;
    const nlohmann::json history = nlohmann::json::parse(FileLines(State("history.jsonl")).back(), nullptr, false);
    // The history line has no signature field at all, so nothing records these bytes as signed.
    EXPECT_FALSE(history.contains("signature")) << history;
    EXPECT_EQ(Cli({"verify", digest}).exitCode, 1);
}

TEST_F(SignedImages, ThePolicyCanTakeAwayAllowOlderAndApproveByDigest)
{
    const std::string older = Sample("firmware-0.9.bin");
    // The sample's SHA-256 in lowercase hex, the form approved-sha256 lists.
    const std::string digest = Sha256Hex(ReadFileBytes(older));
    // The image is approved by digest, but the policy takes away older installs.
    Policy("allow-older = false\napproved-sha256 = [\"" + digest + "\"]\n");
    const std::vector<std::uint8_t> before = Flash();
    // Approved, but older than the current image, and --allow-older is not honoured.
    const Outcome run = Cli({"update", older, "--yes", "--allow-older", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // The outcome is declined, while the error code is still policy-refused.
    EXPECT_EQ(Events(run.out).back()["outcome"], "declined") << run.out;
    // The policy is named as the reason, in the result and in the history.
    const std::string reason = "The install policy " + Config("velflash.conf") + " forbids an older image "
                               + "(allow-older = false): version 0.9 is older than 1.0";
    EXPECT_EQ(Events(run.out).back()["error"], "policy-refused") << run.out;
    EXPECT_EQ(Events(run.out).back()["lastError"], reason) << run.out;
    const nlohmann::json history = nlohmann::json::parse(FileLines(State("history.jsonl")).back(), nullptr, false);
    EXPECT_EQ(history["outcome"], "declined");
    EXPECT_EQ(history["error"], "policy-refused");
    EXPECT_EQ(history["lastError"], reason);
    EXPECT_EQ(Flash(), before);
    // Neither --allow-older on the terminal nor a Yes typed there installs it.
    for (const bool allowOlder : {true, false}) {
        // A pseudo-terminal, so the update asks its question interactively; the typed "y" lines
        // answer yes to any prompt.
        Pty terminal;
        terminal.Type("y\ny\n");
        std::vector<std::string> args{"update", older};
        if (allowOlder)
            args.push_back("--allow-older");
        // The pty is passed as the child's terminal.
        const Outcome asked = CliProcess(args, Env(), kCliPath, terminal.TerminalFd()).Finish();
        EXPECT_EQ(asked.exitCode, 1) << asked.out << asked.err;
        EXPECT_NE(asked.out.find("No (allow-older = false in " + Config("velflash.conf") + ")"), std::string::npos)
            << asked.out;
        EXPECT_EQ(Flash(), before);
    }
    // Where the command line does not ask for an older image, the policy changes nothing it says.
    const Outcome unasked = Cli({"update", older, "--yes"});
    EXPECT_NE(unasked.out.find("No (--yes without --allow-older)"), std::string::npos) << unasked.out;
    // With allow-older gone from the policy and the digest still approved, --allow-older installs
    // 0.9 again.
    Policy("approved-sha256 = [\"" + digest + "\"]\n");
    EXPECT_EQ(Cli({"update", older, "--yes", "--allow-older"}).exitCode, 0);
}

} // namespace
