/*
 * Simulates a NOR flash chip over a cell array the caller owns. BusCycle walks the unlock and
 * command sequences through m_step. Read answers with data, identification bytes or erase status.
 * Program, ProgramTorn and PowerCut change the cells directly. Erases are timed against SimClock
 * and finished lazily: Settle, reached through Erasing, fills the range with kErasedByte once the
 * clock passes m_eraseEnd, so the cells keep their old content until then. Each path that alters
 * cells ends in HoldStuckBit, so a bit set by SetStuckBit overrides programming, erasing and torn
 * writes.
 */
#include "driver/sim_flash_chip.h"

#include "driver/sim_constants.h"

#include <cstring>

namespace sim {

namespace {
constexpr std::uint32_t kChipEraseMicrosFactor = 4; // a whole-chip erase takes a few sector times
}

// Keeps the clock and random generator by reference, so both must outlive the chip; the cells are
// not owned.
SimFlashChip::SimFlashChip(std::uint8_t* cells, SimClock& clock, std::uint8_t manufacturer, std::uint8_t device,
                           std::uint32_t eraseMicros, SimRandom& random)
    : m_cells(cells), m_clock(clock), m_manufacturer(manufacturer), m_device(device), m_eraseMicros(eraseMicros),
      m_random(random)
{
}

void SimFlashChip::Settle()
{
    // The memset above overwrote the stuck cell, so HoldStuckBit must follow it.
    if (m_erasing && m_clock.NowMicros() >= m_eraseEnd) {
        std::memset(m_cells + m_eraseStart, kErasedByte, m_eraseLength);
        m_erasing = false;
    }
    HoldStuckBit();
}

// Completes the erase at once, whatever the clock says.
void SimFlashChip::FinishErase()
{
    if (m_erasing) {
        std::memset(m_cells + m_eraseStart, kErasedByte, m_eraseLength);
        m_erasing = false;
    }
    HoldStuckBit();
}

void SimFlashChip::ArmLyingProgram(std::uint64_t n, std::uint8_t mask)
{
    // Stores an absolute count. Example: n = 3 with 10 bytes programmed so far arms cycle 13.
    // ProgramByte increments before comparing, so m_lieAt = 0 is not reached.
    m_lieAt = n ? m_programs + n : 0;
    m_lieMask = mask;
}

void SimFlashChip::SetStuckBit(std::uint32_t offset, std::uint8_t bit, bool value)
{
    m_stuck = true;
    // Example: bit 9 becomes bit 1, mask 0x02. The bit is applied at once, not only at the next
    // write.
    m_stuckOffset = offset & (kFlashBytes - 1);
    m_stuckMask = static_cast<std::uint8_t>(1u << (bit & 7));
    m_stuckValue = value;
    HoldStuckBit();
}

void SimFlashChip::HoldStuckBit()
{
    if (!m_stuck)
        return;
    if (m_stuckValue)
        m_cells[m_stuckOffset] |= m_stuckMask;
    else
        m_cells[m_stuckOffset] &= static_cast<std::uint8_t>(~m_stuckMask);
}

// Programming clears bits only; the lying cycle clears only those its mask lets through.
void SimFlashChip::ProgramByte(std::uint32_t offset, std::uint8_t data)
{
    ++m_programs;
    // Bits outside the mask are forced to 1, so they clear nothing. Example: data 0x00 with mask
    // 0x0F gives 0xF0, so only the low four bits are cleared.
    if (m_programs == m_lieAt)
        data = static_cast<std::uint8_t>(data | ~m_lieMask);
    // AND can only clear bits, so programming a 0 back to 1 needs an erase.
    m_cells[offset & (kFlashBytes - 1)] &= data;
    HoldStuckBit();
}

bool SimFlashChip::Erasing()
{
    // A query can itself end an erase whose time has passed.
    Settle();
    return m_erasing;
}

void SimFlashChip::StartErase(std::uint32_t first, std::uint32_t length)
{
    m_erasing = true;
    m_eraseStart = first;
    m_eraseLength = length;
    // Example: eraseMicros 1000 gives 4000 µs for a whole-chip erase.
    const std::uint32_t micros = length == kFlashBytes ? m_eraseMicros * kChipEraseMicrosFactor : m_eraseMicros;
    m_eraseEnd = m_clock.NowMicros() + micros;
    // With eraseMicros 0 the erase completes inside this call.
    Settle();
}

void SimFlashChip::BusCycle(std::uint32_t address, std::uint8_t data)
{
    if (Erasing())
        return; // an embedded erase ignores the bus
    address &= kFlashBytes - 1;
    // Inside the Program step a reset byte is not treated as a reset; it is programmed as data.
    if (data == kCmdReset && m_step != Step::Program) {
        m_step = Step::Idle;
        m_identification = false;
        return;
    }
    const Step step = m_step;
    // Only a matching case below sets a new step; every other cycle leaves the chip idle.
    m_step = Step::Idle; // any cycle that does not continue a sequence returns to read mode
    switch (step) {
    case Step::Idle:
        if (Is(address, kUnlockAddress1) && data == kUnlockData1)
            m_step = Step::Unlocked1;
        break;
    case Step::Unlocked1:
        if (Is(address, kUnlockAddress2) && data == kUnlockData2)
            m_step = Step::Unlocked2;
        break;
    case Step::Unlocked2:
        if (!Is(address, kUnlockAddress1))
            break;
        // Identify leaves the step idle, so later unlock sequences still work while identification
        // is on.
        if (data == kCmdIdentify)
            m_identification = true;
        else if (data == kCmdEraseSetup)
            m_step = Step::EraseSetup;
        else if (data == kCmdProgram)
            m_step = Step::Program;
        break;
    case Step::EraseSetup:
        if (Is(address, kUnlockAddress1) && data == kUnlockData1)
            m_step = Step::EraseUnlocked1;
        break;
    case Step::EraseUnlocked1:
        if (Is(address, kUnlockAddress2) && data == kUnlockData2)
            m_step = Step::EraseUnlocked2;
        break;
    case Step::EraseUnlocked2:
        // The sector erase takes any address and aligns it down. Example, with 4 KB sectors:
        // 0x1234 erases 0x1000 to 0x1FFF.
        if (data == kCmdEraseSector)
            StartErase(address & ~(kSectorBytes - 1), kSectorBytes);
        else if (data == kCmdEraseChip && Is(address, kUnlockAddress1))
            StartErase(0, kFlashBytes);
        break;
    case Step::Program:
        // A program command given in identification mode is dropped.
        if (!m_identification)
            ProgramByte(address, data);
        break;
    }
}

std::uint8_t SimFlashChip::Read(std::uint32_t offset)
{
    if (Erasing()) {
        // Status: bit 7 low until done, bit 6 toggling on every read.
        m_toggle = !m_toggle;
        return m_toggle ? 0x40 : 0x00;
    }
    if (m_identification)
        return (offset & 1) ? m_device : m_manufacturer;
    return m_cells[offset & (kFlashBytes - 1)];
}

void SimFlashChip::Program(std::uint32_t offset, std::uint8_t data)
{
    // Abandons any partly entered bus sequence.
    m_step = Step::Idle;
    if (Erasing() || m_identification)
        return;
    ProgramByte(offset, data);
}

void SimFlashChip::ProgramTorn(std::uint32_t offset, std::uint8_t data)
{
    // Unlike Program, this does not count toward the lying cycle and does not reset m_step.
    if (Erasing() || m_identification)
        return;
    // Of the bits the program would clear, a random subset got cleared.
    const std::uint8_t clearing = static_cast<std::uint8_t>(~data);
    // Example: data 0xF0 clears at most 0x0F; a random 0x05 clears only bits 0 and 2.
    m_cells[offset & (kFlashBytes - 1)] &= static_cast<std::uint8_t>(~(clearing & m_random.Byte()));
    HoldStuckBit();
}

void SimFlashChip::PowerCut()
{
    // Erasing settles first, so an erase already due completes in full instead of being torn.
    if (!Erasing())
        return;
    // Each bit that was 0 has become 1, or not.
    for (std::uint32_t i = 0; i < m_eraseLength; ++i)
        m_cells[m_eraseStart + i] |= m_random.Byte();
    m_erasing = false;
    m_step = Step::Idle;
    m_identification = false;
    HoldStuckBit();
}

} // namespace sim
