#pragma once
// Raw memory requests to the adapter, and flash reads and writes built on them.
#include <cstdint>
#include <cstdio>

// One request of code bRequest (5 read, 16 write flash, 4 write) of wLength bytes at dwAddr.
// Prints a failure line ("ERROR: ...") when the library refuses it, on the failure stream.
// Where the failure line of a refused request goes: standard output unless a program chose
// otherwise before opening the adapter (velflash-cli --json keeps standard output for JSON).
void SetRequestFailureStream(std::FILE* stream);

[[nodiscard]] bool UsbDrvMemoryRawRequest(std::uint8_t bRequest, std::uint32_t dwAddr, std::uint8_t* buffer,
                                          std::uint16_t wLength);

// A transfer of any length, split into requests that never cross a 32 KB page and never carry
// more than the code's chunk. Stops at the first failed request. False at once without an adapter.
[[nodiscard]] bool MemoryTransfer(std::uint8_t bRequest, std::uint32_t dwAddr, std::uint8_t* buffer,
                                  std::uint32_t length);

// One byte by request 5; 0x00 when the read failed.
std::uint8_t MemoryReadByte(std::uint32_t dwAddr);

std::uint32_t ToDeviceAddress(std::uint32_t base, std::uint32_t offset);
std::uint32_t ToLinearAddress(std::uint32_t dwAddr);

[[nodiscard]] bool FlashRead(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length);
// Has the adapter program the bytes; reads nothing back.
[[nodiscard]] bool FlashWrite(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length);
std::uint8_t FlashReadByte(std::uint32_t offset);
