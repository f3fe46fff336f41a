/*
 * Estimates how many device calls an update will make from the lengths it knows, and turns the
 * calls counted since then into a percentage that only goes up. Begin opens a first stretch that
 * covers the checks. KnowPrevious opens a second stretch, over the programming, that runs from
 * wherever the first one stopped up to 99. Complete sets 100. Percent measures from the call count
 * that Begin or KnowPrevious stored, so one of them must come first.
 */
#include "update/overall_progress.h"

#include "device/call_counter.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "image/image_layout.h"

#include <algorithm>

namespace {

// The register writes before the first erase.
constexpr std::uint64_t kClearRegisterCalls = 3;
// The commit: one write request and its read-back.
constexpr std::uint64_t kCommitCalls = 2;
// The loader and the current image are read before anything is written; the slots before the
// current one answer with their header.
constexpr std::uint32_t kImagesRead = 2;
constexpr std::uint64_t kEmptySlotCalls = 2;
constexpr std::uint32_t kProgressPieces = 100;
// Percent stays at or below this value, so only Complete can report 100.
constexpr int kRunningMax = 99;
constexpr int kComplete = 100;

// Each progress piece is split into chunk-sized requests, so a piece shorter than a chunk still
// costs one request. For example, with length 1000 and 100 pieces, each piece is 10 bytes, giving
// 100 pieces of one request each. A zero length costs nothing.
std::uint64_t Requests(std::uint32_t length, std::uint32_t pieces, std::uint32_t chunk)
{
    if (length == 0)
        return 0;
    // Pieces never shrink below one byte: length 5 in 100 pieces becomes 5 one-byte pieces.
    const std::uint32_t piece = std::max<std::uint32_t>(length / std::max<std::uint32_t>(pieces, 1), 1);
    const std::uint64_t whole = length / piece;
    const std::uint32_t rest = length % piece;
    return whole * ((piece + chunk - 1) / chunk) + (rest + chunk - 1) / chunk;
}

} // namespace

std::uint64_t ReadCalls(std::uint32_t length, std::uint32_t pieces)
{
    return Requests(length, pieces, kReadChunk);
}

std::uint64_t WriteCalls(std::uint32_t length, std::uint32_t pieces)
{
    return Requests(length, pieces, kWriteFlashChunk);
}

std::uint64_t EraseCalls(std::uint32_t length)
{
    return (length + kSectorSize - 1) / kSectorSize * kFlashEraseSectorCalls;
}

std::uint64_t CheckCalls(std::uint32_t imageLength)
{
    // The length read is the image plus its trailer; each of the kImagesRead images costs one call
    // more than that read.
    const std::uint64_t image = 1 + ReadCalls(imageLength + kImageTrailerSize, kProgressPieces);
    return kFlashReadIdCalls + kImagesRead * image + kEmptySlotCalls;
}

std::uint64_t ProgramCalls(std::uint32_t newLength, std::uint32_t previousLength, bool erasePrevious)
{
    const std::uint32_t stored = newLength + kImageTrailerSize;
    // The erase covers the whole stored image, but the write and the read-back skip the first
    // byte, which the commit calls write later.
    return kClearRegisterCalls + EraseCalls(stored) + WriteCalls(stored - 1, kProgressPieces)
           + ReadCalls(stored - 1, kProgressPieces) + kCommitCalls
           + (erasePrevious ? EraseCalls(previousLength + kImageTrailerSize) : 0);
}

void OverallProgress::Begin(std::uint32_t newLength)
{
    const std::uint64_t checks = CheckCalls(newLength);
    const std::uint64_t whole = checks + ProgramCalls(newLength, newLength, true);
    m_startCalls = DriverCallCount();
    m_expected = checks;
    m_from = 0;
    // The checks' share of 100 is their calls over the whole estimate: with 300 check calls out of
    // 1200, the checks end at 25.
    m_to = static_cast<int>(checks * kComplete / whole);
    m_last = 0;
}

void OverallProgress::KnowPrevious(std::uint32_t newLength, std::uint32_t previousLength, bool erasePrevious)
{
    m_startCalls = DriverCallCount();
    m_expected = ProgramCalls(newLength, previousLength, erasePrevious);
    // The new stretch starts where the progress stands, so a wrong first estimate makes neither a
    // jump nor a step back.
    m_from = m_last;
    m_to = kRunningMax;
}

int OverallProgress::Percent()
{
    // Calls beyond the estimate count as the estimate, so a stretch never passes m_to.
    const std::uint64_t done = std::min(DriverCallCount() - m_startCalls, m_expected);
    const auto span = static_cast<std::uint64_t>(m_to - m_from);
    const int share = m_from + static_cast<int>(done * span / std::max<std::uint64_t>(m_expected, 1));
    m_last = std::clamp(share, m_last, kRunningMax);
    return m_last;
}

int OverallProgress::Complete()
{
    m_last = kComplete;
    return m_last;
}
