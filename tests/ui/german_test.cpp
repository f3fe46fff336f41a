// The desktop program in German (LANGUAGE=de, the build's catalogue): the dialogs' texts and
// accessible names, and the update's lines and message boxes, translated where they are shown.
#include "i18n/i18n.h"
#include "image/efi_pack.h"
#include "image/image_builder.h"
#include "res/resource.h"
#include "tests/support/sim_bench.h"
#include "tests/ui/driver_probe.h"
#include "tests/ui/ui_harness.h"
#include "ui/update_dlg.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Before main: the language the tests' main takes when it calls InitTranslations.
const bool kGerman = [] {
    // Overwrites any LANGUAGE already set, so the German texts below are expected whatever
    // language the shell has.
    setenv("LANGUAGE", "de", 1);
    // Points translation at the catalogue built with the tests rather than at an installed one.
    setenv("VELFLASH_LOCALEDIR", VELFLASH_BUILD_LOCALEDIR, 1);
    return true;
}();

bool MainShown()
{
    // The main dialog is found by its translated title, so this also fails if the title stays
    // untranslated.
    return TopDialog("USB-Flash") != nullptr;
}

QString AccessibleName(QWidget* widget)
{
    // The name a screen reader announces, which can differ from the visible text; the browse
    // button shows only "...".
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
}

class GermanDialog : public testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(NoWindowOpen()); }
    // Members are built in order, so the probe wraps whatever driver table is installed once bench
    // exists, and it is destroyed before bench.
    SimBench bench{SimBench::Start::Factory};
    DriverProbe probe;
    TempDir dir;
};

TEST_F(GermanDialog, TheMainDialogSpeaksGerman)
{
    ASSERT_TRUE(kGerman);
    CUpdateDlg dlg;
    ASSERT_TRUE(dlg.OpenDevice());
    UiScript script;
    // The action runs once the main dialog is shown inside DoModal; clicking Close ends the modal
    // loop, which DoModal reports as IDOK.
    script.When("main dialog", MainShown, [&] {
        const auto text = [&](int id) { return static_cast<QLabel*>(Control(dlg, id))->text(); };
        const auto button = [&](int id) { return static_cast<QPushButton*>(Control(dlg, id))->text(); };
        EXPECT_EQ(text(IDC_IMAGE_LABEL), QStringLiteral("Abbilddatei:"));
        EXPECT_EQ(text(IDC_TITLE), QStringLiteral("Flash-Update für USB-Breitbandempfänger"));
        EXPECT_TRUE(text(IDC_EXPLANATION).startsWith(QStringLiteral("Dieses Programm aktualisiert die Firmware")));
        EXPECT_EQ(button(IDC_UPDATE_FLASH), QStringLiteral("Flash aktualisieren"));
        EXPECT_EQ(button(IDC_CLOSE), QStringLiteral("Schließen"));
        EXPECT_EQ(button(IDC_BROWSE), QStringLiteral("..."));
        EXPECT_EQ(AccessibleName(Control(dlg, IDC_BROWSE)), QStringLiteral("Nach einer Abbilddatei suchen"));
        // The image field's accessible name is the same string as its label's text.
        EXPECT_EQ(AccessibleName(Control(dlg, IDC_IMAGE_FILE)), QStringLiteral("Abbilddatei:"));
        Click(Control(dlg, IDC_CLOSE));
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
}

TEST_F(GermanDialog, TheUpdatesLinesAreShownInGerman)
{
    const auto plain = BuildImageFile({.version = "1.1", .bodyLength = 600});
    auto container = PackEfiContainer(plain.data(), static_cast<std::uint32_t>(plain.size()));
    // XOR with 0xA5 changes one byte nine bytes from the end, so the container no longer decrypts,
    // as the first expected message says.
    container[container.size() - 9] ^= 0xA5;
    const std::string damaged = dir.Write("damaged.efi", container);
    // Only named and never written, so opening it fails.
    const std::string missing = dir.File("missing.bin");
    CUpdateDlg dlg;
    ASSERT_TRUE(dlg.OpenDevice());
    std::vector<QString> shown;
    UiScript script;
    // Each path adds two steps, filling in the path and then answering its message box, so the
    // script holds five steps with the final close.
    for (const std::string& path : {damaged, missing}) {
        script
            .When("main dialog", MainShown,
                  [&, path] {
                      TypeText(Control(dlg, IDC_IMAGE_FILE), QString::fromStdString(path));
                      Click(Control(dlg, IDC_UPDATE_FLASH));
                  })
            .When(
                "loading error", [] { return TopMessageBox() != nullptr; },
                [&] {
                    shown.push_back(TopMessageBox()->text());
                    Answer(TopMessageBox(), QMessageBox::Ok);
                });
    }
    script.When("done", MainShown, [&] { Click(Control(dlg, IDC_CLOSE)); });
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], QString::fromStdString("Das verschlüsselte Flash-Abbild " + damaged
                                               + " konnte nicht entschlüsselt werden"));
    // The missing-file message ends with a newline, which the expected text keeps.
    EXPECT_EQ(shown[1], QString::fromStdString("Die Datei " + missing + " konnte nicht geöffnet werden\n"));
}

} // namespace
