#pragma once
// Range transfers cut into pieces, with progress reports and a stop flag between pieces.
#include <atomic>
#include <cstdint>
#include <vector>

// Nonzero: go on. Zero: stop after the piece in progress. Written by the UI thread, read by the worker.
using RunningFlag = std::atomic<std::uint8_t>;

// Called on the worker thread after each successful piece with the share done before it (0..99).
using ProgressCallback = void (*)(void* context, std::int32_t percent);

// Replaces the process-wide progress sink; (nullptr, nullptr) clears it. Worker thread, before
// any transfer, or any thread while no transfer runs.
void SetProgressSink(ProgressCallback callback, void* context);

// The progress sink for the life of this object, cleared when it goes, however the scope ends.
class ScopedProgressSink {
public:
    ScopedProgressSink(ProgressCallback callback, void* context) { SetProgressSink(callback, context); }
    ~ScopedProgressSink() { SetProgressSink(nullptr, nullptr); }
    ScopedProgressSink(const ScopedProgressSink&) = delete;
    ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;
};

// steps: the number of pieces wanted; 0 means one-byte pieces and no reports.
[[nodiscard]] bool FlashWriteRange(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                                   std::uint16_t steps, const RunningFlag* running);
[[nodiscard]] bool FlashReadRange(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length, std::uint16_t steps,
                                  const RunningFlag* running);
// How a read of the whole flash ended: every byte read, a transfer failed, or the stop flag ended
// it between pieces (FlashReadRange then reports success, but flash holds only part of the chip).
enum class WholeFlashRead { Read, Failed, Stopped };
// The whole flash, kFlashSize bytes, into flash.
WholeFlashRead ReadWholeFlash(std::vector<std::uint8_t>& flash, std::uint16_t steps, const RunningFlag& running);
// Erases every 4 KB sector from offset until length bytes are covered. erased, when given,
// receives how many bytes from offset lie in sectors that were erased and read back erased.
[[nodiscard]] bool FlashEraseRange(std::uint32_t offset, std::uint32_t length, const RunningFlag* running,
                                   std::uint32_t* erased = nullptr);
