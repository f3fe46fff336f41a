#pragma once
// Runs this program a second time, as another program would open the adapter, and takes what it
// printed on standard output.
#include <cstdint>
#include <string>

struct SecondProgramRun {
    bool ran = false;    // it was started and ended by itself
    std::string why;     // when not: what went wrong
    std::string output;  // its standard output
    int exitStatus = -1; // -1 unless it exited
};

// program: this program's file; library: the driver library's file for VELFLASH_DRIVER (empty:
// as inherited). Standard error is dropped; the child is killed after a while.
SecondProgramRun RunSecondProgram(const std::string& program, const std::string& library, std::uint32_t adapter);
