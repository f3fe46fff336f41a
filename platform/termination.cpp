/*
 * Turns SIGINT, SIGTERM and SIGHUP into closing the application's windows. The signal pipe's
 * descriptor wakes a socket notifier, which starts a timer. Every 20 ms the timer closes the
 * active popup or modal window.
 */
#include "platform/termination.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>

namespace {
constexpr int kCloseIntervalMs = 20;
} // namespace

TerminationCloser::TerminationCloser()
    : QObject(qApp), m_signals({SIGINT, SIGTERM, SIGHUP}, SignalPipe::Calls::Interrupt)
{
    // Without a valid pipe neither the notifier nor the timer exists, so Begin never runs.
    if (!m_signals.Valid())
        return;
    m_notifier = new QSocketNotifier(m_signals.WakeFd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationCloser::Begin);
    m_closer = new QTimer(this);
    m_closer->setInterval(kCloseIntervalMs);
    connect(m_closer, &QTimer::timeout, this, &TerminationCloser::CloseTopWindow);
}

// The notifier goes before the pipe it watches.
TerminationCloser::~TerminationCloser()
{
    delete m_notifier;
}

void TerminationCloser::Begin()
{
    m_signals.TakeSignals();
    // Later signals leave a running timer alone; the first one also closes a window at once
    // instead of waiting a tick.
    if (!m_closer->isActive()) {
        m_closer->start();
        CloseTopWindow();
    }
}

void TerminationCloser::CloseTopWindow()
{
    // Only one window goes per tick, popups before modal windows, so nested windows close from the
    // top down over successive ticks.
    if (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        return;
    }
    QWidget* top = QApplication::activeModalWidget();
    if (!top)
        return;
    // A DialogWindow ignores the close event and leaves the decision to its dialog, so it may
    // still be visible after this call.
    top->close();
    // A dialog that keeps itself open on its close command ends with Enter (OK after a success).
    if (top->isVisible() && !qobject_cast<QMessageBox*>(top)) {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(top, &enter);
    }
}
