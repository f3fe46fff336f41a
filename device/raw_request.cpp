/*
 * Builds request records (a 16-byte header followed by a data area) and hands each one to the
 * driver's VelAdapterGetUsbRequest. MemoryTransfer cuts longer transfers into requests bounded by
 * 32 KB pages and by the chunk size of each request code. The flash functions map chip offsets to
 * device addresses in the windowed read pages or in the write pages. Refused requests print a line
 * to the current session's failure stream.
 */
#include "raw_request.h"

#include "adapter.h"
#include "call_counter.h"
#include "driver_api.h"
#include "driver_session.h"
#include "flash_layout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

std::uint32_t RecordSize(std::uint16_t wLength)
{
    // The data area is never smaller than 8 bytes: wLength 1 gives a 24-byte record, and wLength
    // 32 gives 48.
    return wLength <= kRequestMinDataArea ? kRequestHeaderSize + kRequestMinDataArea : kRequestHeaderSize + wLength;
}

// Any other code gets 0, which makes MemoryTransfer refuse it before any request.
std::uint32_t ChunkFor(std::uint8_t bRequest)
{
    switch (bRequest) {
    case kRequestWrite:
        return kWriteChunk;
    case kRequestRead:
        return kReadChunk;
    case kRequestWriteFlash:
        return kWriteFlashChunk;
    default:
        return 0;
    }
}

// Success only when the driver returns 0. The call is counted even when it fails.
[[nodiscard]] bool CallDriver(std::uint8_t* record, std::uint32_t size)
{
    const DriverApi* api = GetDriverApi();
    if (!api)
        return false;
    CountDriverCall();
    return api->VelAdapterGetUsbRequest(AdapterHandle, record, size) == 0;
}

} // namespace

void SetRequestFailureStream(std::FILE* stream)
{
    // Kept in the session in force, so a newly owned DriverSession starts over with standard
    // output.
    CurrentDriverSession().requestFailureStream = stream;
}

[[nodiscard]] bool UsbDrvMemoryRawRequest(std::uint8_t bRequest, std::uint32_t dwAddr, std::uint8_t* buffer,
                                          std::uint16_t wLength)
{
    bool ok = false;
    const std::uint32_t size = RecordSize(wLength);
    std::vector<std::uint8_t> record;
    // An allocation failure becomes a refused request, with its failure line, instead of an
    // exception.
    try {
        record.assign(size, 0);
    } catch (const std::bad_alloc&) {
        record.clear();
    }
    if (!record.empty()) {
        // The address is split into byte 3 (bits 16-23), byte 4 (bits 0-7) and byte 5 (bits 8-15):
        // 0x808123 gives 0x80, 0x23 and 0x81. The length is little-endian in bytes 8-9.
        record[0] = bRequest;
        record[3] = static_cast<std::uint8_t>(dwAddr >> 16);
        record[4] = static_cast<std::uint8_t>(dwAddr);
        record[5] = static_cast<std::uint8_t>(dwAddr >> 8);
        record[8] = static_cast<std::uint8_t>(wLength);
        record[9] = static_cast<std::uint8_t>(wLength >> 8);
        if ((bRequest == kRequestWrite || bRequest == kRequestWriteFlash) && wLength > 0)
            std::memcpy(record.data() + kRequestHeaderSize, buffer, wLength);
        ok = CallDriver(record.data(), size);
        // The data is copied back only on success, so a failed read leaves buffer untouched.
        if (ok && bRequest == kRequestRead && wLength > 0)
            std::memcpy(buffer, record.data() + kRequestHeaderSize, wLength);
    }
    if (!ok) {
        std::FILE* configured = CurrentDriverSession().requestFailureStream;
        std::FILE* stream = configured ? configured : stdout;
        std::fprintf(stream, "ERROR: UsbDrvMemoryRawRequest( bRequest=%d, dwAddr=0x%" PRIx32 ", wLength=%d ) failed\n",
                     static_cast<int>(bRequest), dwAddr, static_cast<int>(wLength));
        std::fflush(stream);
    }
    return ok;
}

[[nodiscard]] bool MemoryTransfer(std::uint8_t bRequest, std::uint32_t dwAddr, std::uint8_t* buffer,
                                  std::uint32_t length)
{
    const std::uint32_t chunk = ChunkFor(bRequest);
    if (chunk == 0 || AdapterHandle == -1)
        return false;
    std::uint32_t linear = ToLinearAddress(dwAddr);
    const std::uint32_t window = dwAddr & kWindowBit;
    while (length > 0) {
        // Example: linear 0x7FF0 with length 0x20 ends on page 1, so the first segment is 0x8000 −
        // 0x7FF0 = 0x10 bytes, and the next one starts at 0x8000.
        const bool samePage = (linear >> 15) == ((linear + length - 1) >> 15);
        const std::uint32_t segment = samePage ? length : kPageSize - (linear % kPageSize);
        // The page number goes into bits 16 and up, the in-page offset into the low 15 bits, and
        // bit 15 is copied from the caller's address: linear 0x8000 with the window bit gives
        // 0x18000.
        std::uint32_t address = ((linear >> 15) << 16) | (linear & 0x7FFF) | window;
        std::uint32_t left = segment;
        while (left > 0) {
            // A 100-byte read inside one page goes as 32, 32, 32 and 4 bytes.
            const std::uint32_t n = std::min(chunk, left);
            // Bytes moved before the failure stay moved. No later request is made.
            if (!UsbDrvMemoryRawRequest(bRequest, address, buffer, static_cast<std::uint16_t>(n)))
                return false;
            buffer += n;
            address += n;
            left -= n;
        }
        linear += segment;
        length -= segment;
    }
    return true;
}

std::uint8_t MemoryReadByte(std::uint32_t dwAddr)
{
    std::uint8_t byte = 0;
    // A refused read gives 0x00 whatever the library left in the byte; its failure line is printed.
    if (!UsbDrvMemoryRawRequest(kRequestRead, dwAddr, &byte, 1))
        byte = 0;
    return byte;
}

std::uint32_t ToDeviceAddress(std::uint32_t base, std::uint32_t offset)
{
    // Offset 0x9000 from the read base gives 0x808000 + 0x1000 + 0x10000 = 0x819000.
    // ToLinearAddress turns that into 0x409000, and MemoryTransfer rebuilds 0x819000 from it.
    return base + (offset % kPageSize) + (offset / kPageSize) * 0x10000;
}

std::uint32_t ToLinearAddress(std::uint32_t dwAddr)
{
    // Bit 15 and the bits above the page number's place are not kept. MemoryTransfer takes the
    // window bit from the original address.
    return (dwAddr >> 16) * kPageSize + (dwAddr & 0x7FFF);
}

[[nodiscard]] bool FlashRead(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length)
{
    return MemoryTransfer(kRequestRead, ToDeviceAddress(kFlashReadBase, offset), buffer, length);
}

[[nodiscard]] bool FlashWrite(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
{
    // Write requests only copy from the buffer.
    return MemoryTransfer(kRequestWriteFlash, ToDeviceAddress(kFlashWriteBase, offset), const_cast<std::uint8_t*>(data),
                          length);
}

// A single one-byte read request, giving 0x00 when it fails.
std::uint8_t FlashReadByte(std::uint32_t offset)
{
    return MemoryReadByte(ToDeviceAddress(kFlashReadBase, offset));
}
