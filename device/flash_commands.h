#pragma once
// Command cycles on the flash chip's bus, driven through the adapter's registers 0x604/0x608.
#include <cstdint>

// Writes one adapter register; does nothing without an adapter. The result is not looked at.
void WriteHwRegister(std::uint16_t reg, std::uint32_t value);
// One write cycle on the flash bus: six register writes.
void FlashBusWrite(std::uint32_t address, std::uint8_t data);
// The two unlock cycles, then one cycle with the address and data.
void FlashCommand(std::uint32_t address, std::uint8_t data);
// True when the chip identifies as the supported one. Always leaves identification mode.
bool FlashCheckId();
// True when the two identification bytes are those of the supported chip.
bool IsSupportedChip(std::uint8_t manufacturer, std::uint8_t device);
// The same cycles as FlashCheckId, handing out the two bytes the chip answered.
void FlashReadId(std::uint8_t& manufacturer, std::uint8_t& device);
// Erases the 4 KB sector that begins at offset; true when its first byte then reads 0xFF.
// A misaligned offset or one past the flash is refused before any bus cycle.
bool FlashEraseSector(std::uint32_t offset);
