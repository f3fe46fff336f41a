/*
 * Supplies the steady and virtual clocks and picks the one the current driver session has
 * installed, falling back to the steady clock when none is set.
 */
#include "clock.h"

#include "driver_session.h"

#include <chrono>
#include <thread>

namespace {

class SteadyClockImpl final : public Clock {
public:
    std::uint64_t NowMicros() override
    {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void SleepUntilMicros(std::uint64_t deadline) override
    {
        using namespace std::chrono;
        std::this_thread::sleep_until(steady_clock::time_point(microseconds(deadline)));
    }
};

} // namespace

Clock& SteadyClock()
{
    static SteadyClockImpl clock;
    return clock;
}

void VirtualClock::SleepUntilMicros(std::uint64_t deadline)
{
    std::uint64_t now = m_now.load(std::memory_order_acquire);
    // The compare-exchange only moves time forward: if another thread already went past the
    // deadline, the loop ends without moving it back.
    while (now < deadline && !m_now.compare_exchange_weak(now, deadline, std::memory_order_acq_rel)) {
    }
}

void SetCurrentClock(Clock* clock)
{
    CurrentDriverSession().clock.store(clock, std::memory_order_release);
}

Clock& CurrentClock()
{
    Clock* clock = CurrentDriverSession().clock.load(std::memory_order_acquire);
    return clock ? *clock : SteadyClock();
}

void Sleep(std::uint32_t milliseconds)
{
    Clock& clock = CurrentClock();
    // Milliseconds are widened before multiplying, so the largest 32-bit count cannot overflow.
    clock.SleepUntilMicros(clock.NowMicros() + std::uint64_t{milliseconds} * 1000);
}
