#pragma once
// The simulated adapter's fixed values, as the adapter and its flash chip see them: what the
// records it accepts look like, where its registers and flash pages are, which command cycles
// its chip knows, and what its library answers.
#include <cstdint>

namespace sim {

// The flash chip: 128 KB in 4 KB sectors; erasing sets every bit.
// What VelflashSimulatorInfo answers: the library says it drives simulated adapters.
inline constexpr const char* kSimulatorInfo = "VelFlash simulated adapters";

inline constexpr std::uint32_t kFlashBytes = 0x20000;
inline constexpr std::uint32_t kSectorBytes = 0x1000;
inline constexpr std::uint8_t kErasedByte = 0xFF;

// Device addresses: 32 KB pages; the flash is read through pages 0x80..0x83 with the window
// bit set, and written through pages 0..3 with it clear.
inline constexpr std::uint32_t kPageBytes = 0x8000;
inline constexpr std::uint16_t kPageOffsetMask = 0x7FFF;
inline constexpr std::uint16_t kWindowBit = 0x8000;
inline constexpr std::uint8_t kFirstReadPage = 0x80;
inline constexpr std::uint8_t kLastReadPage = 0x83;
inline constexpr std::uint8_t kLastWritePage = 0x03;

// Raw request records: a 16-byte head, then a data area of at least 8 bytes.
inline constexpr std::uint32_t kRecordHeadBytes = 16;
inline constexpr std::uint32_t kMinDataAreaBytes = 8;
inline constexpr std::uint8_t kCodeReadMemory = 5;
inline constexpr std::uint8_t kCodeWriteFlash = 16;
inline constexpr std::uint16_t kMaxReadBytes = 32;
inline constexpr std::uint16_t kMaxWriteFlashBytes = 8;

// Register records and the registers the adapter has.
inline constexpr std::uint32_t kRegisterRecordBytes = 32;
inline constexpr std::uint16_t kRegFlashBus = 0x604;     // one bus cycle: flags, address, data
inline constexpr std::uint16_t kRegFlashControl = 0x608; // the strobe that puts the cycle on the bus
inline constexpr std::uint16_t kRegAdapter204 = 0x204;
inline constexpr std::uint16_t kRegAdapter208 = 0x208;
inline constexpr std::uint32_t kBusFlagsMask = 0xE0000000;
inline constexpr std::uint32_t kBusCycleSet = 0xA0000000; // bits 31 and 29: a cycle is set up
inline constexpr std::uint32_t kControlStrobeLow = 0x0C000000;
inline constexpr std::uint32_t kControlStrobeHigh = 0x0E000000;

// The chip's command cycles; it decodes the low 15 address bits of a command address.
inline constexpr std::uint32_t kCommandAddressMask = 0x7FFF;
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
inline constexpr std::uint8_t kManufacturerId = 0xBF;
inline constexpr std::uint8_t kDeviceId = 0xD5;

// What the library's functions return.
inline constexpr std::int32_t kResultOk = 0;
inline constexpr std::int32_t kResultFailed = -1;
inline constexpr std::int32_t kResultRefused = 1;
inline constexpr std::int32_t kResultNoPower = 2;
inline constexpr std::int32_t kResultBadHandle = 3;
inline constexpr std::int32_t kResultBusy = 16; // another process holds the adapter

} // namespace sim
