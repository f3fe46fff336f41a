/*
 * Supplies the library's default clock: one shared instance on the steady clock.
 */
#include "driver/sim_clock.h"

#include <chrono>
#include <thread>

namespace sim {

namespace {

class SteadySimClockImpl final : public SimClock {
public:
    std::uint64_t NowMicros() override
    {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void SleepUntilMicros(std::uint64_t deadline) override
    {
        using namespace std::chrono;
        // The deadline is turned back into a steady_clock point, so it matches the values
        // NowMicros returned.
        std::this_thread::sleep_until(steady_clock::time_point(microseconds(deadline)));
    }
};

} // namespace

SimClock& SteadySimClock()
{
    static SteadySimClockImpl clock;
    return clock;
}

} // namespace sim
