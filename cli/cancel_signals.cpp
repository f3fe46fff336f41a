#include "cli/cancel_signals.h"

#include "update/flash_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr std::size_t kSignalCount = std::size(kSignals);
std::atomic<CFlashUpdate*> g_update{nullptr};
std::atomic<RunningFlag*> g_running{nullptr};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[kSignalCount];

static_assert(RunningFlag::is_always_lock_free, "the signal handler cancels through the running flag");

void OnSignal(int)
{
    const int saved = errno;
    if (CFlashUpdate* update = g_update.load())
        update->Cancel();
    if (RunningFlag* running = g_running.load())
        running->store(0, std::memory_order_relaxed);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

void Install()
{
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

} // namespace

CancelSignals::CancelSignals(CFlashUpdate& update)
{
    g_update.store(&update);
    Install();
}

CancelSignals::CancelSignals(RunningFlag& running)
{
    g_running.store(&running);
    Install();
}

CancelSignals::~CancelSignals()
{
    for (std::size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_update.store(nullptr);
    g_running.store(nullptr);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int CancelSignals::WakeFd() const
{
    return g_pipe[0];
}

int CancelSignals::TakeSignals()
{
    int count = 0;
    char bytes[16];
    ssize_t n = 0;
    while ((n = read(g_pipe[0], bytes, sizeof bytes)) > 0)
        count += static_cast<int>(n);
    return count;
}
