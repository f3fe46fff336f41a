#pragma once
// The time the simulated adapter runs on: its per-call latency and the length of an erase.
// The library runs on the steady clock; tests hand in a clock of their own.
#include <cstdint>

namespace sim {

class SimClock {
public:
    virtual ~SimClock() = default;
    // Monotonic microseconds since an arbitrary start. Any thread.
    virtual std::uint64_t NowMicros() = 0;
    // Returns once NowMicros() >= deadline. Any thread.
    virtual void SleepUntilMicros(std::uint64_t deadline) = 0;
};

SimClock& SteadySimClock();

} // namespace sim
