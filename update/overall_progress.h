#pragma once
// One share of a whole update that only goes forward: the device calls made so far over the
// calls the update will make, worked out from the lengths it knows. The range transfers'
// own percentages start again at 0 with every erase, write and read; this one does not.
#include <cstdint>

// The device calls of a transfer of length bytes in the given number of progress pieces.
std::uint64_t ReadCalls(std::uint32_t length, std::uint32_t pieces);
std::uint64_t WriteCalls(std::uint32_t length, std::uint32_t pieces);
std::uint64_t EraseCalls(std::uint32_t length);
// The checks before anything is written: the chip's identification, then the loader and the
// current image, each taken to be as long as the given length.
std::uint64_t CheckCalls(std::uint32_t imageLength);
// Erase, write all but the first byte, read back, commit, and erase the previous image if asked.
std::uint64_t ProgramCalls(std::uint32_t newLength, std::uint32_t previousLength, bool erasePrevious);

class OverallProgress {
public:
    // At the update's start: the previous image is not known yet, so it is taken to be as long
    // as the new one and to be erased after the commit. The checks get the share of the whole
    // that this estimate gives them.
    void Begin(std::uint32_t newLength);
    // Once the checks found the current image: the rest of the way is spread over the calls
    // that the writing will make, from where the progress stands, so it neither jumps nor
    // goes back when the estimate was off.
    void KnowPrevious(std::uint32_t newLength, std::uint32_t previousLength, bool erasePrevious);
    // 0..99 while the update runs, never less than the last answer.
    int Percent();
    // The update has ended: 100.
    int Complete();

private:
    std::uint64_t m_startCalls = 0; // the calls made before this stretch began
    std::uint64_t m_expected = 1;   // the calls this stretch will make
    int m_from = 0;                 // where this stretch begins
    int m_to = 0;                   // where it ends
    int m_last = 0;
};
