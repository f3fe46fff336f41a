/*
 * Drives the flash chip by writing adapter registers: each bus cycle is a fixed run of six
 * register writes, and each command puts the two unlock cycles in front of its own cycle.
 * Identification and sector erase string commands, host sleeps and byte reads together, and the
 * byte reads go through raw read requests (FlashReadByte), not through registers. Every register
 * write is counted before the driver call, and its result is never checked.
 */
#include "flash_commands.h"

#include "adapter.h"
#include "call_counter.h"
#include "clock.h"
#include "driver_api.h"
#include "flash_layout.h"
#include "raw_request.h"

#include <array>

void WriteHwRegister(std::uint16_t reg, std::uint32_t value)
{
    const DriverApi* api = GetDriverApi();
    if (AdapterHandle == -1 || !api)
        return;
    // The record is all zero except the register number, little-endian in bytes 0-1, and the
    // value, little-endian in bytes 8-11; register 0x604 gives record[0]=0x04 and record[1]=0x06.
    std::array<std::uint8_t, kHwRegisterRecordSize> record{};
    record[0] = static_cast<std::uint8_t>(reg);
    record[1] = static_cast<std::uint8_t>(reg >> 8);
    for (int i = 0; i < 4; ++i)
        record[8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    // Counted before the call, so the count holds every write handed over, accepted or not.
    CountDriverCall();
    api->SysDriverHwRegisterSet(AdapterHandle, record.data(), kHwRegisterRecordSize);
}

void FlashBusWrite(std::uint32_t address, std::uint8_t data)
{
    // The 32-bit shift drops the top byte: address 0x5555 with data 0xAA gives (0xFFA05555 << 8) |
    // 0xAA = 0xA05555AA. The strobe then goes high, low and high to latch the cycle, and the end
    // and idle values close it, in the order kFlashBusWriteCalls counts.
    WriteHwRegister(kRegBusCycle, ((address | kBusAddressMask) << 8) | data);
    WriteHwRegister(kRegBusControl, kBusStrobeHigh);
    WriteHwRegister(kRegBusControl, kBusStrobeLow);
    WriteHwRegister(kRegBusControl, kBusStrobeHigh);
    WriteHwRegister(kRegBusControl, kBusCycleEnd);
    WriteHwRegister(kRegBusCycle, kBusCycleIdle);
}

void FlashCommand(std::uint32_t address, std::uint8_t data)
{
    FlashBusWrite(kUnlockAddress1, kUnlockData1);
    FlashBusWrite(kUnlockAddress2, kUnlockData2);
    FlashBusWrite(address, data);
}

void FlashReadId(std::uint8_t& manufacturer, std::uint8_t& device)
{
    // The reset command is sent whatever bytes came back, so the chip is out of identification
    // mode even when FlashCheckId then reports a mismatch.
    WriteHwRegister(kRegBusControl, kBusStrobeHigh);
    FlashCommand(kUnlockAddress1, kCmdIdentify);
    Sleep(kIdModeWaitMs);
    manufacturer = FlashReadByte(0);
    device = FlashReadByte(1);
    FlashCommand(kUnlockAddress1, kCmdReset);
    Sleep(kIdModeWaitMs);
}

[[nodiscard]] bool FlashCheckId()
{
    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    FlashReadId(manufacturer, device);
    return IsSupportedChip(manufacturer, device);
}

[[nodiscard]] bool IsSupportedChip(std::uint8_t manufacturer, std::uint8_t device)
{
    return manufacturer == kExpectedManufacturer && device == kExpectedDevice;
}

// 0x1000 passes, while 0x1001 (misaligned) and 0x20000 (kFlashSize) are refused.
[[nodiscard]] bool FlashEraseSector(std::uint32_t offset)
{
    // An offset past the flash would wrap on the chip's address lines and erase the loader.
    if (offset % kSectorSize != 0 || offset >= kFlashSize)
        return false;
    WriteHwRegister(kRegBusControl, kBusStrobeHigh);
    FlashCommand(kUnlockAddress1, kCmdEraseSetup);
    // The sector command carries the sector's own offset as its address, after a full unlock
    // sequence, so one erase costs six bus cycles.
    FlashCommand(offset, kCmdEraseSector);
    Sleep(kEraseWaitMs);
    // Only the first byte of the sector is checked. A failed read gives 0x00, which counts as not
    // erased.
    if (FlashReadByte(offset) == kErasedByte)
        return true;
    // Parts of this kind may take up to 25 ms; give a slow but healthy chip a little longer.
    for (std::uint32_t i = 0; i < kEraseRecheckCount; ++i) {
        Sleep(kEraseRecheckWaitMs);
        if (FlashReadByte(offset) == kErasedByte)
            return true;
    }
    // Reached after kEraseWaitMs plus kEraseRecheckCount rechecks of kEraseRecheckWaitMs each, so
    // at most 20 + 10 × 1 = 30 ms of host waits.
    return false;
}
