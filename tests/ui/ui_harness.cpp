/*
 * Drives modal user interfaces from inside their own event loops. UiScript polls a list of
 * condition/action steps on a 2 ms timer on the user-interface thread. Each step's action is
 * posted once its condition holds, strictly in order. A watchdog thread shares m_watchWaiting and
 * m_watchDone with that thread under m_watchMutex, and ends the process if the script is never
 * released. The free helpers find the top modal window and controls by their id property, and
 * press, click and type through QTest.
 */
#include "tests/ui/ui_harness.h"

#include "platform/dialog.h"
#include "platform/wnd.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int kPollMs = 2;
} // namespace

// The timer only fires while an event loop runs, so steps added by When after construction start
// to be checked once the test enters DoModal or a message box.
UiScript::UiScript(int timeoutMs, int graceMs) : m_timeoutMs(timeoutMs), m_graceMs(graceMs)
{
    m_elapsed.start();
    m_timer.setInterval(kPollMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
    m_timer.start();
    m_watchdog = std::thread([this] { Watch(); });
}

UiScript::~UiScript()
{
    m_timer.stop();
    {
        std::lock_guard lock(m_watchMutex);
        m_watchDone = true;
    }
    m_watchWake.notify_all();
    m_watchdog.join();
}

void UiScript::Watch()
{
    std::unique_lock lock(m_watchMutex);
    // Measured from the watchdog's start: the poll's own timeout reports failure first, and the
    // grace period leaves time for Abandon to unwind the open loops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs + m_graceMs);
    if (m_watchWake.wait_until(lock, deadline, [this] { return m_watchDone; }))
        return;
    // The user-interface thread has not come back to the script: no failure could be reported
    // from there, and the test would hang.
    std::fprintf(stderr, "UiScript: the user-interface thread is blocked; the script waited for: %s\n",
                 m_watchWaiting.c_str());
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, since the blocked thread could never be joined.
    std::_Exit(EXIT_FAILURE);
}

UiScript& UiScript::When(std::string what, std::function<bool()> condition, std::function<void()> action)
{
    m_steps.push_back({std::move(what), std::move(condition), std::move(action)});
    // The waiting name is set only when the step just added is the one polled next, as when the
    // first When follows construction with m_next at 0.
    if (m_next + 1 == m_steps.size()) {
        std::lock_guard lock(m_watchMutex);
        m_watchWaiting = m_steps[m_next].what;
    }
    return *this;
}

std::string UiScript::Waiting() const
{
    return Finished() ? "nothing" : m_steps[m_next].what;
}

void UiScript::Poll()
{
    // Releasing the watchdog here lets the destructor's join return at once instead of waiting for
    // the deadline.
    if (Finished()) {
        m_timer.stop();
        std::lock_guard lock(m_watchMutex);
        m_watchDone = true;
        m_watchWake.notify_all();
        return;
    }
    {
        std::lock_guard lock(m_watchMutex);
        m_watchWaiting = m_steps[m_next].what;
    }
    // The timeout is checked before the condition, so a condition that comes true after the
    // deadline never runs its action.
    if (m_elapsed.elapsed() > m_timeoutMs) {
        m_timer.stop();
        ADD_FAILURE() << "the script stalled waiting for: " << m_steps[m_next].what;
        Abandon();
        return;
    }
    Step& step = m_steps[m_next];
    if (!step.condition())
        return;
    // The step advances before its action is posted, so later polls test the next step. singleShot
    // runs the action from the event loop rather than inside Poll, where it may open a further
    // modal loop.
    ++m_next;
    QTimer::singleShot(0, qApp, step.action);
}

void UiScript::Abandon()
{
    // Ends whatever modal loop is open, newest first, every few milliseconds until none is left.
    auto* closer = new QTimer(qApp);
    // Popups close first, then modal dialogs end with result 0, one per tick. When neither is
    // left, the timer deletes itself.
    QObject::connect(closer, &QTimer::timeout, closer, [closer] {
        QWidget* top = QApplication::activePopupWidget();
        if (top) {
            top->close();
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->done(0);
            return;
        }
        closer->deleteLater();
    });
    closer->start(5);
}

QMessageBox* TopMessageBox()
{
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

QWidget* TopDialog(const char* caption)
{
    // The main dialog's caption gains what the adapter runs once an update has read the flash.
    QWidget* top = QApplication::activeModalWidget();
    const QString wanted = QString::fromUtf8(caption);
    const QString title = top ? top->windowTitle() : QString();
    // The match is exact or a prefix followed by a space: "USB Flash" matches "USB Flash 1.1" but
    // not "USB Flashing".
    return top && top->isVisible() && (title == wanted || title.startsWith(wanted + u' ')) ? top : nullptr;
}

QWidget* Control(QWidget* window, int id)
{
    if (!window)
        return nullptr;
    // The search is recursive and returns the first match. A child without the property reads as
    // 0.
    for (QWidget* child : window->findChildren<QWidget*>())
        if (child->property(kCtrlIdProperty).toInt() == id)
            return child;
    return nullptr;
}

QWidget* Control(CDialog& dialog, int id)
{
    CWnd* item = dialog.GetDlgItem(id);
    return item ? item->GetSafeHwnd() : nullptr;
}

void Click(QWidget* widget)
{
    // ASSERT_NE returns from this helper only; the test itself goes on.
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton);
}

void TypeText(QWidget* widget, const QString& text)
{
    ASSERT_NE(widget, nullptr);
    QTest::keyClicks(widget, text);
}

void PressKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    ASSERT_NE(widget, nullptr);
    QTest::keyClick(widget, key, modifiers);
}

void Answer(QMessageBox* box, QMessageBox::StandardButton button)
{
    ASSERT_NE(box, nullptr);
    Click(box->button(button));
}

bool ChooseMenuEntry(const QString& text)
{
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu)
        return false;
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            // The entry is selected and Return pressed, so its action triggers as from the
            // keyboard. The text must match exactly, including any & mnemonic.
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
    }
    return false;
}

bool NoWindowOpen()
{
    // Hidden top-level widgets do not count as open.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            return false;
    return true;
}
