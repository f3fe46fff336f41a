#pragma once
// Ctrl-C, SIGTERM and SIGHUP as the Cancel button: the handler clears the registered running
// flag at once and wakes whoever polls WakeFd().
#include "device/flash_range.h"

class CancelSignals {
public:
    explicit CancelSignals(RunningFlag* flag);
    ~CancelSignals();
    CancelSignals(const CancelSignals&) = delete;
    CancelSignals& operator=(const CancelSignals&) = delete;

    // Readable after a signal.
    int WakeFd() const;
    // The number of signals since the last call; drains WakeFd.
    int TakeSignals();
};
