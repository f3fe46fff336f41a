#pragma once
// SIGINT, SIGTERM and SIGHUP end the program the way a user would: every open window is given
// its close command, newest first (a running update is cancelled and waited for; a dialog that
// refuses to close, as the progress dialog after a success, gets Enter; a message box takes its
// Esc answer), so that the driver connection is closed as on any other way out. A system call
// the signal lands in is interrupted rather than resumed, so that a blocked call cannot hold
// the program.
#include "sys/signal_pipe.h"

#include <QObject>

class QSocketNotifier;
class QTimer;

class TerminationCloser : public QObject {
public:
    // User-interface thread, after the application object exists. Installs the handlers.
    TerminationCloser();
    // Puts back the handlers that were there before.
    ~TerminationCloser() override;

private:
    void Begin();
    void CloseTopWindow();

    SignalPipe m_signals;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_closer = nullptr;
};
