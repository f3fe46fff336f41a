#pragma once
// Drives the dialogs like a user from inside their modal loops: a script of steps, each run
// once its condition holds, polled on the user-interface thread. A script that stalls fails
// the test and closes every window it finds, so that the modal loops return. Time is measured
// as elapsed time; a user-interface thread that blocks past the time and a grace period ends the
// test process with a failure from a watchdog thread, instead of hanging it.
#include "platform/afx_types.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CDialog;
class QLineEdit;
class QPushButton;

class UiScript {
public:
    // graceMs: how long past timeoutMs the watchdog waits for a blocked user-interface thread.
    explicit UiScript(int timeoutMs = 30000, int graceMs = 15000);
    ~UiScript();

    // The action is posted, so that one that opens or waits in a modal loop does not stall
    // the script.
    UiScript& When(std::string what, std::function<bool()> condition, std::function<void()> action);
    bool Finished() const { return m_next == m_steps.size(); }
    // The step the script stopped at, for failure messages.
    std::string Waiting() const;

private:
    struct Step {
        std::string what;
        std::function<bool()> condition;
        std::function<void()> action;
    };
    void Poll();
    void Abandon();
    void Watch();

    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    QTimer m_timer;
    int m_timeoutMs;
    int m_graceMs;
    QElapsedTimer m_elapsed;

    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchDone = false;
    std::string m_watchWaiting; // the step the script waits for, as the watchdog last saw it
    std::thread m_watchdog;
};

// The modal window on top, when it is a message box / a dialog with this caption (followed by
// nothing, or by a space and what the caption adds, such as what the adapter runs).
QMessageBox* TopMessageBox();
QWidget* TopDialog(const char* caption);
// The control with a template id in a dialog window.
QWidget* Control(QWidget* window, int id);
QWidget* Control(CDialog& dialog, int id);

void Click(QWidget* widget);
void TypeText(QWidget* widget, const QString& text);
void PressKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Clicks a message box's button.
void Answer(QMessageBox* box, QMessageBox::StandardButton button);
// Chooses the entry with this text in the context menu that is open.
bool ChooseMenuEntry(const QString& text);

// True when no top-level window is left visible.
bool NoWindowOpen();
