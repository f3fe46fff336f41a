// Renders the pictures of the README: the main dialog, the progress dialog in the middle of an
// update, an error line, the final message of an update that stopped before its commit, the main
// dialog's caption after it, the About box, the final message of an update that wrote nothing and
// the start-up message of a busy adapter, against the in-process simulated adapter.
//   ui_screenshots <output folder>
#include "app/flash_app.h"
#include "i18n/i18n.h"
#include "image/efi_file.h"
#include "image/image_builder.h"
#include "platform/resources.h"
#include "platform/win_app.h"
#include "res/resource.h"
#include "res/velflash_resources.h"
#include "tests/support/packed_container.h"
#include "tests/support/sim_bench.h"
#include "tests/ui/driver_probe.h"
#include "tests/ui/ui_harness.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

#include "i18n/i18n.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QWidget* Progress()
{
    return TopDialog(Translate("Flash Update"));
}
bool MainShown()
{
    return TopDialog(Translate("USB Flash")) != nullptr;
}

bool Save(QWidget* window, const QString& folder, const char* name)
{
    const QString path = folder + u'/' + QString::fromUtf8(name);
    const bool saved = window && window->grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
    return saved;
}

// The window with its caption above it, drawn by the widget style as a title bar: a picture of
// the widget alone has no window frame, and the caption says what the adapter runs.
bool SaveWithCaption(QWidget* window, const QString& folder, const char* name)
{
    if (!window)
        return Save(window, folder, name);
    QStyleOptionTitleBar bar;
    bar.initFrom(window);
    bar.text = window->windowTitle();
    bar.icon = window->windowIcon();
    bar.titleBarFlags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    bar.subControls = QStyle::SC_TitleBarLabel | QStyle::SC_TitleBarSysMenu;
    bar.state |= QStyle::State_Active;
    bar.titleBarState = Qt::WindowActive;
    const QPixmap body = window->grab();
    const int height = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, &bar, window);
    QPixmap whole(body.width(), body.height() + height);
    whole.fill(window->palette().color(QPalette::Window));
    {
        QPainter painter(&whole);
        bar.rect = QRect(0, 0, body.width(), height);
        window->style()->drawComplexControl(QStyle::CC_TitleBar, &bar, &painter, window);
        painter.drawPixmap(0, height, body);
    }
    const QString path = folder + u'/' + QString::fromUtf8(name);
    const bool saved = whole.save(path);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_screenshots <output folder>\n");
        return 2;
    }
    QApplication application(argc, argv);
    // LANGUAGE=de (with VELFLASH_LOCALEDIR naming the build's share/locale) renders them in German.
    InitTranslations();
    AfxInitUserInterface();
    AfxSetResourceHandle(&VelFlashResources());
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    SimBench bench(SimBench::Start::Factory);
    DriverProbe probe;
    const QString samples = QDir::tempPath() + QStringLiteral("/velflash-samples");
    QDir().mkpath(samples);
    const auto image = BuildImageFile({.version = "1.1", .built = "2026-11-20 14:05", .bodyLength = 12800, .seed = 21});
    const auto container = Packed(image.data(), static_cast<std::uint32_t>(image.size()));
    const QString path = samples + QStringLiteral("/firmware-1.1.efi");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(reinterpret_cast<const char*>(container.data()), static_cast<qint64>(container.size()))
               != static_cast<qint64>(container.size()))
        return 1;
    file.close();
    // An image older than the one the adapter runs: its question answered No writes nothing.
    const QString olderPath = samples + QStringLiteral("/firmware-0.9.bin");
    const auto older = BuildImageFile({.version = "0.9", .built = "2026-09-02 10:30", .bodyLength = 9000, .seed = 9});
    QFile olderFile(olderPath);
    if (!olderFile.open(QIODevice::WriteOnly)
        || olderFile.write(reinterpret_cast<const char*>(older.data()), static_cast<qint64>(older.size()))
               != static_cast<qint64>(older.size()))
        return 1;
    olderFile.close();

    int saved = 0;
    CUpdateDlg dlg;
    if (OpenError openError; !dlg.OpenDevice(&openError))
        return 1;
    probe.Arm(DriverProbe::Match::FlashWrite, 900, DriverProbe::Action::Hold);
    UiScript script(60000);
    script
        .When("main dialog", MainShown,
              [&] {
                  TypeText(Control(dlg, IDC_IMAGE_FILE), path);
                  saved += Save(dlg.GetSafeHwnd(), folder, "main-dialog.png");
                  Click(Control(dlg, IDC_UPDATE_FLASH));
              })
        .When(
            "writing", [&] { return Progress() && probe.Holding(); },
            [&] {
                // Lets the posted lines and percentages arrive before the picture.
                QApplication::processEvents();
                saved += Save(Progress(), folder, "progress-dialog.png");
                probe.Release();
                probe.Arm(DriverProbe::Match::FlashWrite, 1, DriverProbe::Action::Refuse);
            })
        .When(
            "error line",
            [] {
                return Progress()
                       && static_cast<QLineEdit*>(Control(Progress(), IDC_STATUS))->text()
                              == QString::fromUtf8(Translate(kTextWriteFailed));
            },
            [&] {
                saved += Save(Progress(), folder, "error-line.png");
                Click(Control(Progress(), IDCANCEL));
            })
        .When(
            "final message", [] { return TopMessageBox() && !Progress(); },
            [&] {
                saved += Save(TopMessageBox(), folder, "failure-message.png");
                Answer(TopMessageBox(), QMessageBox::Ok);
            })
        .When("main dialog again", MainShown,
              [&] {
                  saved += SaveWithCaption(dlg.GetSafeHwnd(), folder, "main-dialog-caption.png");
                  PressKey(Control(dlg, IDC_IMAGE_FILE), Qt::Key_Menu);
              })
        .When(
            "window menu", [] { return QApplication::activePopupWidget() != nullptr; },
            [] { ChooseMenuEntry(QString::fromUtf8(Translate("&About VelFlash..."))); })
        .When(
            "About box", [] { return TopDialog(Translate("About VelFlash")) != nullptr; },
            [&] {
                saved += Save(TopDialog(Translate("About VelFlash")), folder, "about-box.png");
                Click(Control(TopDialog(Translate("About VelFlash")), IDOK));
            })
        .When("main dialog for the older image", MainShown,
              [&] {
                  auto* field = static_cast<QLineEdit*>(Control(dlg, IDC_IMAGE_FILE));
                  field->clear();
                  TypeText(field, olderPath);
                  Click(Control(dlg, IDC_UPDATE_FLASH));
              })
        .When(
            "older question", [] { return TopMessageBox() && (TopMessageBox()->standardButtons() & QMessageBox::No); },
            [] { Answer(TopMessageBox(), QMessageBox::No); })
        .When(
            "declined", [] { return Progress() && Control(Progress(), IDCANCEL)->isEnabled() && !TopMessageBox(); },
            [] { Click(Control(Progress(), IDCANCEL)); })
        .When(
            "nothing written", [] { return TopMessageBox() && !Progress(); },
            [&] {
                saved += Save(TopMessageBox(), folder, "nothing-written.png");
                Answer(TopMessageBox(), QMessageBox::Ok);
            })
        .When("close", MainShown, [&] { Click(Control(dlg, IDC_CLOSE)); });
    dlg.DoModal();
    dlg.CloseDevice();
    QFile::remove(path);
    QFile::remove(olderPath);

    // Another program holds the adapter (a lock on its flash, as the simulator's programs take):
    // the start-up message says so below its line.
    bench.Close();
    const int held = open(bench.FlashPath().c_str(), O_RDWR | O_CLOEXEC);
    if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0)
        return 1;
    CFlashApp app;
    UiScript start(60000);
    start.When(
        "start-up failure", [] { return TopMessageBox() != nullptr; },
        [&] {
            saved += Save(TopMessageBox(), folder, "startup-failure.png");
            Answer(TopMessageBox(), QMessageBox::Ok);
        });
    app.InitInstance();
    close(held);
    return script.Finished() && start.Finished() && saved == 8 ? 0 : 1;
}
