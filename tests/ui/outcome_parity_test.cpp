// The same update through the dialogs and through velflash-cli, with the same fault or answer,
// leaves the same history line: the desktop program records how the update ended, not how its
// progress dialog was closed.
#include "device/flash_layout.h"
#include "i18n/i18n.h"
#include "image/image_builder.h"
#include "res/resource.h"
#include "tests/cli/cli_harness.h"
#include "tests/support/sim_bench.h"
#include "tests/ui/ui_harness.h"
#include "ui/update_dlg.h"

#include <QLineEdit>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using Json = nlohmann::json;

struct CallPick {
    const char* status;  // the status line the request comes after
    const char* request; // its kind, as the call log names it ("request=0x10")
    int nth;
};

struct ParityCase {
    const char* name;
    ImageSpec image;
    // The adapter's calls counted from 1 as the simulator counts them; 0: none.
    std::uint64_t refuseCall;
    std::uint64_t powerCutCall;
    std::optional<bool> answer; // the older question's answer, when it is asked
    const char* outcome;
    // The final message both programs end with (the terminal's last line); null: not compared.
    const char* finalMessage = nullptr;
    // A request refused by where it stands in a healthy run instead of refuseCall: the nth
    // request of its kind after a status line.
    std::optional<CallPick> refuseAt = std::nullopt;
    // How long each sector erase takes; past the update's wait, the erase fails.
    std::uint32_t eraseMs = 0;
};

// The adapter call CallPick names in a healthy velflash-cli update of image over a factory-fresh
// flash, counted from 1 as the simulator counts the adapter's calls; 0 when there is none.
std::uint64_t CallOf(const CallPick& pick, const std::string& image, const TempDir& dir)
{
    const std::string log = dir.File("healthy.log");
    const Outcome healthy =
        RunCli({"--log", log, "update", image, "--yes"}, {{"XDG_STATE_HOME", dir.File("healthy-state")},
                                                          {"VELFLASH_SIM_FLASH", dir.File("healthy.flash")},
                                                          {"VELFLASH_SIM_ERASE_MS", "0"}});
    EXPECT_EQ(healthy.exitCode, 0) << healthy.err;
    std::uint64_t call = 0;
    bool after = false;
    int seen = 0;
    for (const std::string& line : FileLines(log)) {
        if (line.find(std::string("status: ") + pick.status) != std::string::npos)
            after = true;
        const bool request = line.find(" VelAdapterGetUsbRequest ") != std::string::npos;
        if (!request && line.find(" SysDriverHwRegisterSet ") == std::string::npos)
            continue;
        ++call;
        if (after && request && line.find(pick.request) != std::string::npos && ++seen == pick.nth)
            return call;
    }
    return 0;
}

const ImageSpec kNewer{.version = "1.1", .bodyLength = 900, .seed = 11};
const ImageSpec kOlder{.version = "0.9", .bodyLength = 600, .seed = 9};

// The one line of the history in folder.
Json OnlyHistoryLine(const std::string& stateHome)
{
    std::ifstream file(stateHome + "/velflash/history.jsonl");
    std::string line;
    std::vector<Json> lines;
    while (std::getline(file, line))
        lines.push_back(Json::parse(line, nullptr, false));
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Json() : lines.front();
}

// What both programs must agree on: everything but the program, the time and the record's name.
Json Comparable(Json line)
{
    for (const char* key : {"time", "host", "program", "durationMs", "callRecord", "driver"})
        line.erase(key);
    return line;
}

// A variable of this process set for one update, put back after.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

QWidget* Progress()
{
    return TopDialog(Translate("Flash Update"));
}

bool StatusOnRed()
{
    auto* status = Progress() ? static_cast<QLineEdit*>(Control(Progress(), IDC_STATUS)) : nullptr;
    return status && status->palette().color(QPalette::Base) == QColor(255, 0, 0);
}

// The update through the main dialog, on an in-process adapter with the case's fault.
Json DesktopHistoryLine(const ParityCase& c, const std::string& image, const std::string& stateHome,
                        std::vector<std::uint8_t>& factoryFlash, std::string& finalMessage)
{
    const ScopedVariable state("XDG_STATE_HOME", stateHome);
    sim::SimConfig config;
    config.refuseCall = c.refuseCall;
    config.powerCutCall = c.powerCutCall;
    config.eraseMicros = c.eraseMs * 1000;
    SimBench bench(config, SimBench::Start::Factory);
    factoryFlash = bench.Flash();
    CUpdateDlg dlg;
    OpenError openError;
    EXPECT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    UiScript script;
    script.When(
        "main dialog", [] { return TopDialog(Translate("USB Flash")) != nullptr; },
        [&dlg, image] {
            auto* field = Control(dlg, IDC_IMAGE_FILE);
            TypeText(field, QString::fromStdString(image));
            Click(Control(dlg, IDC_UPDATE_FLASH));
        });
    if (c.answer)
        script.When(
            "question", [] { return TopMessageBox() && (TopMessageBox()->standardButtons() & QMessageBox::Yes); },
            [yes = *c.answer] { Answer(TopMessageBox(), yes ? QMessageBox::Yes : QMessageBox::No); });
    // Closed as a user closes it once the update ended: OK after a success, Cancel otherwise.
    script.When(
        "update ended",
        [&dlg] {
            return Progress() && dlg.Update().WorkerEnded()
                   && (Control(Progress(), IDOK)->isEnabled() || StatusOnRed());
        },
        [] {
            const bool ok = Control(Progress(), IDOK)->isEnabled();
            Click(Control(Progress(), ok ? IDOK : IDCANCEL));
        });
    script.When(
        "final message", [] { return TopMessageBox() && !Progress(); },
        [&finalMessage] {
            finalMessage = TopMessageBox()->text().toStdString();
            Answer(TopMessageBox(), QMessageBox::Ok);
        });
    script.When(
        "main dialog to close", [] { return TopDialog(Translate("USB Flash")) != nullptr && !TopMessageBox(); },
        [&dlg] { Click(Control(dlg, IDC_CLOSE)); });
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    return OnlyHistoryLine(stateHome);
}

// The same update by velflash-cli on the simulated adapters' library, from the same flash.
Json CliHistoryLine(const ParityCase& c, const std::string& image, const std::string& stateHome,
                    const std::string& flashFile, std::string& finalLine)
{
    Environment env{{"XDG_STATE_HOME", stateHome},
                    {"VELFLASH_SIM_FLASH", flashFile},
                    {"VELFLASH_SIM_ERASE_MS", std::to_string(c.eraseMs)}};
    if (c.refuseCall)
        env["VELFLASH_SIM_REFUSE"] = std::to_string(c.refuseCall);
    if (c.powerCutCall)
        env["VELFLASH_SIM_POWERCUT"] = std::to_string(c.powerCutCall);
    std::vector<std::string> args{"update", image};
    args.push_back(c.answer.value_or(true) ? "--yes" : "--no");
    if (c.answer.value_or(false))
        args.push_back("--allow-older");
    if (const char* language = std::getenv("LANGUAGE"))
        env["LANGUAGE"] = language;
    const Outcome run = RunCli(args, env);
    EXPECT_FALSE(run.timedOut);
    const std::vector<std::string> err = Lines(run.err);
    finalLine = err.empty() ? std::string() : err.back();
    return OnlyHistoryLine(stateHome);
}

void PrintTo(const ParityCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutcomeParity : public testing::TestWithParam<ParityCase> {};

TEST_P(OutcomeParity, BothProgramsRecordTheSameLine)
{
    ParityCase c = GetParam();
    TempDir dir;
    const std::string image = dir.Write("image.bin", BuildImageFile(c.image));
    if (c.refuseAt) {
        c.refuseCall = CallOf(*c.refuseAt, image, dir);
        ASSERT_NE(c.refuseCall, 0u);
    }
    std::vector<std::uint8_t> factory;
    std::string desktopFinal, cliFinal;
    const Json desktop = DesktopHistoryLine(c, image, dir.File("desktop-state"), factory, desktopFinal);
    ASSERT_FALSE(factory.empty());
    const std::string flash = dir.Write("cli.flash", factory);
    const Json cli = CliHistoryLine(c, image, dir.File("cli-state"), flash, cliFinal);
    EXPECT_EQ(desktop["outcome"], c.outcome) << desktop.dump();
    EXPECT_EQ(Comparable(desktop), Comparable(cli)) << "desktop: " << desktop.dump() << "\ncli:     " << cli.dump();
    if (c.finalMessage) {
        EXPECT_EQ(desktopFinal, c.finalMessage);
        EXPECT_EQ(cliFinal, c.finalMessage);
    }
}

// An update that fails before its commit changed only the slot the new image was to take: both
// programs say that the adapter still runs the factory image.
constexpr const char* kStopped = "Update stopped before the new image was committed: adapter 0 still runs 1.0.";
const CallPick kWriteRequest{"Writing new image into flash", "request=0x10", 20};
const CallPick kReadBackRequest{"Verifying new image from flash", "request=0x05", 5};
// Longer than the update waits for one sector.
constexpr std::uint32_t kSlowEraseMs = 800;

INSTANTIATE_TEST_SUITE_P(
    Table, OutcomeParity,
    testing::Values(ParityCase{"Updated", kNewer, 0, 0, std::nullopt, "updated"},
                    ParityCase{"OlderAnsweredYes", kOlder, 0, 0, true, "updated"},
                    ParityCase{"OlderAnsweredNo", kOlder, 0, 0, false, "declined"},
                    ParityCase{"ChipIdRefused", kNewer, 2, 0, std::nullopt, "failed"},
                    ParityCase{"TargetEraseTimedOut", kNewer, 0, 0, std::nullopt, "failed", kStopped, std::nullopt,
                               kSlowEraseMs},
                    ParityCase{"WriteRefused", kNewer, 0, 0, std::nullopt, "failed", kStopped, kWriteRequest},
                    ParityCase{"ReadBackRefused", kNewer, 0, 0, std::nullopt, "failed", kStopped, kReadBackRequest},
                    ParityCase{"PowerCutInTheWrite", kNewer, 0, 700, std::nullopt, "failed", kStopped}),
    [](const testing::TestParamInfo<ParityCase>& info) { return std::string(info.param.name); });

// A file the install policy refuses: both programs record the same refusal, with the check's code.
TEST(RefusalParity, BothProgramsRecordTheSameRefusal)
{
    TempDir dir;
    const std::string image = dir.Write("image.bin", BuildImageFile(kNewer));
    const std::string policy = "require-signature = true\n";
    std::filesystem::create_directories(dir.File("conf"));
    dir.Write("conf/velflash.conf", std::vector<std::uint8_t>(policy.begin(), policy.end()));
    const ScopedVariable config("VELFLASH_CONFIG_DIR", dir.File("conf"));
    Json desktop;
    {
        const ScopedVariable state("XDG_STATE_HOME", dir.File("desktop-state"));
        SimBench bench({}, SimBench::Start::Factory);
        CUpdateDlg dlg;
        OpenError openError;
        ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
        UiScript script;
        script.When(
            "main dialog", [] { return TopDialog(Translate("USB Flash")) != nullptr; },
            [&dlg, image] {
                TypeText(Control(dlg, IDC_IMAGE_FILE), QString::fromStdString(image));
                Click(Control(dlg, IDC_UPDATE_FLASH));
            });
        script.When(
            "refusal", [] { return TopMessageBox() != nullptr; }, [] { Answer(TopMessageBox(), QMessageBox::Ok); });
        script.When(
            "main dialog to close", [] { return TopDialog(Translate("USB Flash")) != nullptr && !TopMessageBox(); },
            [&dlg] { Click(Control(dlg, IDC_CLOSE)); });
        dlg.DoModal();
        EXPECT_TRUE(script.Finished()) << script.Waiting();
        desktop = OnlyHistoryLine(dir.File("desktop-state"));
    }
    const Outcome run = RunCli({"update", image, "--yes"}, {{"XDG_STATE_HOME", dir.File("cli-state")},
                                                            {"VELFLASH_SIM_FLASH", dir.File("cli.flash")},
                                                            {"VELFLASH_CONFIG_DIR", dir.File("conf")}});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const Json cli = OnlyHistoryLine(dir.File("cli-state"));
    EXPECT_EQ(desktop["outcome"], "refused") << desktop.dump();
    EXPECT_EQ(desktop["error"], "signature-missing") << desktop.dump();
    EXPECT_EQ(Comparable(desktop), Comparable(cli)) << "desktop: " << desktop.dump() << "\ncli:     " << cli.dump();
}

// The build's catalogues, for the dialogs of this process; velflash-cli finds its own.
const bool kBuildCatalogues = [] {
    setenv("VELFLASH_LOCALEDIR", VELFLASH_BUILD_LOCALEDIR, 1);
    return true;
}();

// The same in each language the programs ship: a row runs in a process started in its language.
struct LanguageCase {
    const char* name;
    const char* language; // LANGUAGE, null for the C locale
    const char* stopped;
};

void PrintTo(const LanguageCase& c, std::ostream* os)
{
    *os << c.name;
}

class FinalMessageInLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(FinalMessageInLanguage, AStopBeforeTheCommitIsSaidAlikeByBothPrograms)
{
    const LanguageCase& row = GetParam();
    ASSERT_TRUE(kBuildCatalogues);
    const char* language = std::getenv("LANGUAGE");
    if (row.language ? !language || std::strcmp(language, row.language) != 0 : language && *language)
        GTEST_SKIP() << "runs in a program started with LANGUAGE=" << (row.language ? row.language : "");
    ParityCase c{"WriteRefused", kNewer, 0, 0, std::nullopt, "failed", row.stopped, kWriteRequest};
    TempDir dir;
    const std::string image = dir.Write("image.bin", BuildImageFile(c.image));
    c.refuseCall = CallOf(*c.refuseAt, image, dir);
    ASSERT_NE(c.refuseCall, 0u);
    std::vector<std::uint8_t> factory;
    std::string desktopFinal, cliFinal;
    DesktopHistoryLine(c, image, dir.File("desktop-state"), factory, desktopFinal);
    CliHistoryLine(c, image, dir.File("cli-state"), dir.Write("cli.flash", factory), cliFinal);
    EXPECT_EQ(desktopFinal, row.stopped);
    EXPECT_EQ(cliFinal, row.stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Language, FinalMessageInLanguage,
    testing::Values(LanguageCase{"C", nullptr, kStopped},
                    LanguageCase{"de", "de",
                                 "Aktualisierung vor dem Festschreiben des neuen Abbilds beendet: Adapter 0 läuft "
                                 "weiter mit 1.0."}),
    [](const testing::TestParamInfo<LanguageCase>& info) { return std::string(info.param.name); });

} // namespace
