#pragma once
// Fixed sizes, addresses and register values of the adapter and its flash chip.
#include <cstdint>

inline constexpr std::uint32_t kFlashSize = 0x20000; // 128 KB
inline constexpr std::uint32_t kSectorSize = 0x1000; // 4 KB erase unit
inline constexpr std::uint32_t kSectorCount = kFlashSize / kSectorSize;
inline constexpr std::uint32_t kPageSize = 0x8000; // 32 KB device-address page
inline constexpr std::uint32_t kErasedByte = 0xFF;

// Device address bases: reads go through the windowed pages 0x80.., writes through pages 0..
inline constexpr std::uint32_t kFlashReadBase = 0x808000;
inline constexpr std::uint32_t kFlashWriteBase = 0;
inline constexpr std::uint32_t kWindowBit = 0x8000;

// Raw request codes and the most data bytes one request of each may carry.
inline constexpr std::uint8_t kRequestWrite = 4;
inline constexpr std::uint8_t kRequestRead = 5;
inline constexpr std::uint8_t kRequestWriteFlash = 16;
inline constexpr std::uint32_t kWriteChunk = 1;
inline constexpr std::uint32_t kReadChunk = 32;
inline constexpr std::uint32_t kWriteFlashChunk = 8;
inline constexpr std::uint32_t kRequestHeaderSize = 16;
inline constexpr std::uint32_t kRequestMinDataArea = 8;

inline constexpr std::uint32_t kDriverOpenBlockSize = 2180;
inline constexpr std::uint32_t kHwRegisterRecordSize = 32;

// Adapter registers: 0x604 carries one flash bus cycle, 0x608 the strobe that latches it.
inline constexpr std::uint16_t kRegBusCycle = 0x604;
inline constexpr std::uint16_t kRegBusControl = 0x608;
inline constexpr std::uint16_t kRegAdapter204 = 0x204;
inline constexpr std::uint16_t kRegAdapter208 = 0x208;
inline constexpr std::uint32_t kBusCycleFlag = 0xA0000000;   // bits 29 and 31
inline constexpr std::uint32_t kBusCycleIdle = 0xE0000000;   // bits 29, 30 and 31
inline constexpr std::uint32_t kBusAddressMask = 0xFFA00000; // or-ed into the address before the shift
inline constexpr std::uint32_t kBusStrobeHigh = 0x0E000000;
inline constexpr std::uint32_t kBusStrobeLow = 0x0C000000;
inline constexpr std::uint32_t kBusCycleEnd = 0x0F000000;

// JEDEC command addresses and bytes of the supported chip.
inline constexpr std::uint32_t kUnlockAddress1 = 0x5555;
inline constexpr std::uint32_t kUnlockAddress2 = 0x2AAA;
inline constexpr std::uint8_t kUnlockData1 = 0xAA;
inline constexpr std::uint8_t kUnlockData2 = 0x55;
inline constexpr std::uint8_t kCmdIdentify = 0x90;
inline constexpr std::uint8_t kCmdReset = 0xF0;
inline constexpr std::uint8_t kCmdEraseSetup = 0x80;
inline constexpr std::uint8_t kCmdEraseSector = 0x30;
inline constexpr std::uint8_t kCmdEraseChip = 0x10;
inline constexpr std::uint8_t kCmdProgram = 0xA0;
inline constexpr std::uint8_t kExpectedManufacturer = 0xBF;
inline constexpr std::uint8_t kExpectedDevice = 0xD5;

// Host-side waits, in milliseconds.
inline constexpr std::uint32_t kIdModeWaitMs = 1;
inline constexpr std::uint32_t kEraseWaitMs = 20;
inline constexpr std::uint32_t kEraseRecheckWaitMs = 1;
inline constexpr std::uint32_t kEraseRecheckCount = 10;

// Flash layout: the loader, then three image slots.
inline constexpr std::uint32_t kLoaderOffset = 0x0000;
inline constexpr std::uint32_t kSlotLow = 0x8000;
inline constexpr std::uint32_t kSlotMiddle = 0x10000;
inline constexpr std::uint32_t kSlotHigh = 0x18000;
