#pragma once
// Hands the host's clock to the simulated adapter, so that the host's waits and the adapter's
// timing run on one clock (a VirtualClock in the tests).
#include "device/clock.h"
#include "driver/sim_clock.h"

class SimClockAdapter final : public sim::SimClock {
public:
    explicit SimClockAdapter(Clock& clock) : m_clock(clock) {}
    std::uint64_t NowMicros() override { return m_clock.NowMicros(); }
    void SleepUntilMicros(std::uint64_t deadline) override { m_clock.SleepUntilMicros(deadline); }

private:
    Clock& m_clock;
};
