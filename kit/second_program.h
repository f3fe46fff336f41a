#pragma once
// A second program that asks for the adapter while the kit holds it: a second driver host, which
// loads the library, opens it, counts the adapters and asks for the one the kit holds.
#include <cstdint>
#include <string>

struct SecondProgramRun {
    bool asked = false; // it got as far as asking for the adapter
    std::string why;    // when not: what went wrong, naming the call
    std::int32_t result = 0;
    std::int32_t handle = -1;
};

// UI thread. Every call of the second host has the kit's time bound; the host and whatever the
// library started in its group are ended before this returns.
SecondProgramRun RunSecondProgram(std::uint32_t adapter);
