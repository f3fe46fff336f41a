#pragma once
// Ctrl-C, SIGTERM, SIGHUP and a closed output pipe (SIGPIPE) as the Cancel button: the handler
// cancels the registered update (or clears the registered flag of a plain transfer) at once and
// wakes whoever polls WakeFd(). A second SIGINT or SIGTERM insists: the program is to end at once
// instead of waiting for the update to stop.
#include "device/flash_range.h"
#include "i18n/mark.h"
#include "sys/signal_pipe.h"

// What the first signal's Cancel says: for one update.
inline constexpr const char* kTextCancellingUpdate = N_("Cancelling: the update stops after the piece in progress.");

class CFlashUpdate;

class CancelSignals {
public:
    // Who the parent process is. UpdateAll: update --all, which cancels its child with SIGINT and
    // insists with SIGTERM; its SIGINT is not counted, as Ctrl-C on the terminal reaches the
    // child as well as the parent.
    enum class Parent { Other, UpdateAll };

    explicit CancelSignals(CFlashUpdate& update, Parent parent = Parent::Other);
    explicit CancelSignals(RunningFlag& running);
    CancelSignals(const CancelSignals&) = delete;
    CancelSignals& operator=(const CancelSignals&) = delete;

    // Readable after a signal.
    int WakeFd() const { return m_pipe.WakeFd(); }
    // The number of signals since the last call; drains WakeFd.
    int TakeSignals() { return m_pipe.TakeSignals(); }
    // A SIGINT or SIGTERM came after one that had cancelled already.
    [[nodiscard]] bool Insisted() const;

private:
    // What the handler cancels, registered before the handlers go in and cleared after they go.
    struct Registration {
        Registration(CFlashUpdate* update, RunningFlag* running, Parent parent);
        ~Registration();
    };
    Registration m_registration;
    SignalPipe m_pipe;
};
