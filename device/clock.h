#pragma once
// The time source behind every wait of the host and every timing of the simulated adapter.
// Programs run on the steady clock; tests install a VirtualClock so that waits cost no real time.
#include <atomic>
#include <cstdint>

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic microseconds since an arbitrary start. Any thread.
    virtual std::uint64_t NowMicros() = 0;
    // Returns once NowMicros() >= deadline. Any thread.
    virtual void SleepUntilMicros(std::uint64_t deadline) = 0;
};

Clock& SteadyClock();

// Time that moves only when someone sleeps: a sleep advances it to the deadline at once.
class VirtualClock final : public Clock {
public:
    std::uint64_t NowMicros() override { return m_now.load(std::memory_order_acquire); }
    void SleepUntilMicros(std::uint64_t deadline) override;
    void Advance(std::uint64_t micros) { m_now.fetch_add(micros, std::memory_order_acq_rel); }

private:
    std::atomic<std::uint64_t> m_now{0};
};

// The clock the host's waits use; nullptr restores the steady clock.
void SetCurrentClock(Clock* clock);
Clock& CurrentClock();

// Waits the given milliseconds on the current clock.
void Sleep(std::uint32_t milliseconds);
