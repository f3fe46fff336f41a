#pragma once
// Ctrl-C, SIGTERM, SIGHUP and a closed output pipe (SIGPIPE) as the Cancel button: the handler
// cancels the registered update (or clears the registered flag of a plain transfer) at once and
// wakes whoever polls WakeFd().
#include "device/flash_range.h"
#include "sys/signal_pipe.h"

class CFlashUpdate;

class CancelSignals {
public:
    explicit CancelSignals(CFlashUpdate& update);
    explicit CancelSignals(RunningFlag& running);
    CancelSignals(const CancelSignals&) = delete;
    CancelSignals& operator=(const CancelSignals&) = delete;

    // Readable after a signal.
    int WakeFd() const { return m_pipe.WakeFd(); }
    // The number of signals since the last call; drains WakeFd.
    int TakeSignals() { return m_pipe.TakeSignals(); }

private:
    // What the handler cancels, registered before the handlers go in and cleared after they go.
    struct Registration {
        Registration(CFlashUpdate* update, RunningFlag* running);
        ~Registration();
    };
    Registration m_registration;
    SignalPipe m_pipe;
};
