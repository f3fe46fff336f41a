#pragma once
// Signals turned into something a loop can wait for: while an instance lives, each of its
// signals runs an optional action in the handler (it must be async-signal-safe), which is told
// the signal and who sent it, and makes WakeFd() readable. One instance at a time; the handlers that were there before
// come back when it goes.
#include <signal.h>

#include <initializer_list>

class SignalPipe {
public:
    using Action = void (*)(int signal, const siginfo_t& info);
    // Restart: a system call that the signal lands in goes on (the caller polls WakeFd anyway).
    // Interrupt: it returns EINTR, so that a call blocked elsewhere cannot keep the program
    // from seeing the signal.
    enum class Calls { Restart, Interrupt };

    SignalPipe(std::initializer_list<int> caught, Calls calls, Action action = nullptr);
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // False when no pipe could be made; the signals then keep their handlers.
    [[nodiscard]] bool Valid() const;
    // Readable after a signal.
    int WakeFd() const;
    // The number of signals since the last call; drains WakeFd.
    int TakeSignals();
};
