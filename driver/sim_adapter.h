#pragma once
// The simulated adapter: answers raw memory requests and register writes the way the hardware
// does, over a flash chip whose content lives in a file. Thread-safe: tests read the trace and
// the flash while a worker drives it.
#include "driver/sim_clock.h"
#include "driver/sim_config.h"
#include "driver/sim_flash_chip.h"
#include "driver/sim_flash_file.h"
#include "driver/sim_random.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

enum class CallKind : std::uint8_t { UsbRequest, HwRegister };

struct TraceEntry {
    CallKind kind;
    std::uint64_t index; // 1-based call number since the adapter was opened
    std::int32_t result;
    std::uint32_t recordSize;
    std::vector<std::uint8_t> record; // the record as the host handed it in
    // Decoded fields: a request's code, device address and length, or a register and value.
    std::uint8_t code = 0;
    std::uint32_t address = 0;
    std::uint16_t length = 0;
    std::uint16_t reg = 0;
    std::uint32_t value = 0;
};

// A bus cycle the chip latched.
struct BusCycleEntry {
    std::uint32_t address;
    std::uint8_t data;
};

class SimAdapter {
public:
    // Opens the adapter whose flash is kept in `flashPath`. Fails (nullptr, with status and
    // message) when the flash file cannot be opened or locked.
    static std::unique_ptr<SimAdapter> Open(const SimConfig& config, const std::string& flashPath, SimClock& clock,
                                            FlashFileStatus& status, std::string& error);

    // Closing the library does not take the chip's power: an erase under way completes.
    ~SimAdapter();

    std::int32_t UsbRequest(void* record, std::uint32_t size);
    std::int32_t RegisterSet(void* record, std::uint32_t size);

    // Power fails at call `index` (1-based), before, during or after it; 0 disarms.
    void ArmPowerCut(std::uint64_t index, CutMoment moment);
    void ArmRefusal(std::uint64_t index);
    // The nth byte programmed from now programs only the bits of mask; 0 disarms.
    void ArmLyingProgram(std::uint64_t n, std::uint8_t mask);
    // The nth read request from now returns its first byte XORed with mask, once; 0 disarms.
    void ArmReadError(std::uint64_t n, std::uint8_t mask);
    // One bit of the flash that reads as value from now on, whatever is written or erased.
    void SetStuckBit(std::uint32_t offset, std::uint8_t bit, bool value);
    // Cuts the power now (as if between two calls).
    void CutPowerNow();
    [[nodiscard]] bool PowerFailed() const;

    std::uint64_t CallCount() const;
    std::vector<TraceEntry> Trace() const;
    std::vector<BusCycleEntry> BusCycles() const;
    std::map<std::uint16_t, std::uint32_t> Registers() const;
    void ClearTrace();
    // The flash content as the chip holds it now (an erase whose time has passed is done).
    std::vector<std::uint8_t> Flash();
    void WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);

private:
    SimAdapter(const SimConfig& config, SimClock& clock, std::unique_ptr<SimFlashFile> file);
    // Counts the call and decides its fate; false when it must fail without effect.
    [[nodiscard]] bool BeginCall(std::uint64_t& index, bool& cutDuring, bool& cutAfter);
    void EndCall();
    // Counts one call, applies armed faults around `handle` (which gets whether power fails
    // during it), records it and charges its latency. Called with the mutex held.
    std::int32_t Serve(bool valid, TraceEntry entry, const std::function<std::int32_t(bool)>& handle);
    std::int32_t HandleRequest(const std::uint8_t* record, std::uint32_t size, std::uint8_t* writable, bool cutDuring);
    void HandleRegister(std::uint16_t reg, std::uint32_t value);
    void Record(TraceEntry entry);

    mutable std::mutex m_mutex;
    SimConfig m_config;
    SimClock& m_clock;
    std::unique_ptr<SimFlashFile> m_file;
    SimRandom m_random;
    SimFlashChip m_chip;
    std::uint64_t m_calls = 0;
    std::uint64_t m_cutIndex;
    CutMoment m_cutMoment;
    std::uint64_t m_refuseIndex;
    std::uint64_t m_reads = 0;
    std::uint64_t m_readErrorAt = 0;
    std::uint8_t m_readErrorMask = 0xFF;
    bool m_powerFailed = false;
    std::uint64_t m_deadline;
    std::map<std::uint16_t, std::uint32_t> m_registers;
    std::vector<TraceEntry> m_trace;
    std::vector<BusCycleEntry> m_busCycles;
};

} // namespace sim
