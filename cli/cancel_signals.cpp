#include "cli/cancel_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<RunningFlag*> g_flag{nullptr};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];

static_assert(RunningFlag::is_always_lock_free, "the signal handler stores into the running flag");

void OnSignal(int)
{
    const int saved = errno;
    if (RunningFlag* flag = g_flag.load())
        flag->store(0, std::memory_order_relaxed);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

CancelSignals::CancelSignals(RunningFlag* flag)
{
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    g_flag.store(flag);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

CancelSignals::~CancelSignals()
{
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_flag.store(nullptr);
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
