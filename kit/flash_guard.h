#pragma once
// What keeps the adapter's firmware out of the kit's reach while it writes the free slot: the
// whole flash saved to a file first, the whole flash read back after each write and compared
// outside the slot, and what changed there written back from the saved copy.
#include <cstdint>
#include <string>
#include <vector>

class FlashGuard {
public:
    // saved: the whole flash as two equal reads gave it; slot: the offset of the 32 KB slot the
    // kit may write.
    FlashGuard(std::vector<std::uint8_t> saved, std::uint32_t slot);

    // Writes the saved flash to a new file (never over one) in folder, mode 0600. False with the
    // reason.
    [[nodiscard]] bool SaveBackup(const std::string& folder, std::uint32_t adapter, std::string* err);
    const std::string& BackupPath() const { return m_backup; }

    // Reads the whole flash back. Empty when it could be read and nothing outside the slot
    // changed; else what changed, from the first changed offset with both bytes, or that the
    // read failed. *read says whether the flash could be read.
    std::string OutsideChange(bool* read);
    // Erases each sector outside the slot that changed and programs the saved bytes into it (its
    // first byte last), then reads the whole flash back. What it did, in one sentence; *restored
    // says whether the flash outside the slot is as saved again.
    std::string Restore(bool* restored);

private:
    [[nodiscard]] bool InSlot(std::uint32_t offset) const { return offset >= m_slot && offset - m_slot < kSlotSpan; }
    static constexpr std::uint32_t kSlotSpan = 0x8000;

    std::vector<std::uint8_t> m_saved;
    std::vector<std::uint8_t> m_now;
    std::uint32_t m_slot;
    std::string m_backup;
};
