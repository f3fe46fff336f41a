#pragma once
// Ctrl-C, SIGTERM, SIGHUP and a closed output pipe (SIGPIPE) as the Cancel button: the handler
// cancels the registered update (or clears the registered flag of a plain transfer) at once and
// wakes whoever polls WakeFd().
#include "device/flash_range.h"

class CFlashUpdate;

class CancelSignals {
public:
    explicit CancelSignals(CFlashUpdate& update);
    explicit CancelSignals(RunningFlag& running);
    ~CancelSignals();
    CancelSignals(const CancelSignals&) = delete;
    CancelSignals& operator=(const CancelSignals&) = delete;

    // Readable after a signal.
    int WakeFd() const;
    // The number of signals since the last call; drains WakeFd.
    int TakeSignals();
};
