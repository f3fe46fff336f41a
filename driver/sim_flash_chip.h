#pragma once
// A 128 KB parallel NOR flash chip with a JEDEC command state machine, driven by bus cycles.
#include "driver/sim_clock.h"
#include "driver/sim_constants.h"
#include "driver/sim_random.h"

#include <cstdint>

namespace sim {

class SimFlashChip {
public:
    // cells: kFlashBytes bytes that hold the content (a shared map of the flash file).
    SimFlashChip(std::uint8_t* cells, SimClock& clock, std::uint8_t manufacturer, std::uint8_t device,
                 std::uint32_t eraseMicros, SimRandom& random);

    // One write cycle on the chip's bus (address A16..A0, data D7..D0).
    void BusCycle(std::uint32_t address, std::uint8_t data);
    // What the chip answers at a flash offset: data, identification bytes, or erase status.
    std::uint8_t Read(std::uint32_t offset);
    // The adapter's own programming of one byte: clears bits only; nothing while the chip is
    // erasing or in identification mode.
    void Program(std::uint32_t offset, std::uint8_t data);
    // Some bits of the byte cleared, as when power fails in the middle of programming it.
    void ProgramTorn(std::uint32_t offset, std::uint8_t data);
    // Power fails: an erase under way leaves its sector half-erased.
    void PowerCut();

    // The nth byte programmed from now (1-based) programs only the bits of mask and reports
    // nothing; 0 disarms.
    void ArmLyingProgram(std::uint64_t n, std::uint8_t mask);
    // One bit that reads as value whatever is written or erased.
    void SetStuckBit(std::uint32_t offset, std::uint8_t bit, bool value);

    [[nodiscard]] bool Erasing();
    // Lets an erase under way run to its end, as a chip that keeps its power does.
    void FinishErase();
    [[nodiscard]] bool InIdentificationMode() const { return m_identification; }

private:
    enum class Step { Idle, Unlocked1, Unlocked2, EraseSetup, EraseUnlocked1, EraseUnlocked2, Program };

    void Settle(); // completes an erase whose time has passed
    void ProgramByte(std::uint32_t offset, std::uint8_t data);
    void HoldStuckBit();
    void StartErase(std::uint32_t first, std::uint32_t length);
    [[nodiscard]] static bool Is(std::uint32_t address, std::uint32_t command)
    {
        return (address & kCommandAddressMask) == command;
    }

    std::uint8_t* m_cells;
    SimClock& m_clock;
    std::uint8_t m_manufacturer;
    std::uint8_t m_device;
    std::uint32_t m_eraseMicros;
    SimRandom& m_random;
    Step m_step = Step::Idle;
    bool m_identification = false;
    bool m_erasing = false;
    std::uint32_t m_eraseStart = 0;
    std::uint32_t m_eraseLength = 0;
    std::uint64_t m_eraseEnd = 0;
    bool m_toggle = false;
    std::uint64_t m_programs = 0;
    std::uint64_t m_lieAt = 0;
    std::uint8_t m_lieMask = 0;
    bool m_stuck = false;
    std::uint32_t m_stuckOffset = 0;
    std::uint8_t m_stuckMask = 0;
    bool m_stuckValue = false;
};

} // namespace sim
