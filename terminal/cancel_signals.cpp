/*
 * Turns SIGINT, SIGTERM, SIGHUP and SIGPIPE into a cancel of the registered update or running
 * flag. The handler reaches these through process-wide atomics. The Registration fills them before
 * the SignalPipe member installs the handlers and empties them after it is destroyed, because
 * members are built in declaration order and destroyed in reverse. The handler also counts SIGINT
 * and SIGTERM so that Insisted can tell a second one.
 */
#include "terminal/cancel_signals.h"

#include "update/flash_update.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {

// The second stop signal insists.
constexpr int kInsistingStops = 2;

std::atomic<CFlashUpdate*> g_update{nullptr};
std::atomic<RunningFlag*> g_running{nullptr};
// Set to zero by each Registration; Insisted compares it with kInsistingStops.
std::atomic<int> g_stops{0};
// The parent whose SIGINT only cancels and whose SIGTERM insists; 0 for none.
std::atomic<pid_t> g_updateAllParent{0};

static_assert(RunningFlag::is_always_lock_free, "the signal handler cancels through the running flag");
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler counts the stop signals");

// Every signal cancels, but only SIGINT and SIGTERM are counted. Example: Ctrl-C twice on the
// terminal counts 1 then 2, so Insisted turns true. Under update --all, the parent's SIGINT counts
// nothing and its SIGTERM sets the count straight to 2.
void CancelInHandler(int signal, const siginfo_t& info)
{
    if (CFlashUpdate* update = g_update.load())
        update->Cancel();
    if (RunningFlag* running = g_running.load())
        running->store(0, std::memory_order_relaxed);
    if (signal != SIGINT && signal != SIGTERM)
        return;
    // si_code <= 0: sent by a process, not by the kernel for a terminal.
    const pid_t parent = g_updateAllParent.load();
    if (parent != 0 && info.si_code <= 0 && info.si_pid == parent) {
        if (signal == SIGTERM)
            g_stops.store(kInsistingStops);
        return;
    }
    g_stops.fetch_add(1);
}

constexpr std::initializer_list<int> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

} // namespace

CancelSignals::Registration::Registration(CFlashUpdate* update, RunningFlag* running, Parent parent)
{
    // The count starts over for each registration, so an earlier command's signals do not make
    // this one insist.
    g_stops.store(0);
    g_updateAllParent.store(parent == Parent::UpdateAll ? getppid() : 0);
    g_update.store(update);
    g_running.store(running);
}

CancelSignals::Registration::~Registration()
{
    g_update.store(nullptr);
    g_running.store(nullptr);
    g_updateAllParent.store(0);
}

CancelSignals::CancelSignals(CFlashUpdate& update, Parent parent)
    : m_registration(&update, nullptr, parent), m_pipe(kSignals, SignalPipe::Calls::Restart, CancelInHandler)
{
}

CancelSignals::CancelSignals(RunningFlag& running)
    : m_registration(nullptr, &running, Parent::Other), m_pipe(kSignals, SignalPipe::Calls::Restart, CancelInHandler)
{
}

bool CancelSignals::Insisted() const
{
    return g_stops.load() >= kInsistingStops;
}
