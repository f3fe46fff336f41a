#pragma once
// Drives the dialogs like a user from inside their modal loops: a script of steps, each run
// once its condition holds, polled on the user-interface thread. A script that stalls fails
// the test and closes every window it finds, so that the modal loops return.
#include "platform/afx_types.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

class CDialog;
class QLineEdit;
class QPushButton;

class UiScript {
public:
    explicit UiScript(int timeoutMs = 30000);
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

    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    QTimer m_timer;
    int m_timeoutMs;
    int m_elapsedMs = 0;
};

// The modal window on top, when it is a message box / a dialog with this caption.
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
