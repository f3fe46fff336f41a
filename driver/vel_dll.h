/* libVelDll.so: the driver library through which a host program reaches USB receiver adapters.
 *
 * Six functions with C linkage. Every result is an int32_t; 0 means success unless a function
 * says otherwise. The library is opened once per process with VelOpen and closed with VelClose.
 *
 * Threads: VelOpen, VelGetNumAvailAdapters, VelAdapterGetHandle and VelClose are called from the
 * thread that owns the connection (the host's user-interface thread). VelAdapterGetUsbRequest and
 * SysDriverHwRegisterSet may be called from any thread, but the host makes one call at a time:
 * no two calls of the library ever overlap, and a flash command (a run of register writes) is
 * never interleaved with other calls.
 *
 * Records handed to the library are little-endian byte arrays laid out as described below; the
 * library must not assume any alignment of them.
 *
 * The open block
 *   2180 bytes that the caller fills with zeros before VelOpen. The library may use them as
 *   scratch space during the call; the caller reads nothing back.
 *
 * Adapter handles
 *   VelAdapterGetHandle opens one adapter for this process and gives its handle, a value that
 *   is never -1 (the host's "no adapter"). Each adapter has its own handle; a handle names that
 *   adapter in every later call until VelClose. While a process holds an adapter, another
 *   process that asks for it gets the busy result, 16.
 *
 * Device addresses
 *   The adapter's memory is addressed in 32 KB pages. A device address holds the offset within
 *   the page in bits 0-14, the window bit in bit 15 and the page number in bits 16-23; bits
 *   24-31 are zero. The adapter's 128 KB flash (offsets 0x00000-0x1FFFF, 32 sectors of 4 KB,
 *   an erased byte reads 0xFF) appears twice:
 *     for reading, flash page n (n = 0..3) is page 0x80 + n with the window bit set:
 *       address = ((0x80 + offset / 0x8000) << 16) | 0x8000 | (offset % 0x8000);
 *     for writing, flash page n is page n with the window bit clear:
 *       address = ((offset / 0x8000) << 16) | (offset % 0x8000).
 *
 * The raw request record (VelAdapterGetUsbRequest)
 *   offset  width  content
 *        0      1  request code: 5 reads adapter memory, 16 writes flash
 *        1      2  zero
 *        3      1  page: bits 16-23 of the device address
 *        4      2  bits 0-15 of the device address (offset in the page and the window bit)
 *        6      2  zero
 *        8      2  length: the number of data bytes
 *       10      6  zero
 *       16      n  data area, n = the larger of the length and 8; bytes past the length are zero
 *   The record's size is 16 + n bytes: 24 for a length of 8 or less, 16 + length otherwise.
 *   Code 5 reads 1 to 32 bytes into the data area. Code 16 sends 1 to 8 bytes in the data area
 *   and the adapter programs them into the flash itself: programming can only clear bits, so
 *   the bytes' sector must have been erased first. A request never crosses a 32 KB page.
 *
 * The register record (SysDriverHwRegisterSet)
 *   offset  width  content
 *        0      4  register number (a 16-bit number; the upper half is zero)
 *        4      4  zero
 *        8      4  value
 *       12     20  zero
 *   The record is 32 bytes long. The registers the host writes:
 *     0x604  the flash bus cycle: 0xA0000000 | flash address << 8 | data byte while a cycle is
 *            set up; 0xE0000000 when idle.
 *     0x608  the flash bus control: 0x0E000000 at rest; a strobe to 0x0C000000 and back to
 *            0x0E000000 puts the cycle held in 0x604 on the flash chip's bus; 0x0F000000 ends
 *            the cycle.
 *     0x204, 0x208  adapter registers the host clears (writes 0 to) before an update.
 *   Through these the host sends the flash chip's own command cycles (identification, sector
 *   erase, reset); the library passes them on and interprets none of them.
 */
#ifndef VELFLASH_VEL_DLL_H
#define VELFLASH_VEL_DLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* block: the 2180-byte open block, zero-filled by the caller. Returns 0 when the library is
 * open. Opening it again closes every adapter opened before. Connection thread. */
int32_t VelOpen(void* block);

/* count: receives the number of adapters present, indices 0 to count - 1. Returns 0 on
 * success; on failure (library not open) *count is left alone. Connection thread. */
int32_t VelGetNumAvailAdapters(uint32_t* count);

/* index: the adapter to open; handle: receives its handle. Returns 0 with *handle set; asking
 * again for an adapter this process holds gives the same handle. On failure *handle is left
 * alone and the result is 16 when another process holds the adapter, another nonzero value
 * otherwise. Connection thread. */
int32_t VelAdapterGetHandle(int32_t index, int32_t* handle);

/* handle: an open adapter; record: a raw request record of size bytes. Returns 0 when the
 * request was carried out, a read's data area then holds the bytes read. Nonzero when it was
 * refused (unknown handle, malformed record, adapter failure); the record is then unchanged.
 * Any thread, one call at a time. */
int32_t VelAdapterGetUsbRequest(int32_t handle, void* record, uint32_t size);

/* handle: an open adapter; record: a register record; size: 32. Returns 0 when the register
 * was written, which happens before the call returns and in call order; nonzero when it was
 * refused (unknown handle or register, malformed record). Any thread, one call at a time. */
int32_t SysDriverHwRegisterSet(int32_t handle, void* record, uint32_t size);

/* Closes every adapter this process opened, releasing them for other processes, and the
 * library; every handle becomes invalid. Returns 0; closing a closed library does nothing.
 * Connection thread. */
int32_t VelClose(void);

/* The project's own optional extra, which no maker's library has: present only in the simulated
 * library built with the programs. Returns a static text naming the simulator. A host looks it
 * up by name and takes its absence to mean real adapters. */
const char* VelflashSimulatorInfo(void);

#ifdef __cplusplus
}
#endif

#endif /* VELFLASH_VEL_DLL_H */
