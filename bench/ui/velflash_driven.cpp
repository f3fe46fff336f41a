// The velflash program with a scripted user, for the benchmark: the same application object,
// dialogs and driver library, plus a user who, once the main dialog shows, prints how long the
// start took, and, given an image file, runs one update through the dialogs (answering Yes to
// questions, OK at the end) and prints how long it took; then closes the program.
//   VELFLASH_DRIVE_IMAGE=<file>  the image to update with (none: start and close only)
//   VELFLASH_DRIVE_SHOTS=<dir>   also save the screen at each step (for a real X display)
#include "app/flash_app.h"
#include "i18n/i18n.h"
#include "platform/resources.h"
#include "platform/wnd.h"
#include "res/resource.h"
#include "res/velflash_resources.h"
#include "update/update_texts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

CFlashApp theApp;

namespace {

// The modal window on top with this caption, in the language the program shows.
QWidget* Top(const char* caption)
{
    QWidget* top = QApplication::activeModalWidget();
    // The main dialog's title may go on after the caption: "(simulated adapter)".
    return top && top->isVisible() && top->windowTitle().startsWith(QString::fromUtf8(Translate(caption))) ? top
                                                                                                           : nullptr;
}

QWidget* Item(QWidget* window, int id)
{
    for (QWidget* child : window->findChildren<QWidget*>())
        if (child->property(kCtrlIdProperty).toInt() == id)
            return child;
    return nullptr;
}

void Press(QWidget* button)
{
    if (auto* b = qobject_cast<QAbstractButton*>(button))
        QTimer::singleShot(0, b, &QAbstractButton::click);
}

class ScriptedUser : public QObject {
public:
    ScriptedUser()
        : QObject(qApp), m_image(qEnvironmentVariable("VELFLASH_DRIVE_IMAGE")),
          m_shots(qEnvironmentVariable("VELFLASH_DRIVE_SHOTS"))
    {
        m_clock.start();
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &ScriptedUser::Poll);
        timer->start(1);
    }

private:
    enum class Step { WaitMain, WaitComplete, WaitFinal, WaitMainAgain, Done };

    void Shot(const char* name)
    {
        if (m_shots.isEmpty())
            return;
        // Lets the X server map and paint the newest window first.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 200)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        QGuiApplication::primaryScreen()->grabWindow(0).save(m_shots + u'/' + QString::fromUtf8(name));
    }

    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        switch (m_step) {
        case Step::WaitMain:
            if (QWidget* main = Top("USB Flash")) {
                std::printf("shown %.1f ms after the application object\n", m_clock.nsecsElapsed() / 1e6);
                std::fflush(stdout);
                Shot("1-main.png");
                if (m_image.isEmpty()) {
                    Press(Item(main, IDC_CLOSE));
                    m_step = Step::Done;
                    return;
                }
                static_cast<QLineEdit*>(Item(main, IDC_IMAGE_FILE))->setText(m_image);
                m_update.start();
                Press(Item(main, IDC_UPDATE_FLASH));
                m_step = Step::WaitComplete;
            }
            break;
        case Step::WaitComplete:
            if (!m_progressSeen && Top("Flash Update")) {
                m_progressSeen = true;
                std::printf("progress shown %.1f ms\n", m_update.nsecsElapsed() / 1e6);
            }
            if (box && (box->standardButtons() & QMessageBox::Yes)) {
                QTimer::singleShot(0, box->button(QMessageBox::Yes), &QAbstractButton::click);
            } else if (box) {
                m_step = Step::WaitFinal; // a loading error, or the final message after a failure
            } else if (QWidget* progress = Top("Flash Update"); progress && Item(progress, IDOK)->isEnabled()) {
                std::printf("complete %.1f ms\n", m_update.nsecsElapsed() / 1e6);
                Shot("2-complete.png");
                Press(Item(progress, IDOK));
                m_step = Step::WaitFinal;
            } else if (QWidget* failed = Top("Flash Update");
                       failed && Item(failed, IDC_STATUS)->palette().color(QPalette::Base) == QColor(255, 0, 0)) {
                Press(Item(failed, IDCANCEL)); // an error line: the update has failed
                m_step = Step::WaitFinal;
            }
            break;
        case Step::WaitFinal:
            if (box && !Top("Flash Update")) {
                // The final message's first line, in English whatever the language shown.
                const bool succeeded = box->text() == QString::fromUtf8(Translate(kTextUpdateSucceeded));
                std::printf("update %.1f ms: %s\n", m_update.nsecsElapsed() / 1e6,
                            succeeded ? "Flash update completed successfully."
                                      : qPrintable(box->text().section(u'\n', 0, 0)));
                std::fflush(stdout);
                Shot("3-final.png");
                QTimer::singleShot(0, box->button(QMessageBox::Ok), &QAbstractButton::click);
                m_step = Step::WaitMainAgain;
            }
            break;
        case Step::WaitMainAgain:
            if (QWidget* main = Top("USB Flash")) {
                Press(Item(main, IDC_CLOSE));
                m_step = Step::Done;
            }
            break;
        case Step::Done:
            break;
        }
    }

    QString m_image;
    QString m_shots;
    QElapsedTimer m_clock;
    QElapsedTimer m_update;
    Step m_step = Step::WaitMain;
    bool m_progressSeen = false;
};

void StartScriptedUser()
{
    new ScriptedUser;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartScriptedUser)

int main(int argc, char** argv)
{
    AfxSetResourceHandle(&VelFlashResources());
    return AfxWinMain(argc, argv);
}
