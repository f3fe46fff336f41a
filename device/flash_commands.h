#pragma once
// Command cycles on the flash chip's bus, driven through the adapter's registers 0x604/0x608.
#include <cstdint>

// The driver calls of each operation below, for the estimates of how far a long operation has come.
// One bus cycle: six register writes.
inline constexpr std::uint64_t kFlashBusWriteCalls = 6;
// One command: the two unlock cycles and the command's own cycle.
inline constexpr std::uint64_t kFlashCommandCalls = 3 * kFlashBusWriteCalls;
// FlashReadId and FlashCheckId: the strobe, the identify command, the two byte reads and the reset
// command.
inline constexpr std::uint64_t kFlashReadIdCalls = 1 + kFlashCommandCalls + 2 + kFlashCommandCalls;
// FlashEraseSector of a sector that reads erased at the first look: the strobe, the erase set-up
// and sector commands, and the read of its first byte.
inline constexpr std::uint64_t kFlashEraseSectorCalls = 1 + 2 * kFlashCommandCalls + 1;

// Writes one adapter register; does nothing without an adapter. The result is not looked at.
void WriteHwRegister(std::uint16_t reg, std::uint32_t value);
// One write cycle on the flash bus: six register writes.
void FlashBusWrite(std::uint32_t address, std::uint8_t data);
// The two unlock cycles, then one cycle with the address and data.
void FlashCommand(std::uint32_t address, std::uint8_t data);
// True when the chip identifies as the supported one. Always leaves identification mode.
[[nodiscard]] bool FlashCheckId();
// True when the two identification bytes are those of the supported chip.
[[nodiscard]] bool IsSupportedChip(std::uint8_t manufacturer, std::uint8_t device);
// The same cycles as FlashCheckId, handing out the two bytes the chip answered.
void FlashReadId(std::uint8_t& manufacturer, std::uint8_t& device);
// Erases the 4 KB sector that begins at offset; true when its first byte then reads 0xFF.
// A misaligned offset or one past the flash is refused before any bus cycle.
[[nodiscard]] bool FlashEraseSector(std::uint32_t offset);
