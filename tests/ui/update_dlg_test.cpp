// The update dialog without an update running: its start, the enable rule of "Update Flash",
// browsing, loading errors, the About entry, and every way the program ends.
#include "app/desktop_command_line.h"
#include "app/flash_app.h"
#include "device/adapter.h"
#include "device/driver_api.h"
#include "image/efi_file.h"
#include "image/image_builder.h"
#include "res/resource.h"
#include "tests/support/packed_container.h"
#include "tests/support/sim_bench.h"
#include "tests/ui/driver_probe.h"
#include "tests/ui/ui_harness.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

// The English explanation, used by the C row of the language table and compared exactly with the
// explanation label, so it must match the program's text character for character.
constexpr const char* kExplanation =
    "This utility updates the firmware in the D7E7 Broadband Receiver USB Adapter.  When updating to new firmware, "
    "the previous firmware version will remain unaffected until after the upgrade is confirmed to have completed "
    "correctly. After updating the firmware, the USB Device must be powered off/on before resuming normal operation.";

// Reads the image-path field by its template id; the cast assumes IDC_IMAGE_FILE is a QLineEdit,
// as every test here does.
QString FieldText(CDialog& dlg)
{
    return static_cast<QLineEdit*>(Control(dlg, IDC_IMAGE_FILE))->text();
}
// The enable state of "Update Flash", which the tests check after typing, browsing, dropping and
// every loading error.
bool UpdateEnabled(CDialog& dlg)
{
    return Control(dlg, IDC_UPDATE_FLASH)->isEnabled();
}
// Compares the dialog window's focus widget with the path field. QWidget::focusWidget names the
// child that last took focus in that window, even when the window is not active.
bool FieldHasFocus(CDialog& dlg)
{
    return dlg.GetSafeHwnd()->focusWidget() == Control(dlg, IDC_IMAGE_FILE);
}
// True once the top modal window has the English caption; the language rows use Shown with their
// own caption instead.
bool MainShown()
{
    return TopDialog("USB Flash") != nullptr;
}

// Each test gets a fresh simulated bench, a driver probe and a temporary folder. TearDown fails a
// test that left any top-level window visible, even when its own expectations passed.
class UpdateDialog : public testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(NoWindowOpen()); }
    SimBench bench{SimBench::Start::Factory};
    // Counts closes of the driver connection; the start test and ProgramEnd expect exactly one.
    DriverProbe probe;
    // Holds image files, policy folders and oddly named files. Write creates a file; File only
    // forms a path, so a File path can stand for a missing file.
    TempDir dir;
};

// Before main, which takes the language: the build's catalogues, where an installed program has
// its own.
const bool kBuildCatalogues = [] {
    // The last argument 1 overwrites any inherited value, so the build's catalogues are used even
    // when the environment names others; this runs during static initialisation, before main calls
    // InitTranslations.
    setenv("VELFLASH_LOCALEDIR", VELFLASH_BUILD_LOCALEDIR, 1);
    // SetUp asserts this value, so every language test depends on this initialiser.
    return true;
}();

// The main dialog and its loading errors in each language the program ships. A row runs in a
// program started in its language, as a user starts it: tests/ui/CMakeLists.txt starts each row's
// process with the row's LANGUAGE, and the rest of this file in the C locale.
struct DialogLanguage {
    // Used for the test's name suffix and by PrintTo.
    const char* name;
    const char* language; // LANGUAGE, unset for the C locale
    // The window title that Shown waits for, e.g. "USB-Flash" for the de row.
    const char* caption;
    // Also expected as the accessible name of the path field, colon included.
    const char* imageLabel;
    const char* heading;
    const char* explanation;
    const char* updateButton;
    const char* closeButton;
    const char* browseName; // the accessible name of "..."
    // The loading errors, around the file's path.
    std::pair<const char*, const char*> decodeFailed;
    // Both rows end in a line feed, which stays after the path.
    std::pair<const char*, const char*> openFailed;
    // The refusal of an unsigned file under a policy that requires a signature: the file, then why.
    const char* signatureMissing;
};

// Every string here is compared exactly with what the dialog shows. A row whose LANGUAGE does not
// match the running process is skipped, so a new row runs only in a process started with its
// language.
const DialogLanguage kDialogLanguages[] = {
    {"C",
     nullptr,
     "USB Flash",
     "Image File Name:",
     "USB Broadband Receiver Flash Update Utility",
     kExplanation,
     "Update Flash",
     "Close",
     "Browse for an image file",
     {"Failed to decode encrpyted flash image ", ""},
     {"Failed to open file ", "\n"},
     "%1 has no signature, and a signature is required (%2): the adapter was not opened"},
    {"de",
     "de",
     "USB-Flash",
     "Abbilddatei:",
     "Flash-Update für USB-Breitbandempfänger",
     "Dieses Programm aktualisiert die Firmware des USB-Adapters „D7E7 Broadband Receiver“. Die bisherige Firmware "
     "bleibt unverändert, bis feststeht, dass die neue vollständig und fehlerfrei geschrieben wurde. Danach muss das "
     "USB-Gerät aus- und wieder eingeschaltet werden, bevor es normal weiterarbeitet.",
     "Flash aktualisieren",
     "Schließen",
     "Nach einer Abbilddatei suchen",
     {"Das verschlüsselte Flash-Abbild ", " konnte nicht entschlüsselt werden"},
     {"Die Datei ", " konnte nicht geöffnet werden\n"},
     "%1 ist nicht signiert, eine Signatur ist aber verlangt (%2): der Adapter wurde nicht geöffnet"},
};

// Found by argument-dependent lookup, so gtest names the row in failure messages instead of
// dumping the struct's bytes.
void PrintTo(const DialogLanguage& row, std::ostream* out)
{
    *out << row.name;
}

QString AccessibleName(QWidget* widget)
{
    // The name an accessibility client reads. For the "..." button it differs from the visible
    // text and is translated.
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
}

class DialogInLanguage : public UpdateDialog, public testing::WithParamInterface<DialogLanguage> {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before its body runs.
        ASSERT_TRUE(kBuildCatalogues);
        const char* language = std::getenv("LANGUAGE");
        // A row with a language runs only when LANGUAGE equals it exactly; the C row runs only
        // when LANGUAGE is unset or empty. For example, LANGUAGE=de runs the de row and skips the
        // C row.
        const bool started =
            GetParam().language ? language && std::strcmp(language, GetParam().language) == 0 : !language || !*language;
        // GTEST_SKIP in SetUp skips the body, so in any one process all rows but one are reported
        // as skipped.
        if (!started)
            GTEST_SKIP() << "runs in a program started with LANGUAGE="
                         << (GetParam().language ? GetParam().language : "") << ", as ctest starts it";
    }
    // TopDialog accepts the caption alone or followed by a space and more, so this also holds when
    // the title adds text.
    bool Shown() const { return TopDialog(GetParam().caption) != nullptr; }
    static QString Text(const char* text) { return QString::fromUtf8(text); }
    // Concatenates the raw bytes first, then decodes them as UTF-8. For example, de openFailed
    // with the path /t/m gives "Die Datei /t/m konnte nicht geöffnet werden\n".
    static QString Around(const std::pair<const char*, const char*>& text, const std::string& path)
    {
        return QString::fromStdString(text.first + path + text.second);
    }
};

TEST_P(DialogInLanguage, StartsWithItsTextsAnEmptyFocusedFieldAndUpdateDisabled)
{
    const DialogLanguage& row = GetParam();
    // The dialog is built and its device opened before DoModal; every script step runs later,
    // inside DoModal's modal loop.
    CUpdateDlg dlg;
    OpenError openError;
    // The bench must offer an adapter; on failure the open error's detail is printed.
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    // Built before DoModal so that its timer polls once the modal loop turns.
    UiScript script;
    script.When(
        "main dialog", [this] { return Shown(); },
        [&] {
            // Reads labels and buttons by template id; the casts assume those control types.
            const auto text = [&](int id) { return static_cast<QLabel*>(Control(dlg, id))->text(); };
            const auto button = [&](int id) { return static_cast<QPushButton*>(Control(dlg, id))->text(); };
            EXPECT_EQ(text(IDC_IMAGE_LABEL), Text(row.imageLabel));
            EXPECT_EQ(text(IDC_TITLE), Text(row.heading));
            EXPECT_EQ(text(IDC_EXPLANATION), Text(row.explanation));
            EXPECT_EQ(button(IDC_UPDATE_FLASH), Text(row.updateButton));
            EXPECT_EQ(button(IDC_CLOSE), Text(row.closeButton));
            // The visible text is "..." in every language; only the accessible name is translated.
            EXPECT_EQ(button(IDC_BROWSE), QStringLiteral("..."));
            EXPECT_EQ(AccessibleName(Control(dlg, IDC_BROWSE)), Text(row.browseName));
            EXPECT_EQ(AccessibleName(Control(dlg, IDC_IMAGE_FILE)), Text(row.imageLabel));
            EXPECT_EQ(FieldText(dlg), QString());
            EXPECT_TRUE(FieldHasFocus(dlg));
            EXPECT_FALSE(UpdateEnabled(dlg));
            // The main window must carry an icon.
            EXPECT_FALSE(dlg.GetSafeHwnd()->windowIcon().isNull());
            // Close ends the modal loop with IDOK, which the next check expects.
            Click(Control(dlg, IDC_CLOSE));
        });
    // If the script stalls, the harness closes the windows, so DoModal still returns and the
    // failure shows in Finished.
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // One close of the driver connection, and the global handle reset to -1 once the dialog is
    // gone.
    EXPECT_EQ(probe.CloseCount(), 1);
    EXPECT_EQ(AdapterHandle, -1);
}

// A file that is not a valid container is reported, the field emptied, the button disabled and
// the focus put back in the field; a missing file the same.
TEST_P(DialogInLanguage, LoadingErrorEmptiesTheFieldEveryTime)
{
    // Builds a valid image and packs it; flipping bits in one byte of the packed container makes
    // it fail to decode, as the decodeFailed text expects.
    const auto plain = BuildImageFile({.version = "1.1", .bodyLength = 600});
    auto container = Packed(plain.data(), static_cast<std::uint32_t>(plain.size()));
    container[container.size() - 9] ^= 0xA5;
    const std::string damaged = dir.Write("damaged.efi", container);
    // Only forms the path, so opening this file fails with the open error.
    const std::string missing = dir.File("missing.bin");
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    // Collects each box's text in order; the checks run after DoModal, against the row's texts.
    std::vector<QString> shown;
    UiScript script;
    // Adds three steps per path, so damaged runs fully before missing. The path is captured by
    // value because the steps run later, inside DoModal, after the loop has ended.
    for (const std::string& path : {damaged, missing}) {
        script
            .When(
                "main dialog", [this] { return Shown(); },
                [&, path] {
                    // Typing the path also enables the button, so the click below reaches the
                    // loading code.
                    TypeText(Control(dlg, IDC_IMAGE_FILE), QString::fromStdString(path));
                    Click(Control(dlg, IDC_UPDATE_FLASH));
                })
            .When(
                "loading error", [] { return TopMessageBox() != nullptr; },
                [&] {
                    // The box is looked up again in the next line rather than holding a pointer
                    // across calls.
                    shown.push_back(TopMessageBox()->text());
                    Answer(TopMessageBox(), QMessageBox::Ok);
                })
            .When(
                "field emptied", [this] { return Shown(); },
                [&] {
                    EXPECT_EQ(FieldText(dlg), QString());
                    EXPECT_FALSE(UpdateEnabled(dlg));
                    EXPECT_TRUE(FieldHasFocus(dlg));
                });
    }
    // The last step closes the dialog once both errors have been answered.
    script.When(
        "done", [this] { return Shown(); }, [&] { Click(Control(dlg, IDC_CLOSE)); });
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // An ASSERT, so that the two indexings below stay in range.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], Around(GetParam().decodeFailed, damaged));
    EXPECT_EQ(shown[1], Around(GetParam().openFailed, missing));
}

// Under a policy that requires a signature, an unsigned image is refused on the error line, in the
// user's language, before anything reaches the adapter.
TEST_P(DialogInLanguage, APolicyRefusalIsTheErrorLineAndWritesNothing)
{
    // A fresh config folder holds only the policy file written below.
    const std::string config = dir.File("config");
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    dir.Write("config/velflash.conf", {'r', 'e', 'q', 'u', 'i', 'r', 'e', '-', 's', 'i', 'g', 'n', 'a',
                                       't', 'u', 'r', 'e', ' ', '=', ' ', 't', 'r', 'u', 'e', '\n'});
    // Set before the dialog is built, so the program reads this policy; it is unset after DoModal
    // so later tests in the process run without it.
    setenv("VELFLASH_CONFIG_DIR", config.c_str(), 1);
    // No signature file is written beside the image, so the expected reason is the failed open of
    // image + ".minisig".
    const std::string image = dir.Write("unsigned.bin", BuildImageFile({.version = "1.1", .bodyLength = 600}));
    // A snapshot of the simulated flash, compared with the one taken inside the last step to show
    // that nothing was written.
    const std::vector<std::uint8_t> before = bench.Flash();
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    QString shown;
    std::vector<std::uint8_t> after;
    UiScript script;
    script
        .When(
            "main dialog", [this] { return Shown(); },
            [&] {
                TypeText(Control(dlg, IDC_IMAGE_FILE), QString::fromStdString(image));
                Click(Control(dlg, IDC_UPDATE_FLASH));
            })
        .When(
            "refusal", [] { return TopMessageBox() != nullptr; },
            [&] {
                shown = TopMessageBox()->text();
                Answer(TopMessageBox(), QMessageBox::Ok);
            })
        .When(
            "done", [this] { return Shown(); },
            [&] {
                // Read while the dialog still holds the adapter: closing it takes the adapter away.
                after = bench.Flash();
                // Closing the dialog ends DoModal and releases the adapter.
                Click(Control(dlg, IDC_CLOSE));
            });
    dlg.DoModal();
    unsetenv("VELFLASH_CONFIG_DIR");
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // Compared as std::string so that a mismatch prints readably. %1 is the image path and %2 the
    // reason, built here with strerror(ENOENT) as the program builds it.
    EXPECT_EQ(shown.toStdString(),
              Text(GetParam().signatureMissing)
                  .arg(QString::fromStdString(image),
                       QString::fromStdString("open " + image + ".minisig: " + std::strerror(ENOENT)))
                  .toStdString());
    EXPECT_EQ(after, before);
}

// Test names end in the row's name, e.g.
// Language/DialogInLanguage.StartsWithItsTextsAnEmptyFocusedFieldAndUpdateDisabled/de.
INSTANTIATE_TEST_SUITE_P(Language, DialogInLanguage, testing::ValuesIn(kDialogLanguages),
                         [](const testing::TestParamInfo<DialogLanguage>& info) {
                             return std::string(info.param.name);
                         });

// The window's title says when the adapter is simulated, which the simulated library's extra
// entry point tells; without that entry point (a maker's library) the title stays as it is.
TEST_F(UpdateDialog, TheTitleSaysWhenTheAdapterIsSimulated)
{
    // The installed table is kept so that it can be restored; the copy differs only in having the
    // simulator's entry point.
    const DriverApi* installed = GetDriverApi();
    DriverApi simulator = *installed;
    simulator.VelflashSimulatorInfo = [] { return "simulated adapters"; };
    // The same dialog test runs first with the installed table, then with the copy.
    for (const bool simulated : {false, true}) {
        SCOPED_TRACE(simulated);
        // Swaps the table the dialog uses; it must happen before OpenDevice.
        SetDriverApi(simulated ? &simulator : installed);
        CUpdateDlg dlg;
        OpenError openError;
        ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
        // The simulated title adds its note after a space.
        const char* title = simulated ? "USB Flash (simulated adapter)" : "USB Flash";
        UiScript script;
        // TopDialog("USB Flash") would also match "USB Flash (simulated adapter)", so the exact
        // windowTitle comparison tells the two cases apart.
        script.When(
            "main dialog", [&] { return TopDialog(title) && TopDialog(title)->windowTitle() == title; },
            [&] { Click(Control(dlg, IDC_CLOSE)); });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_TRUE(script.Finished()) << script.Waiting();
    }
    // Restores the installed table so that later tests use it.
    SetDriverApi(installed);
}

// Typing enables the button, also when the text is deleted again; pressing it with an empty
// path reports the loading failure and disables it.
TEST_F(UpdateDialog, TypingEnablesAndAnEmptyPathFailsToLoad)
{
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    QString shown;
    QMessageBox::Icon icon{};
    UiScript script;
    script
        .When("main dialog", MainShown,
              [&] {
                  // Typing one character enables the button.
                  TypeText(Control(dlg, IDC_IMAGE_FILE), QStringLiteral("x"));
                  EXPECT_TRUE(UpdateEnabled(dlg));
                  // After the backspace the field is empty, yet the button stays enabled: the rule
                  // follows typing, not whether the field holds text.
                  PressKey(Control(dlg, IDC_IMAGE_FILE), Qt::Key_Backspace);
                  EXPECT_EQ(FieldText(dlg), QString());
                  EXPECT_TRUE(UpdateEnabled(dlg));
                  // Clicking with an empty path opens nothing, which produces the loading error.
                  Click(Control(dlg, IDC_UPDATE_FLASH));
              })
        .When(
            "loading error", [] { return TopMessageBox() != nullptr; },
            [&] {
                shown = TopMessageBox()->text();
                icon = TopMessageBox()->icon();
                Answer(TopMessageBox(), QMessageBox::Ok);
            })
        .When("back in the main dialog", MainShown, [&] {
            EXPECT_EQ(FieldText(dlg), QString());
            EXPECT_FALSE(UpdateEnabled(dlg));
            EXPECT_TRUE(FieldHasFocus(dlg));
            Click(Control(dlg, IDC_CLOSE));
        });
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // The empty path between "Failed to open file " and the line feed that ends the system's text.
    EXPECT_EQ(shown, QStringLiteral("Failed to open file \n"));
    // Loading errors use the critical icon.
    EXPECT_EQ(icon, QMessageBox::Critical);
}

// Control characters in a file's name are shown as escapes, a line feed included, and a backslash
// as it is; the line feed that ends the system's own text stays.
TEST_F(UpdateDialog, ALoadingErrorEscapesTheFileName)
{
    // The name holds a line feed, an escape, a bell and a backslash; File only forms the path, so
    // opening it fails.
    const std::string name = dir.File("a\nb\x1b]0;t\x07\\x.bin");
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    // Puts the name in the field at start, so the first step only has to click.
    dlg.SetStartFile(name);
    QString shown;
    UiScript script;
    script.When("main dialog", MainShown, [&] { Click(Control(dlg, IDC_UPDATE_FLASH)); })
        .When(
            "loading error", [] { return TopMessageBox() != nullptr; },
            [&] {
                shown = TopMessageBox()->text();
                Answer(TopMessageBox(), QMessageBox::Ok);
            })
        .When("back in the main dialog", MainShown, [&] { Click(Control(dlg, IDC_CLOSE)); });
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // The line feed shows as \x0a, the escape as \x1b and the bell as \x07, while the backslash
    // stays single; dir.File("") gives the folder prefix.
    EXPECT_EQ(shown, QString::fromStdString("Failed to open file " + dir.File("") + "a\\x0ab\\x1b]0;t\\x07\\x.bin\n"));
}

// Browsing puts the chosen path in the field and enables the button; a cancelled browse puts
// back the last path the dialog holds, replacing what was typed.
TEST_F(UpdateDialog, BrowseAcceptedAndCancelled)
{
    // One byte is enough, since this test never starts an update.
    const std::string file = dir.Write("new.efi", {1});
    const QString before = QDir::currentPath();
    // The file dialog opens in the current folder, where the relative name "new.efi" resolves; the
    // old folder is restored after DoModal.
    QDir::setCurrent(QString::fromStdString(dir.Path()));
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    // Null unless the top modal widget is a QFileDialog, so it serves both as a condition and as
    // an accessor.
    auto fileDialog = [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); };
    UiScript script;
    script
        .When("main dialog", MainShown,
              [&] {
                  // The typed text is replaced on cancel: with no path held yet, the field is
                  // emptied and the button disabled.
                  TypeText(Control(dlg, IDC_IMAGE_FILE), QStringLiteral("typed"));
                  Click(Control(dlg, IDC_BROWSE));
              })
        .When("file dialog to cancel", fileDialog, [&] { fileDialog()->reject(); })
        .When("typed text replaced", MainShown,
              [&] {
                  EXPECT_EQ(FieldText(dlg), QString());
                  EXPECT_FALSE(UpdateEnabled(dlg));
                  Click(Control(dlg, IDC_BROWSE));
              })
        .When(
            "file dialog to accept", fileDialog,
            [&] {
                // The name field of Qt's own file dialog widget, found by its object name.
                fileDialog()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("new.efi"));
                // Calls the accept slot by name.
                QMetaObject::invokeMethod(fileDialog(), "accept");
            })
        .When("path shown", MainShown,
              [&] {
                  // The field shows the absolute path although a relative name was chosen.
                  EXPECT_EQ(FieldText(dlg), QString::fromStdString(file));
                  EXPECT_TRUE(UpdateEnabled(dlg));
                  // Text typed after a successful browse is also dropped by the next cancel.
                  TypeText(Control(dlg, IDC_IMAGE_FILE), QStringLiteral("more"));
                  Click(Control(dlg, IDC_BROWSE));
              })
        .When("file dialog to cancel again", fileDialog, [&] { fileDialog()->reject(); })
        .When("chosen path back", MainShown, [&] {
            // A cancel puts back the last chosen path and re-enables the button.
            EXPECT_EQ(FieldText(dlg), QString::fromStdString(file));
            EXPECT_TRUE(UpdateEnabled(dlg));
            Click(Control(dlg, IDC_CLOSE));
        });
    dlg.DoModal();
    QDir::setCurrent(before);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
}

// The window's menu holds Close, a separator and the About entry; the entry opens the About
// box, and the main dialog takes input again once the box is closed.
TEST_F(UpdateDialog, AboutEntryOfTheWindowMenu)
{
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    QStringList entries;
    UiScript script;
    // The menu key in the field opens the window menu.
    script.When("main dialog", MainShown, [&] { PressKey(Control(dlg, IDC_IMAGE_FILE), Qt::Key_Menu); })
        .When(
            "window menu", [] { return QApplication::activePopupWidget() != nullptr; },
            [&] {
                // Separators are recorded as "-" so that the list can be compared whole.
                for (QAction* action : QApplication::activePopupWidget()->actions())
                    entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
                // ChooseMenuEntry returns false when no entry has this text.
                EXPECT_TRUE(ChooseMenuEntry(QStringLiteral("&About VelFlash...")));
            })
        .When(
            "About box", [] { return TopDialog("About VelFlash") != nullptr; },
            [&] {
                QWidget* about = TopDialog("About VelFlash");
                // Either the main dialog is disabled, or the About box is the active modal widget;
                // in both cases the main dialog takes no input while the box is open.
                EXPECT_FALSE(dlg.GetSafeHwnd()->isEnabled() && QApplication::activeModalWidget() != about);
                const auto labels = about->findChildren<QLabel*>();
                EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                                        [](QLabel* l) { return l->text() == QStringLiteral("VelFlash Version 1.0"); }));
                // The About box's OK button has the template id IDOK.
                Click(Control(about, IDOK));
            })
        .When("main dialog again", MainShown, [&] { Click(Control(dlg, IDC_CLOSE)); });
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // Entry texts keep their mnemonic ampersand and the tab before the shortcut.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("&Close\tAlt+F4"), QStringLiteral("-"),
                                    QStringLiteral("&About VelFlash...")}));
}

// Every way the program ends closes the driver connection exactly once.
struct EndCase {
    // The test's name suffix.
    const char* name;
    // Ends the program from inside the main dialog's modal loop.
    std::function<void(CUpdateDlg&)> act;
};

class ProgramEnd : public UpdateDialog, public testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEnd, ClosesTheDriverOnce)
{
    // InitInstance opens the adapter, runs the main dialog and returns only when it has ended.
    CFlashApp app;
    UiScript script;
    // The main window is the update dialog, which the cast assumes.
    script.When("main dialog", MainShown, [&] { GetParam().act(*static_cast<CUpdateDlg*>(AfxGetMainWnd())); });
    // InitInstance returns FALSE for every way of ending.
    EXPECT_EQ(app.InitInstance(), FALSE);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // One close of the driver connection, whichever way the program ended.
    EXPECT_EQ(probe.CloseCount(), 1);
    EXPECT_EQ(AdapterHandle, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ProgramEnd,
    testing::Values(EndCase{"CloseButton", [](CUpdateDlg& d) { Click(Control(d, IDC_CLOSE)); }},
                    EndCase{"WindowClose", [](CUpdateDlg& d) { d.GetSafeHwnd()->close(); }},
                    EndCase{"MenuClose",
                            [](CUpdateDlg& d) {
                                // Queued before the key press, so it runs from the next pass of
                                // the event loop, once the menu is open.
                                QTimer::singleShot(0, [] { ChooseMenuEntry(QStringLiteral("&Close\tAlt+F4")); });
                                PressKey(Control(d, IDC_IMAGE_FILE), Qt::Key_Menu);
                            }},
                    EndCase{"EnterInField",
                            [](CUpdateDlg& d) { PressKey(Control(d, IDC_IMAGE_FILE), Qt::Key_Return); }},
                    EndCase{"Escape", [](CUpdateDlg& d) { PressKey(Control(d, IDC_IMAGE_FILE), Qt::Key_Escape); }}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The program started where it cannot open its adapter: what its start-up box said, and whether
// the main dialog showed before it. The box is answered OK.
struct StartupFailure {
    QString shown;
    QString detail;
    QMessageBox::Icon icon{};
    // Stays true once the main dialog has been seen in any poll before the box.
    bool mainSeen = false;
};

// Runs the program start with whatever adapter state the caller set up, answers the one box with
// OK and reports what it saw.
StartupFailure StartAndMeetTheFailure()
{
    CFlashApp app;
    StartupFailure seen;
    UiScript script;
    script.When(
        "driver failure",
        [&] {
            // Checked on every poll, so a main dialog shown even briefly before the box is
            // recorded.
            seen.mainSeen = seen.mainSeen || MainShown();
            return TopMessageBox() != nullptr;
        },
        [&] {
            seen.shown = TopMessageBox()->text();
            seen.detail = TopMessageBox()->informativeText();
            seen.icon = TopMessageBox()->icon();
            Answer(TopMessageBox(), QMessageBox::Ok);
        });
    // A failed start returns FALSE from InitInstance after the box is answered.
    EXPECT_EQ(app.InitInstance(), FALSE);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    return seen;
}

// Without an adapter the user sees only the stop-icon message; the update dialog never shows.
TEST(ProgramStart, NoAdapterShowsOnlyTheDriverFailure)
{
    // No adapter may still be open from an earlier test.
    ASSERT_EQ(AdapterHandle, -1);
    // With the null driver table, opening the library fails.
    SetDriverApi(&NullDriverApi());
    const StartupFailure seen = StartAndMeetTheFailure();
    // Passing nullptr restores the default table for later tests.
    SetDriverApi(nullptr);
    EXPECT_EQ(seen.shown, QString::fromUtf8(kTextDriverFailed));
    // The line stays; why stands below it: the call that failed and its result.
    EXPECT_EQ(seen.detail, "The driver library could not be opened: VelOpen returned -1; the library said nothing");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    // The update dialog never appeared, and no main window was set.
    EXPECT_FALSE(seen.mainSeen);
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
    EXPECT_TRUE(NoWindowOpen());
}

// An adapter index past the count: the stop-icon message, and on standard error the line
// velflash-cli gives for it, naming the adapters there are.
TEST(ProgramStart, AnAdapterOutOfRangeIsNamedOnStandardError)
{
    SimBench bench;
    bench.Close();
    // The bench counts one adapter, 0 to 0, so index 1 is past the end; the index is reset to 0
    // afterwards.
    SetAdapterIndex(1);
    // Standard error is captured around the start, so that the line can be compared.
    testing::internal::CaptureStderr();
    const StartupFailure seen = StartAndMeetTheFailure();
    const std::string said = testing::internal::GetCapturedStderr();
    SetAdapterIndex(0);
    EXPECT_EQ(seen.shown, QString::fromUtf8(kTextDriverFailed));
    EXPECT_EQ(seen.detail, "There is no adapter 1: the driver library counts 1 adapter (0 to 0).");
    // Qt may add notes of its own after it.
    EXPECT_EQ(said.substr(0, said.find('\n') + 1),
              "velflash: There is no adapter 1: the driver library counts 1 adapter (0 to 0).\n")
        << said;
    EXPECT_TRUE(NoWindowOpen());
}

// An adapter another program holds: the line, and below it that the adapter is in use and what
// to do.
TEST(ProgramStart, ABusyAdapterSaysSoBelowTheDriverFailure)
{
    SimBench bench;
    bench.Close();
    // Another holder of the adapter, as the simulator's programs hold it: a lock on its flash.
    const int held = open(bench.FlashPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An exclusive, non-blocking lock that must succeed here, so the program meets a held adapter.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const StartupFailure seen = StartAndMeetTheFailure();
    // Closing the descriptor releases the lock for later tests.
    close(held);
    EXPECT_EQ(seen.shown, QString::fromUtf8(kTextDriverFailed));
    // The holder shares no driver library file with this process here; the next step stands.
    EXPECT_EQ(seen.detail, "The adapter is in use by another program.\n"
                           "Close the program that uses the adapter, then start VelFlash again.");
    EXPECT_TRUE(NoWindowOpen());
}

} // namespace

namespace {

// A file named at start, or dropped on the dialog, goes into the field as if typed: the enable
// rule applies. A folder, several files, or anything but local files change nothing.
struct DropCase {
    // The case name, shown by SCOPED_TRACE.
    const char* name;
    std::function<QList<QUrl>(const TempDir&)> urls;
    // Whether the drop should fill the field.
    bool taken;
};

// Sends the enter event before the drop, as a real drag does, with the same mime data behind both;
// sendEvent delivers both events before returning.
void Drop(QWidget* window, const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    // Drops at the window's centre.
    const QPoint at = window->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
}

TEST_F(UpdateDialog, AFileNamedAtStartIsInTheFieldAsIfTyped)
{
    // The file exists, so the button is enabled on start.
    const std::string path = dir.Write("named.efi", {1, 2, 3});
    CUpdateDlg dlg;
    // Set before OpenDevice here and after it elsewhere; both orders come before DoModal.
    dlg.SetStartFile(path);
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    UiScript script;
    script.When("main dialog", MainShown, [&] {
        EXPECT_EQ(FieldText(dlg), QString::fromStdString(path));
        EXPECT_TRUE(UpdateEnabled(dlg));
        Click(Control(dlg, IDC_CLOSE));
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
}

// A file whose name is not UTF-8 is opened by the bytes of its name however it was named: on the
// command line, browsed or dropped. Its load error names it as the field shows it, with control
// characters escaped and a backslash as it is.
TEST_F(UpdateDialog, AFileIsOpenedByTheBytesOfItsName)
{
    // The same damaged container as in the loading-error test, so loading fails with the decode
    // error, which names the file.
    const auto plain = BuildImageFile({.version = "1.1", .bodyLength = 600});
    auto container = Packed(plain.data(), static_cast<std::uint32_t>(plain.size()));
    container[container.size() - 9] ^= 0xA5;
    // The lone byte 0xE9 is not valid UTF-8; the name also holds a backslash and an escape.
    const std::string name = "caf\xe9 \\ \x1b[2J.efi";
    const std::string path = dir.Write(name, container);
    // The invalid byte shows as a replacement character, the backslash as it is and the escape as
    // \x1b.
    const QString expected = QString::fromStdString("Failed to decode encrpyted flash image " + dir.File("caf"))
                             + QChar(QChar::ReplacementCharacter) + QStringLiteral(" \\ \\x1b[2J.efi");
    auto fileDialog = [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); };

    enum class Way { CommandLine, Browse, Drop };
    const QString before = QDir::currentPath();
    // Browsing picks the name relative to the temporary folder; the old folder is restored after
    // the loop.
    QDir::setCurrent(QString::fromStdString(dir.Path()));
    for (const Way way : {Way::CommandLine, Way::Browse, Way::Drop}) {
        SCOPED_TRACE(static_cast<int>(way));
        CUpdateDlg dlg;
        OpenError openError;
        ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
        if (way == Way::CommandLine) {
            // The program name comes first, as in a real argv.
            const char* const argv[] = {"velflash", path.c_str()};
            DesktopCommandLine line;
            std::string error;
            // The command line is parsed with no environment log path; its file goes into the
            // field as the program would put it there.
            ASSERT_TRUE(ParseDesktopCommandLine(ArgumentsAsText(2, argv), nullptr, line, error)) << error;
            dlg.SetStartFile(line.file);
        }
        QString shown;
        UiScript script;
        script.When("main dialog", MainShown, [&] {
            if (way == Way::Browse)
                Click(Control(dlg, IDC_BROWSE));
            if (way == Way::Drop)
                Drop(dlg.GetSafeHwnd(),
                     {QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"))});
        });
        if (way == Way::Browse)
            script.When("file dialog", fileDialog, [&] {
                fileDialog()
                    ->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                    ->setText(QFile::decodeName(QByteArray::fromStdString(name)));
                QMetaObject::invokeMethod(fileDialog(), "accept");
            });
        // Added after the steps for the chosen way, so the click happens only once the name is in
        // the field.
        script.When("the name in the field", MainShown, [&] { Click(Control(dlg, IDC_UPDATE_FLASH)); })
            .When(
                "loading error", [] { return TopMessageBox() != nullptr; },
                [&] {
                    shown = TopMessageBox()->text();
                    Answer(TopMessageBox(), QMessageBox::Ok);
                })
            .When("back in the main dialog", MainShown, [&] { Click(Control(dlg, IDC_CLOSE)); });
        dlg.DoModal();
        EXPECT_TRUE(script.Finished()) << script.Waiting();
        // The same message for every way shows the same bytes were opened.
        EXPECT_EQ(shown, expected) << shown.toStdString();
    }
    QDir::setCurrent(before);
}

TEST_F(UpdateDialog, OneDroppedFileGoesIntoTheFieldAndAnythingElseIsRefusedQuietly)
{
    // Only a single local file that is not a folder is taken.
    const DropCase cases[] = {
        {"one file",
         [](const TempDir& d) { return QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(d.File("a.efi")))}; },
         true},
        {"a folder",
         [](const TempDir& d) { return QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(d.Path()))}; }, false},
        {"two files",
         [](const TempDir& d) {
             return QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(d.File("a.efi"))),
                                QUrl::fromLocalFile(QString::fromStdString(d.File("b.efi")))};
         },
         false},
        {"not a local file", [](const TempDir&) { return QList<QUrl>{QUrl("https://example.org/a.efi")}; }, false},
    };
    // Both files exist, so the only difference between cases is what was dropped.
    dir.Write("a.efi", {1});
    dir.Write("b.efi", {2});
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        CUpdateDlg dlg;
        OpenError openError;
        ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
        UiScript script;
        script.When("main dialog", MainShown, [&] {
            Drop(dlg.GetSafeHwnd(), c.urls(dir));
            // A refused drop leaves the field empty and the button disabled.
            EXPECT_EQ(FieldText(dlg), c.taken ? QString::fromStdString(dir.File("a.efi")) : QString());
            EXPECT_EQ(UpdateEnabled(dlg), c.taken);
            // A refused drop shows no message box.
            EXPECT_EQ(TopMessageBox(), nullptr) << "a refused drop says nothing";
            Click(Control(dlg, IDC_CLOSE));
        });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_TRUE(script.Finished()) << script.Waiting();
    }
}

} // namespace

namespace {

TEST(DesktopCommandLine, TakesAdapterLogAndOneFile)
{
    struct Case {
        const char* name;
        QStringList args;
        // The log path from the environment, or nullptr when none is set.
        const char* env;
        bool ok;
        std::uint32_t adapter;
        std::string log, file;
    };
    // Failing cases list 0 and empty texts, which are not checked.
    const Case cases[] = {
        {"nothing", {"velflash"}, nullptr, true, 0, "", ""},
        {"a file", {"velflash", "/x/a.efi"}, nullptr, true, 0, "", "/x/a.efi"},
        {"everything", {"velflash", "--adapter", "2", "--log=/tmp/l", "a.efi"}, nullptr, true, 2, "/tmp/l", "a.efi"},
        {"the log from the environment", {"velflash"}, "/tmp/env", true, 0, "/tmp/env", ""},
        {"--log before the environment", {"velflash", "--log", "/tmp/opt"}, "/tmp/env", true, 0, "/tmp/opt", ""},
        {"a file that looks like an option", {"velflash", "--", "-a.efi"}, nullptr, true, 0, "", "-a.efi"},
        {"an adapter that is no number", {"velflash", "--adapter", "x"}, nullptr, false, 0, "", ""},
        {"two files", {"velflash", "a", "b"}, nullptr, false, 0, "", ""},
        {"an unknown option", {"velflash", "--frob"}, nullptr, false, 0, "", ""},
        {"Qt's own options",
         {"velflash", "-platform", "offscreen", "-reverse", "a.efi"},
         nullptr,
         true,
         0,
         "",
         "a.efi"},
        {"an adapter with blanks", {"velflash", "--adapter", " 1 "}, nullptr, false, 0, "", ""},
        {"an adapter with a sign", {"velflash", "--adapter=+0"}, nullptr, false, 0, "", ""},
        {"--help beside other arguments", {"velflash", "--adapter", "x", "--help"}, nullptr, false, 0, "", ""},
        {"--version beside a file", {"velflash", "a.efi", "--version"}, nullptr, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopCommandLine line;
        std::string error;
        // The parse result must match; on a mismatch the error text is printed.
        ASSERT_EQ(ParseDesktopCommandLine(c.args, c.env, line, error), c.ok) << error;
        if (!c.ok) {
            // Every refusal carries an error text.
            EXPECT_FALSE(error.empty());
            continue;
        }
        // Fields are checked only when parsing succeeded.
        EXPECT_EQ(line.adapter, c.adapter);
        EXPECT_EQ(line.logPath, c.log);
        EXPECT_EQ(line.file, c.file);
    }
}

} // namespace
