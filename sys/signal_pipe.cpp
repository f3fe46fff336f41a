/*
 * Bridges signal handlers to a descriptor that can be polled: the handler writes one byte into a
 * non-blocking pipe for each signal, and TakeSignals reads them back as a count. The pipe, the
 * action and the saved handlers live in globals because the handler can reach nothing else, which
 * is why only one instance may exist at a time.
 */
#include "sys/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

constexpr std::size_t kMaxSignals = 8;
constexpr std::size_t kDrainBytes = 64;

int g_pipe[2] = {-1, -1};
std::atomic<SignalPipe::Action> g_action{nullptr};
int g_signals[kMaxSignals];
struct sigaction g_previous[kMaxSignals];
std::size_t g_count = 0;

static_assert(std::atomic<SignalPipe::Action>::is_always_lock_free, "the handler reads the action");

extern "C" void OnSignal(int signal, siginfo_t* info, void*)
{
    // The interrupted code may be about to read errno; a failed write must not change it.
    const int saved = errno;
    if (const SignalPipe::Action action = g_action.load())
        action(signal, *info);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalPipe::SignalPipe(std::initializer_list<int> caught, Calls calls, Action action)
{
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    // The action is stored before any handler is installed, so a signal arriving at once already
    // sees it.
    g_action.store(action);
    struct sigaction handler {};
    handler.sa_sigaction = OnSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_SIGINFO | (calls == Calls::Restart ? SA_RESTART : 0);
    g_count = 0;
    for (int signal : caught) {
        // Signals past the eighth are left with their old handlers.
        if (g_count == kMaxSignals)
            break;
        g_signals[g_count] = signal;
        sigaction(signal, &handler, &g_previous[g_count]);
        ++g_count;
    }
}

SignalPipe::~SignalPipe()
{
    if (!Valid())
        return;
    // The old handlers come back before the pipe is closed, so no handler can write into a closed
    // or reused descriptor.
    for (std::size_t i = 0; i < g_count; ++i)
        sigaction(g_signals[i], &g_previous[i], nullptr);
    g_count = 0;
    g_action.store(nullptr);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

bool SignalPipe::Valid() const
{
    return g_pipe[0] >= 0;
}

int SignalPipe::WakeFd() const
{
    return g_pipe[0];
}

int SignalPipe::TakeSignals()
{
    int count = 0;
    char bytes[kDrainBytes];
    ssize_t n = 0;
    // The read end is non-blocking, so the loop ends when the pipe is empty instead of waiting.
    while ((n = read(g_pipe[0], bytes, sizeof bytes)) > 0)
        count += static_cast<int>(n);
    return count;
}
