// update --newest and the catalogue command on the simulated adapters: keys and catalogues made by
// minisign at test time, served from a folder, as a file:// URL and by a web server on 127.0.0.1
// that the test starts; every refusal leaves the flash as it was and writes its history line.
#include "tests/cli/sim_adapters_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace {

// The minisign and Python programs that the fixture runs as child processes.
const char* const kMinisign = VELFLASH_MINISIGN_PATH;
const char* const kPython = VELFLASH_PYTHON_PATH;

// A web server on 127.0.0.1 that serves a folder. A path that begins /stall/ gets its headers
// and then nothing; /truncate/ gets half its body and the connection closed; /redirect/ is sent
// to the same path on another host name of this machine.
constexpr const char* kServer = R"PY(
import http.server, os, sys, time
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        mode, _, rest = self.path.lstrip('/').partition('/')
        if mode == 'redirect':
            self.send_response(302)
            self.send_header('Location', 'http://localhost:%d/plain/%s' % (self.server.server_port, rest))
            self.end_headers()
            return
        path = os.path.join(root, rest)
        if '..' in rest or not os.path.isfile(path):
            self.send_error(404)
            return
        body = open(path, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if mode == 'stall':
            self.wfile.flush()
            time.sleep(30)
        elif mode == 'truncate':
            self.wfile.write(body[:len(body) // 2])
        else:
            self.wfile.write(body)
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_port, flush=True)
server.serve_forever()
)PY";

// Runs kServer under Python for the object's lifetime; the server binds port 0 and reports the
// port the system chose.
class LoopbackServer {
public:
    explicit LoopbackServer(const std::string& root)
        : m_process(std::make_unique<CliProcess>(std::vector<std::string>{"-c", kServer, root}, Environment{}, kPython))
    {
        // Waits for the server's first line, so no request is made before it listens; its stderr
        // explains a failed start.
        EXPECT_TRUE(m_process->WaitForStdout("\n")) << m_process->StderrSoFar();
        // The line is 'port N' and a newline: for 'port 40123\n', eleven characters, substr(5, 5)
        // gives '40123'.
        m_port = m_process->StdoutSoFar().substr(5, m_process->StdoutSoFar().size() - 6);
    }
    ~LoopbackServer()
    {
        // serve_forever never returns on its own, so the server is killed and then finished.
        m_process->Signal(SIGKILL);
        m_process->Finish();
    }
    // The URL of the folder the server serves, in one of its modes.
    std::string Url(const std::string& mode = "plain") const { return "http://127.0.0.1:" + m_port + "/" + mode + "/"; }

private:
    std::unique_ptr<CliProcess> m_process;
    std::string m_port;
};

// A file's bytes as a string, for JSON to parse and images to alter.
std::string Slurp(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

void Put(const std::string& path, const std::string& text)
{
    // Binary and truncating, so the text replaces the file byte for byte.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Publishes signed catalogues under the test folder and runs the program with a config folder that
// trusts only org's key; the other key pair signs catalogues that must be refused.
class Catalogues : public StateFolderTest {
public:
    std::string Publish(const std::string& dir) const { return m_dir.File(dir); }
    std::string StateFolder() const { return State(); }
    // Lays out a catalogue of the samples with catalogue make and signs it with the key.
    void Make(const std::string& dir, std::uint64_t serial, const std::vector<std::string>& samples,
              const std::string& key = "org.key", const std::vector<std::string>& extra = {}) const
    {
        // The name 'lab' matches what Policy requires, and the far expiry keeps catalogues valid
        // unless a row edits it.
        std::vector<std::string> args{"catalogue", "make", Publish(dir)};
        for (const std::string& sample : samples)
            args.push_back(Sample(sample));
        args.insert(args.end(), {"--name", "lab", "--serial", std::to_string(serial), "--expires", "2099-01-01"});
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome made = Cli(args);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        // Signed after make, so every later change to catalogue.json must be signed again, as Edit
        // does and Replace does not.
        Sign(dir, key);
    }
    void Sign(const std::string& dir, const std::string& key = "org.key") const
    {
        // minisign -S signs the file given with -m using the secret key given with -s, leaving
        // catalogue.json.minisig beside it.
        const Outcome signedRun =
            CliProcess({"-S", "-s", m_dir.File(key), "-m", Publish(dir) + "/catalogue.json"}, {}, kMinisign).Finish();
        ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    }
    // Changes the catalogue's JSON and signs it again.
    void Edit(const std::string& dir, const std::function<void(nlohmann::json&)>& change) const
    {
        nlohmann::json document = nlohmann::json::parse(Slurp(Publish(dir) + "/catalogue.json"));
        change(document);
        // Written indented and signed again, so the signature holds and only the edited fields can
        // cause a refusal.
        Put(Publish(dir) + "/catalogue.json", document.dump(2));
        Sign(dir);
    }
    void Policy(const std::string& catalogue, const std::string& extra = "") const
    {
        // The stream truncates, so each call replaces the whole policy: the catalogue's location,
        // the name 'lab' and any extra lines.
        std::ofstream(Config("velflash.conf")) << "catalogue = \"" << catalogue << "\"\ncatalogue-name = \"lab\"\n"
                                               << extra;
    }
    std::string Config(const std::string& name = "") const { return m_dir.File("conf/" + name); }
    Environment Env(const Environment& extra = {}) const
    {
        // The config folder reaches every run through the environment; a caller's extra entries
        // are added to it.
        Environment env{{"VELFLASH_CONFIG_DIR", Config()}};
        env.insert(extra.begin(), extra.end());
        return StateFolderTest::Env(env);
    }
    Outcome Cli(const std::vector<std::string>& args, const Environment& extra = {}) const
    {
        return RunCli(args, Env(extra));
    }
    std::vector<std::uint8_t> Flash(int adapter = 0) const
    {
        return ReadFileBytes(m_dir.File("state/adapter" + std::to_string(adapter) + ".flash"));
    }
    std::string Current(int adapter = 0) const
    {
        const nlohmann::json list = List();
        // An empty version when the listing is not an array or has no such adapter, so the
        // comparison fails instead of throwing.
        return list.is_array() && list.size() > static_cast<std::size_t>(adapter) ? list[adapter]["current"]["version"]
                                                                                  : "";
    }
    nlohmann::json LastHistory() const
    {
        const std::vector<std::string> history = FileLines(State("history.jsonl"));
        // Parsed without exceptions: an empty history gives null and a broken line a discarded
        // value, so the test fails on the field rather than aborting.
        return history.empty() ? nlohmann::json() : nlohmann::json::parse(history.back(), nullptr, false);
    }
    // The image file of a version in a catalogue's folder.
    std::string ImageOf(const std::string& dir, const std::string& version) const
    {
        const nlohmann::json document = nlohmann::json::parse(Slurp(Publish(dir) + "/catalogue.json"));
        for (const nlohmann::json& image : document["images"])
            if (image["version"] == version)
                return Publish(dir) + "/" + image["file"].get<std::string>();
        // Empty when no image of the catalogue has that version.
        return {};
    }

protected:
    void SetUp() override
    {
        StateFolderTest::SetUp();
        std::filesystem::create_directories(Config("trusted-keys"));
        // Only org's public key goes into trusted-keys; the stranger's pair stays outside the
        // config folder.
        MakeKey(Config("trusted-keys/org.pub"), m_dir.File("org.key"));
        MakeKey(m_dir.File("stranger.pub"), m_dir.File("stranger.key"));
        ASSERT_EQ(Cli({"info"}).exitCode, 0);
    }
    void MakeKey(const std::string& pub, const std::string& secret) const
    {
        // -G makes a key pair and -W leaves the secret key without a password, so signing needs no
        // input.
        const Outcome made = CliProcess({"-G", "-W", "-p", pub, "-s", secret}, {}, kMinisign).Finish();
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
};

TEST_F(Catalogues, TheNewestFittingImageIsInstalledFromAFolderAndAFileUrl)
{
    // Three samples; the checks below show that the .efi keeps its extension and the .bin is
    // stored as .img.
    Make("pub", 1, {"firmware-1.1.efi", "firmware-1.2.bin", "firmware-0.9.bin"});
    // The layout a publisher signs: images named by their digest, the catalogue beside them.
    EXPECT_EQ(ImageOf("pub", "1.1").substr(ImageOf("pub", "1.1").size() - 4), ".efi");
    EXPECT_EQ(ImageOf("pub", "1.2").substr(ImageOf("pub", "1.2").size() - 4), ".img");
    Policy(Publish("pub"));

    const std::vector<std::uint8_t> before = Flash();
    // The dry run must print its choice and leave the flash as it was.
    const Outcome dry = Cli({"update", "--newest", "--dry-run", "--yes"});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find("Catalogue lab, serial 1: adapter 0 (chip 0xBF/0xD5"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("takes version 1.2, the newest image that fits it"), std::string::npos) << dry.out;
    EXPECT_EQ(Flash(), before);

    const Outcome run = Cli({"update", "--newest", "--yes", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // With --json the first output line is the start record, which names the chosen version and
    // its file.
    const nlohmann::json start = nlohmann::json::parse(Lines(run.out).front());
    EXPECT_EQ(start["catalogue"]["version"], "1.2");
    EXPECT_EQ(start["file"], ImageOf("pub", "1.2"));
    EXPECT_EQ(Current(), "1.2");
    EXPECT_EQ(LastHistory()["outcome"], "updated");

    // Adapter 1 from the same folder as a file:// URL; adapter 0 already holds it.
    Policy("file://" + Publish("pub"));
    EXPECT_EQ(Cli({"--adapter", "1", "update", "--newest", "--yes"}).exitCode, 0);
    EXPECT_EQ(Current(1), "1.2");
    // A second run on adapter 0 finds 1.2 already there and still exits 0, with already-current as
    // the last line.
    const Outcome again = Cli({"update", "--newest", "--yes", "--json"});
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(nlohmann::json::parse(Lines(again.out).back())["outcome"], "already-current") << again.out;
}

TEST_F(Catalogues, TheMinimumVersionTheChipAndTheLoaderNarrowTheChoice)
{
    // 1.2 needs a loader no adapter has, 1.1 is built for another chip, 0.9 fits.
    Make("pub", 1, {"firmware-1.2.bin", "firmware-1.1.efi", "firmware-0.9.bin"}, "org.key",
         {"--minimum-loader", "99.0"});
    // The images keep the order given to Make, so [1] is 1.1; removing the loader minimum from 1.1
    // and 0.9 leaves 1.2 as the only image needing 99.0.
    Edit("pub", [](nlohmann::json& document) {
        document["images"][1]["chips"] = {{{"manufacturer", 1}, {"device", 2}}};
        document["images"][1].erase("minimumLoader");
        document["images"][2].erase("minimumLoader");
    });
    // minimum-version 1.0 rules out 0.9 as well, so no image fits and even the dry run fails.
    Policy(Publish("pub"), "minimum-version = \"1.0\"\n");
    const Outcome refused = Cli({"update", "--newest", "--dry-run", "--yes", "--json"});
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    EXPECT_EQ(nlohmann::json::parse(refused.out)["error"], "catalogue-mismatch") << refused.out;

    Policy(Publish("pub"));
    // Without the minimum, 0.9 fits and the catalogue command explains each image passed over.
    const Outcome shown = Cli({"catalogue"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("Catalogue lab, serial 1,"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("version 1.2 is passed over: it needs loader 99.0 or newer"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("takes version 0.9"), std::string::npos) << shown.out;
    const nlohmann::json json = nlohmann::json::parse(Cli({"catalogue", "--json"}).out);
    EXPECT_EQ(json["serial"], 1);
    ASSERT_EQ(json["adapters"].size(), 3u);
    EXPECT_EQ(json["adapters"][0]["newest"]["version"], "0.9");
    // Passed-over images are listed in catalogue order: 1.2 for its loader, then 1.1 for its chip.
    EXPECT_EQ(json["adapters"][0]["newest"]["passedOver"][0]["why"], "loader");
    EXPECT_EQ(json["adapters"][0]["newest"]["passedOver"][1]["why"], "chip");
}

TEST_F(Catalogues, AReplayedOlderCatalogueCannotTakeAnAdapterBack)
{
    Make("old", 1, {"firmware-0.9.bin"});
    Make("new", 2, {"firmware-1.2.bin", "firmware-0.9.bin"});
    Policy(Publish("new"));
    ASSERT_EQ(Cli({"update", "--newest", "--yes"}).exitCode, 0);
    ASSERT_EQ(Current(), "1.2");
    // The server now hands out the older catalogue: signed by the same key, still valid, but older.
    Policy(Publish("old"));
    const std::vector<std::uint8_t> before = Flash();
    // --allow-older would allow firmware older than 1.2, yet the older serial alone refuses the
    // run before the flash is touched.
    const Outcome replayed = Cli({"update", "--newest", "--yes", "--allow-older", "--json"});
    EXPECT_EQ(replayed.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(replayed.out)["error"], "catalogue-rollback") << replayed.out;
    EXPECT_EQ(Flash(), before);
    EXPECT_EQ(LastHistory()["error"], "catalogue-rollback");
}

TEST_F(Catalogues, EveryAdapterTakesTheNewestFromTheLoopbackServer)
{
    Make("pub", 1, {"firmware-1.1.efi", "firmware-1.2.bin"});
    // The server serves pub itself, so Url() with no folder after it reaches catalogue.json.
    const LoopbackServer server(Publish("pub"));
    Policy(server.Url());
    const Outcome run = Cli({"update", "--newest", "--all", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (int adapter = 0; adapter < kAdapters; ++adapter)
        EXPECT_EQ(Current(adapter), "1.2") << adapter;
    // The download was kept under its digest, and is what the history names.
    const std::string cached = State("catalogue-images/" + ImageOf("pub", "1.2").substr(Publish("pub/sha256/").size()));
    // The cached file is named by the part after pub/sha256/, the digest, and holds the same bytes
    // as the published image.
    EXPECT_EQ(ReadFileBytes(cached), ReadFileBytes(ImageOf("pub", "1.2")));
    EXPECT_EQ(LastHistory()["image"]["file"], cached);
}

// One refusal case of an update --newest run, with its error code and an optional environment.
struct RefusalRow {
    const char* name;
    // Prepares the published folder "pub" (already made with serial 2 and accepted once) and the
    // policy; the server serves the fixture's folder.
    std::function<void(const Catalogues&, const LoopbackServer&)> prepare;
    const char* code;
    const char* reason; // a part of the line that says why
    Environment env{};
};

class CatalogueRefusals : public Catalogues, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(CatalogueRefusals, RefuseWithTheirCodeAndLeaveTheFlash)
{
    const RefusalRow& row = GetParam();
    Make("pub", 2, {"firmware-1.2.bin"});
    Policy(Publish("pub"));
    // Serial 2 accepted: the state that a replay is judged against.
    ASSERT_EQ(Cli({"catalogue"}).exitCode, 0);
    // This server serves the whole test folder, so rows append 'pub' to its URL.
    const LoopbackServer server(m_dir.Path());
    row.prepare(*this, server);
    const std::vector<std::uint8_t> before = Flash();
    // row.env lets a row shorten the download timeout, as StallingServer does.
    const Outcome run = Cli({"update", "--newest", "--yes", "--json"}, row.env);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const nlohmann::json error = nlohmann::json::parse(Lines(run.out).back(), nullptr, false);
    EXPECT_EQ(error["error"], row.code) << run.out;
    // The reason is looked for in message, or in lastError when message is absent.
    const std::string message = error.value("message", error.value("lastError", ""));
    EXPECT_NE(message.find(row.reason), std::string::npos) << run.out;
    EXPECT_EQ(Flash(), before);
    // Even a refusal writes its history line, with the same code.
    EXPECT_EQ(LastHistory()["error"], row.code);
}

// Changes a file's bytes without signing again.
void Replace(const std::string& path, const std::function<void(std::string&)>& change)
{
    std::string text = Slurp(path);
    change(text);
    Put(path, text);
}

const RefusalRow kRefusalRows[] = {
    {"OlderSerial", [](const Catalogues& t, const LoopbackServer&) { t.Make("pub", 1, {"firmware-1.2.bin"}); },
     "catalogue-rollback", "is older than serial 2"},
    {"SameSerialOtherBytes",
     [](const Catalogues& t, const LoopbackServer&) {
         // Serial 2 again but with another image list, so the bytes differ from the catalogue
         // already accepted.
         t.Make("pub", 2, {"firmware-1.2.bin", "firmware-1.1.efi"});
     },
     "catalogue-rollback", "with other contents"},
    {"Expired",
     [](const Catalogues& t, const LoopbackServer&) {
         t.Edit("pub", [](nlohmann::json& d) {
             // Serial 3 passes the replay check, so only the expiry is refused.
             d["serial"] = 3;
             d["expires"] = "2020-01-01T00:00:00Z";
         });
     },
     "catalogue-expired", "the publisher must sign a new one"},
    {"WrongName",
     [](const Catalogues& t, const LoopbackServer&) { t.Edit("pub", [](nlohmann::json& d) { d["name"] = "other"; }); },
     "catalogue-mismatch", "is the catalogue 'other', not 'lab'"},
    {"UntrustedKey",
     [](const Catalogues& t, const LoopbackServer&) { t.Make("pub", 3, {"firmware-1.2.bin"}, "stranger.key"); },
     "key-untrusted", "matches no trusted key"},
    {"NotSigned",
     [](const Catalogues& t, const LoopbackServer&) {
         // The catalogue stays, but its signature file is gone.
         std::filesystem::remove(t.Publish("pub") + "/catalogue.json.minisig");
     },
     "catalogue-mismatch", "the catalogue is not signed"},
    {"ChangedAfterSigning",
     [](const Catalogues& t, const LoopbackServer&) {
         // A space after "lab" keeps the JSON and its name as they were but changes the signed
         // bytes.
         Replace(t.Publish("pub") + "/catalogue.json",
                 [](std::string& s) { s.replace(s.find("\"lab\""), 5, "\"lab\" "); });
     },
     "catalogue-mismatch", "signature"},
    {"ImageBytesDiffer",
     [](const Catalogues& t, const LoopbackServer&) {
         // One bit of byte 100 flips, so the size holds and only the digest differs.
         Replace(t.ImageOf("pub", "1.2"), [](std::string& s) { s[100] ^= 0x01; });
     },
     "image-mismatch", "the catalogue says"},
    {"ImageSizeDiffers",
     [](const Catalogues& t, const LoopbackServer&) {
         // One byte more, so the size no longer matches the catalogue's.
         Replace(t.ImageOf("pub", "1.2"), [](std::string& s) { s.push_back('\0'); });
     },
     "image-mismatch", "bytes, the catalogue says"},
    {"OversizedImageDownload",
     [](const Catalogues& t, const LoopbackServer& server) {
         // 4096 extra bytes served over HTTP, so the download runs past the catalogue's size.
         Replace(t.ImageOf("pub", "1.2"), [](std::string& s) { s += std::string(4096, 'x'); });
         t.Policy(server.Url() + "pub");
     },
     "image-mismatch", "larger than the catalogue's"},
    {"TruncatedDownload",
     [](const Catalogues& t, const LoopbackServer& server) { t.Policy(server.Url("truncate") + "pub"); },
     "catalogue-unreachable", "transfer closed"},
    {"OversizedCatalogue",
     [](const Catalogues& t, const LoopbackServer& server) {
         // A mebibyte of padding pushes catalogue.json past the 1048576-byte limit named in the
         // reason.
         t.Edit("pub", [](nlohmann::json& d) { d["padding"] = std::string(1024 * 1024, ' '); });
         t.Policy(server.Url() + "pub");
     },
     "catalogue-unreachable", "is larger than 1048576 bytes"},
    {"StallingServer",
     [](const Catalogues& t, const LoopbackServer& server) { t.Policy(server.Url("stall") + "pub"); },
     "catalogue-unreachable",
     "127.0.0.1",
     {{"VELFLASH_CATALOGUE_TIMEOUT", "1"}}},
    {"RedirectToAnotherHost",
     [](const Catalogues& t, const LoopbackServer& server) { t.Policy(server.Url("redirect") + "pub"); },
     "catalogue-unreachable", "redirects to another host"},
    {"DamagedStateFile",
     [](const Catalogues& t, const LoopbackServer&) {
         // Every state file of catalogue 'lab' is cut to broken JSON; the refusal's reason speaks
         // of removing that file.
         for (const auto& entry : std::filesystem::directory_iterator(t.StateFolder()))
             if (entry.path().filename().string().rfind("catalogue-lab-", 0) == 0)
                 Put(entry.path(), "{\"serial\": ");
     },
     "catalogue-rollback", "removes that file"},
};

// Each row's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Rows, CatalogueRefusals, ::testing::ValuesIn(kRefusalRows),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) { return info.param.name; });

} // namespace
