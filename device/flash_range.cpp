/*
 * Splits range reads, writes and erases into pieces, testing the stop flag before and after each
 * piece and reporting progress through one process-wide sink kept in two file-level variables.
 * Reads and writes use pieces of about length/steps bytes through FlashRead and FlashWrite. Erases
 * go one sector at a time through FlashEraseSector. A stop ends the loop without failure, so
 * callers that must tell a stop from completion check the flag themselves, as ReadWholeFlash does.
 */
#include "flash_range.h"

#include "flash_commands.h"
#include "flash_layout.h"
#include "raw_request.h"

#include <algorithm>

namespace {

// Shared by every transfer with no lock, which is why the sink may only be set while no transfer
// runs.
ProgressCallback g_callback = nullptr;
void* g_context = nullptr;

[[nodiscard]] bool Running(const RunningFlag* running)
{
    return running->load(std::memory_order_relaxed) != 0;
}

void Report(std::uint32_t done, std::uint32_t length)
{
    // done counts the bytes before the piece, so the first report is 0: done 0x10000 of length
    // 0x20000 gives 50. The loop guarantees length is nonzero here.
    g_callback(g_context, static_cast<std::int32_t>(static_cast<std::uint32_t>(done * 100u) / length));
}

// Floored and at least 1, so there can be more pieces than steps: 0x20000 with 100 steps gives
// 1310-byte pieces, 101 pieces, the last one 72 bytes.
std::uint32_t PieceSize(std::uint32_t length, std::uint16_t steps)
{
    if (steps == 0)
        return 1;
    return std::max<std::uint32_t>(length / steps, 1);
}

template <typename Transfer>
bool PiecewiseTransfer(std::uint32_t length, std::uint16_t steps, const RunningFlag* running, Transfer transfer)
{
    const std::uint32_t piece = PieceSize(length, steps);
    std::uint32_t done = 0;
    bool result = true;
    // The loop ends on a stop, a failed piece or completion. A stop leaves result true.
    while (Running(running) && result && done < length) {
        const std::uint32_t n = std::min(piece, length - done);
        result = transfer(done, n);
        // No report after a failed piece, after a stop, or when steps is 0.
        if (Running(running) && result && g_callback && steps != 0)
            Report(done, length);
        done += n;
    }
    return result;
}

} // namespace

void SetProgressSink(ProgressCallback callback, void* context)
{
    g_callback = callback;
    g_context = context;
}

[[nodiscard]] bool FlashWriteRange(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                                   std::uint16_t steps, const RunningFlag* running)
{
    return PiecewiseTransfer(length, steps, running, [&](std::uint32_t done, std::uint32_t n) {
        return FlashWrite(offset + done, data + done, n);
    });
}

[[nodiscard]] bool FlashReadRange(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length, std::uint16_t steps,
                                  const RunningFlag* running)
{
    return PiecewiseTransfer(length, steps, running, [&](std::uint32_t done, std::uint32_t n) {
        return FlashRead(offset + done, buffer + done, n);
    });
}

WholeFlashRead ReadWholeFlash(std::vector<std::uint8_t>& flash, std::uint16_t steps, const RunningFlag& running)
{
    // Zero-filled to the full size first, so after a stop the bytes not yet read stay 0.
    flash.assign(kFlashSize, 0);
    if (!FlashReadRange(0, flash.data(), kFlashSize, steps, &running))
        return WholeFlashRead::Failed;
    return running.load() == 0 ? WholeFlashRead::Stopped : WholeFlashRead::Read;
}

[[nodiscard]] bool FlashEraseRange(std::uint32_t offset, std::uint32_t length, const RunningFlag* running,
                                   std::uint32_t* erased)
{
    std::uint32_t done = 0;
    bool result = true;
    if (erased)
        *erased = 0;
    while (Running(running) && result && done < length) {
        // An offset that is not sector-aligned makes the first FlashEraseSector call return false.
        // No progress report depends on steps here.
        result = FlashEraseSector(offset + done);
        if (Running(running) && result && g_callback)
            Report(done, length);
        // The last step may be partial: length 0x1800 erases two sectors, and done goes to 0x1000,
        // then 0x1800.
        done += std::min(kSectorSize, length - done);
        // Updated only after a success, so after a failure erased holds the bytes before the
        // failing sector.
        if (result && erased)
            *erased = done;
    }
    return result;
}
