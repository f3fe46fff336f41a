// Signals as a pipe: the action runs, the pipe wakes and counts, a blocked call is interrupted
// when asked, and the handlers that were there before come back.
#include "sys/signal_pipe.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_actions{0};
std::atomic<int> g_lastSignal{0};
std::atomic<pid_t> g_lastSender{0};
void CountAction(int signal, const siginfo_t& info)
{
    g_actions.fetch_add(1);
    g_lastSignal.store(signal);
    g_lastSender.store(info.si_pid);
}

TEST(SignalPipe, RunsTheActionWakesTheLoopAndPutsTheOldHandlerBack)
{
    struct sigaction before {};
    sigaction(SIGUSR1, nullptr, &before);
    g_actions = 0;
    {
        SignalPipe pipe({SIGUSR1, SIGUSR2}, SignalPipe::Calls::Restart, CountAction);
        ASSERT_TRUE(pipe.Valid());
        EXPECT_EQ(pipe.TakeSignals(), 0);
        raise(SIGUSR1);
        raise(SIGUSR2);
        pollfd wake{pipe.WakeFd(), POLLIN, 0};
        EXPECT_EQ(poll(&wake, 1, 1000), 1);
        EXPECT_EQ(pipe.TakeSignals(), 2);
        EXPECT_EQ(pipe.TakeSignals(), 0);
        EXPECT_EQ(g_actions.load(), 2);
        // The action is told which signal came and from whom.
        EXPECT_EQ(g_lastSignal.load(), SIGUSR2);
        EXPECT_EQ(g_lastSender.load(), getpid());
    }
    struct sigaction after {};
    sigaction(SIGUSR1, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A read that waits for ever is given up when the signal comes, so the signal is seen.
TEST(SignalPipe, InterruptEndsABlockedCall)
{
    SignalPipe signals({SIGUSR1}, SignalPipe::Calls::Interrupt);
    int idle[2];
    ASSERT_EQ(pipe(idle), 0);
    const pthread_t reader = pthread_self();
    std::thread sender([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader, SIGUSR1);
    });
    char byte = 0;
    errno = 0;
    const ssize_t n = read(idle[0], &byte, 1);
    const int error = errno;
    sender.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(signals.TakeSignals(), 1);
    close(idle[0]);
    close(idle[1]);
}

} // namespace
