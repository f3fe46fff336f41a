// The checks that read: the chip's identification and status, the whole flash, the edges of its
// ranges, the record sizes and the calls from a worker thread.
#include "kit/driver_check_steps.h"

#include "device/adapter.h"
#include "device/driver_api.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "device/raw_request.h"
#include "digest/sha256.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

namespace {

// Where the chip's status is read: a byte that no erase or program of the kit touches.
constexpr std::uint32_t kStatusOffset = 0;
// While the chip erases or programs, each read of it inverts this bit.
constexpr std::uint8_t kToggleBit = 0x40;
// Pieces of a whole-flash read: 1024 bytes each, so that every request is 32 bytes on a
// 32-byte boundary and the edge reads are the only requests of their shape.
constexpr std::uint16_t kAlignedSteps = kFlashSize / 1024;
// The edge reads: one byte past the largest record of the smallest data area.
constexpr std::uint16_t kEdgeLength = kRequestMinDataArea + 1;
// The record sizes are tried at a flash offset inside the loader's range and away from its edges.
constexpr std::uint32_t kProbeOffset = 0x100;
// Tried in this order: one byte, the smallest data area, one byte more than that, and a whole
// chunk. Each is sent in a record of the header plus the larger of its length and the smallest
// data area, so a single byte still travels with a full smallest data area behind it.
constexpr std::array<std::uint16_t, 4> kProbeLengths{1, kRequestMinDataArea, kRequestMinDataArea + 1, kReadChunk};
// What the worker thread reads: the loader's first sector, in pieces as an update reads.
constexpr std::uint32_t kWorkerBytes = kSectorSize;
// The sector is read in kWorkerSteps pieces of kReadChunk bytes each, the way FlashReadRange is
// asked for it.
constexpr std::uint16_t kWorkerSteps = kWorkerBytes / kReadChunk;

std::string IdText(std::uint8_t manufacturer, std::uint8_t device)
{
    return "manufacturer " + ByteText(manufacturer) + ", device " + ByteText(device);
}

// The first byte where two reads differ, and how many differ, for the evidence.
std::string Difference(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second)
{
    // at starts past the end and moves only when a byte differs; this is called only after the two
    // reads compared unequal.
    std::size_t differ = 0;
    std::size_t at = first.size();
    for (std::size_t i = 0; i < first.size(); ++i)
        if (first[i] != second[i]) {
            at = std::min(at, i);
            ++differ;
        }
    return std::to_string(differ) + " bytes differ, the first at " + OffsetText(static_cast<std::uint32_t>(at)) + ": "
           + ByteText(first[at]) + " then " + ByteText(second[at]);
}

// A single read request at offset compared with the whole read; empty when they agree.
std::string EdgeMismatch(const std::vector<std::uint8_t>& flash, std::uint32_t offset, std::uint16_t length)
{
    // The buffer starts zeroed and is then compared with flash from offset on; each caller keeps
    // offset + length within the flash.
    std::vector<std::uint8_t> bytes(length, 0);
    const std::string where = std::to_string(length) + " bytes at " + OffsetText(offset);
    if (!ReadOneRequest(offset, bytes.data(), length))
        return "the read of " + where + " was refused";
    if (std::equal(bytes.begin(), bytes.end(), flash.begin() + offset))
        return {};
    return "the read of " + where + " gave " + BytesText(bytes.data(), length) + " where the whole read gave "
           + BytesText(flash.data() + offset, length);
}

// Hands a malformed read record to the library: 32 bytes asked for at kProbeOffset in a record
// of size bytes. Empty when it was refused and left unchanged.
std::string MalformedAccepted(std::uint16_t length, std::uint32_t size)
{
    // The record's length covers the header plus the larger of length and the smallest data area,
    // as a well-formed record would. Only the size handed to the library is short.
    std::vector<std::uint8_t> record(kRequestHeaderSize + std::max<std::uint32_t>(length, kRequestMinDataArea), 0);
    const std::uint32_t address = ToDeviceAddress(kFlashReadBase, kProbeOffset);
    record[0] = kRequestRead;
    // The device address is spread over bytes 3 to 5 in this order: bits 16 to 23, then bits 0 to
    // 7, then bits 8 to 15.
    record[3] = static_cast<std::uint8_t>(address >> 16);
    record[4] = static_cast<std::uint8_t>(address);
    record[5] = static_cast<std::uint8_t>(address >> 8);
    record[8] = static_cast<std::uint8_t>(length);
    // A copy is taken before the call, so that a refusal can be checked for leaving the record as
    // it was.
    const std::vector<std::uint8_t> sent = record;
    // In both uses, size is one byte less than record.size(), so the library is told of a record
    // too small for the length in byte 8. A result of 0 counts as carried out.
    const std::int32_t result = GetDriverApi()->VelAdapterGetUsbRequest(AdapterHandle, record.data(), size);
    const std::string what = "a read of " + std::to_string(length) + " bytes in a record of " + std::to_string(size)
                             + " bytes instead of " + std::to_string(record.size());
    if (result == 0)
        return what + " was carried out; it must be refused";
    if (record != sent)
        return what + " was refused but the record was changed; it must be left as it was";
    return {};
}

} // namespace

CheckResult CheckIdentification(CheckContext& context)
{
    std::uint8_t manufacturer[2] = {};
    std::uint8_t device[2] = {};
    // The identification is read twice; a chip that answers differently each time fails before its
    // values are judged.
    for (int i = 0; i < 2; ++i)
        FlashReadId(manufacturer[i], device[i]);
    // The first read is kept even when the check fails, for the worker-thread check to compare
    // with; chipSupported is set only on a pass.
    context.manufacturer = manufacturer[0];
    context.device = device[0];
    if (manufacturer[0] != manufacturer[1] || device[0] != device[1])
        return Failed(kCheckIdentification, "the first read gave " + IdText(manufacturer[0], device[0])
                                                + ", the second " + IdText(manufacturer[1], device[1]));
    if (!IsSupportedChip(manufacturer[0], device[0]))
        return Failed(kCheckIdentification, IdText(manufacturer[0], device[0]) + " both times: not the supported chip ("
                                                + IdText(kExpectedManufacturer, kExpectedDevice) + ")");
    context.chipSupported = true;
    return Passed(kCheckIdentification, IdText(manufacturer[0], device[0]) + " both times: the supported chip");
}

CheckResult CheckStatus(CheckContext&)
{
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    const std::string where = "offset " + OffsetText(kStatusOffset);
    if (!ReadOneRequest(kStatusOffset, &first, 1) || !ReadOneRequest(kStatusOffset, &second, 1))
        return Failed(kCheckStatus, "a one-byte read of " + where + " was refused");
    const std::string read = where + " read " + ByteText(first) + " then " + ByteText(second);
    // Bit 6 is looked at before any other difference. 0x40 then 0x00 is reported as an erase or
    // program under way, and 0x01 then 0x00 as a status that changes.
    if ((first ^ second) & kToggleBit)
        return Failed(kCheckStatus, read + ": bit 6 toggles, so the chip reports an erase or program under way");
    if (first != second)
        return Failed(kCheckStatus, read + ": the chip's status changes between two reads");
    return Passed(kCheckStatus, read + ": no bit toggles, the chip is idle");
}

CheckResult CheckWholeFlash(CheckContext& context)
{
    // Nothing clears this flag, so both reads run to their end.
    const RunningFlag running{1};
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    if (ReadWholeFlash(first, kAlignedSteps, running) != WholeFlashRead::Read)
        return Failed(kCheckWholeFlash, "the first read of the whole flash failed");
    if (ReadWholeFlash(second, kAlignedSteps, running) != WholeFlashRead::Read)
        return Failed(kCheckWholeFlash, "the second read of the whole flash failed");
    if (first != second)
        return Failed(kCheckWholeFlash, "two reads of the whole flash differ: " + Difference(first, second));
    // flash is filled only when both reads agree. Otherwise it stays empty, and the edge,
    // record-size and worker-thread checks skip.
    context.flash = std::move(first);
    return Passed(kCheckWholeFlash, std::to_string(kFlashSize) + " bytes read twice in " + std::to_string(kReadChunk)
                                        + "-byte requests, byte for byte equal (SHA-256 "
                                        + Sha256Hex(context.flash.data(), context.flash.size()) + ")");
}

CheckResult CheckEdges(CheckContext& context)
{
    if (context.flash.empty())
        return Skipped(kCheckEdges, "needs two whole-flash reads that agree");
    std::vector<std::pair<std::uint32_t, std::uint16_t>> reads;
    // For each range of kPageSize bytes starting at R, this reads the first kEdgeLength bytes from
    // R and the last kEdgeLength bytes ending at R + kPageSize.
    for (std::uint32_t range = 0; range < kFlashSize; range += kPageSize) {
        reads.emplace_back(range, kEdgeLength);
        reads.emplace_back(range + kPageSize - kEdgeLength, kEdgeLength);
    }
    // The flash's last byte alone, at kFlashSize - 1, in a request of one byte.
    reads.emplace_back(kFlashSize - 1, 1);
    // The first mismatch or refusal fails the check, and the reads after it are not made.
    for (const auto& [offset, length] : reads)
        if (const std::string mismatch = EdgeMismatch(context.flash, offset, length); !mismatch.empty())
            return Failed(kCheckEdges, mismatch);
    return Passed(kCheckEdges, "the first and last " + std::to_string(kEdgeLength)
                                   + " bytes of each 32 KB range and the flash's last byte, each in one "
                                     "request, agree with the whole read");
}

CheckResult CheckRecordSizes(CheckContext& context)
{
    if (context.flash.empty())
        return Skipped(kCheckRecordSizes, "needs two whole-flash reads that agree");
    std::string sizes;
    // Each length is read in one request at kProbeOffset and compared with the whole read. The
    // evidence pairs each length with its record size, e.g. "1 byte in" header plus smallest data
    // area.
    for (const std::uint16_t length : kProbeLengths) {
        if (const std::string mismatch = EdgeMismatch(context.flash, kProbeOffset, length); !mismatch.empty())
            return Failed(kCheckRecordSizes, mismatch);
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(length) + (length == 1 ? " byte in " : " bytes in ")
                 + std::to_string(kRequestHeaderSize + std::max<std::uint32_t>(length, kRequestMinDataArea));
    }
    // Two records that are each one byte short. The first holds a full chunk in header +
    // kReadChunk - 1 bytes. The second holds kEdgeLength bytes in header + smallest data area,
    // where header + kEdgeLength was needed.
    for (const auto& [length, size] :
         {std::pair<std::uint16_t, std::uint32_t>{kReadChunk, kRequestHeaderSize + kReadChunk - 1},
          {kEdgeLength, kRequestHeaderSize + kRequestMinDataArea}})
        if (const std::string accepted = MalformedAccepted(length, size); !accepted.empty())
            return Failed(kCheckRecordSizes, accepted);
    return Passed(kCheckRecordSizes, "reads of " + sizes
                                         + " bytes of record agree with the whole read; records one "
                                           "byte short are refused and left as they were");
}

CheckResult CheckWorkerThread(CheckContext& context)
{
    if (context.flash.empty())
        return Skipped(kCheckWorkerThread, "needs two whole-flash reads that agree");
    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    std::vector<std::uint8_t> bytes(kWorkerBytes, 0);
    bool read = false;
    const RunningFlag running{1};
    // The calls come from the worker while this thread waits for it, as during an update.
    std::thread worker([&] {
        FlashReadId(manufacturer, device);
        read = FlashReadRange(0, bytes.data(), kWorkerBytes, kWorkerSteps, &running);
    });
    worker.join();
    const std::string id = IdText(manufacturer, device);
    // Compared with what the identification check stored, which is the first of its reads even
    // when that check failed.
    if (manufacturer != context.manufacturer || device != context.device)
        return Failed(kCheckWorkerThread, "from a worker thread the chip identified as " + id + ", not as "
                                              + IdText(context.manufacturer, context.device));
    if (!read)
        return Failed(kCheckWorkerThread, "from a worker thread a read of the first " + std::to_string(kWorkerBytes)
                                              + " bytes was refused");
    // The worker's bytes are compared with the first kWorkerBytes of the whole read, from offset
    // 0.
    if (!std::equal(bytes.begin(), bytes.end(), context.flash.begin()))
        return Failed(kCheckWorkerThread, "from a worker thread the first " + std::to_string(kWorkerBytes)
                                              + " bytes differ from the whole read");
    return Passed(kCheckWorkerThread, "from a worker thread, while the opening thread waited: " + id
                                          + ", and the first " + std::to_string(kWorkerBytes)
                                          + " bytes agree with the whole read");
}

// Only the name, verdict and evidence are set; kind keeps Interface, seconds 0 and details null.
CheckResult Verdicted(const char* name, Verdict verdict, std::string evidence)
{
    CheckResult result;
    result.name = name;
    result.verdict = verdict;
    result.evidence = std::move(evidence);
    return result;
}

CheckResult Passed(const char* name, std::string evidence)
{
    return Verdicted(name, Verdict::Pass, std::move(evidence));
}

CheckResult Failed(const char* name, std::string evidence)
{
    return Verdicted(name, Verdict::Fail, std::move(evidence));
}

CheckResult Skipped(const char* name, std::string evidence)
{
    return Verdicted(name, Verdict::Skip, std::move(evidence));
}

std::string ByteText(std::uint8_t value)
{
    char text[8];
    // Two upper-case hex digits after 0x: 5 gives "0x05".
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

std::string OffsetText(std::uint32_t offset)
{
    char text[16];
    // Five upper-case hex digits: 0x100 gives "0x00100".
    std::snprintf(text, sizeof text, "0x%05X", offset);
    return text;
}

std::string BytesText(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Lower-case pairs with nothing between them: {0xAB, 0x01} gives "ab01". digits has room
        // for two digits and the terminator.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

[[nodiscard]] bool ReadOneRequest(std::uint32_t offset, std::uint8_t* buffer, std::uint16_t length)
{
    // offset is a flash offset; ToDeviceAddress places it relative to kFlashReadBase before the
    // single raw read request.
    return UsbDrvMemoryRawRequest(kRequestRead, ToDeviceAddress(kFlashReadBase, offset), buffer, length);
}
