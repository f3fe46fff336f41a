/*
 * Routes the listed signals to a cancel of whatever one CancelSignals object registered: either an
 * update or a running flag. Each constructor leaves one of the two pointers null.
 */
#include "cli/cancel_signals.h"

#include "update/flash_update.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<CFlashUpdate*> g_update{nullptr};
std::atomic<RunningFlag*> g_running{nullptr};

// The handler stores into the flag, so its atomic must work without a lock.
static_assert(RunningFlag::is_always_lock_free, "the signal handler cancels through the running flag");

void CancelInHandler()
{
    if (CFlashUpdate* update = g_update.load())
        update->Cancel();
    if (RunningFlag* running = g_running.load())
        running->store(0, std::memory_order_relaxed);
}

// SIGPIPE is caught as well, so a closed output cancels the run instead of ending the process at
// once.
constexpr std::initializer_list<int> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

} // namespace

CancelSignals::Registration::Registration(CFlashUpdate* update, RunningFlag* running)
{
    g_update.store(update);
    g_running.store(running);
}

CancelSignals::Registration::~Registration()
{
    g_update.store(nullptr);
    g_running.store(nullptr);
}

CancelSignals::CancelSignals(CFlashUpdate& update)
    : m_registration(&update, nullptr), m_pipe(kSignals, SignalPipe::Calls::Restart, CancelInHandler)
{
}

CancelSignals::CancelSignals(RunningFlag& running)
    : m_registration(nullptr, &running), m_pipe(kSignals, SignalPipe::Calls::Restart, CancelInHandler)
{
}
