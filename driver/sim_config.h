#pragma once
// How the simulated adapters behave: read from the environment by the driver library, set
// directly by in-process tests.
#include "driver/sim_constants.h"

#include <cstdint>
#include <string>

namespace sim {

// When power fails relative to the call it is cut at.
enum class CutMoment { Before, During, After };

// The most adapters the library offers; each has a handle of its own.
inline constexpr std::uint32_t kMaxAdapters = 256;

struct SimConfig {
    std::uint32_t adapters = 1;
    std::uint8_t manufacturerId = kManufacturerId;
    std::uint8_t deviceId = kDeviceId;
    std::uint32_t eraseMicros = 18000;
    std::uint32_t latencyMicros = 0;
    // Faults count each adapter's own calls, from 1 since it was opened.
    std::uint64_t refuseCall = 0;   // the call to refuse; 0 = none
    std::uint64_t powerCutCall = 0; // the call power fails at; 0 = never
    CutMoment powerCutMoment = CutMoment::During;
    // After the power was cut once, the adapter's next run (the library closed and opened
    // again) loses power at this call; 0 = never. A third run keeps its power.
    std::uint64_t powerCutAgainCall = 0;
    // The adapter's Nth byte programmed (from 1) reports nothing wrong but programs only the bits
    // of lieMask (0: the byte stays as it was); 0 = none.
    std::uint64_t lieProgram = 0;
    std::uint8_t lieMask = 0;
    // One bit of one flash offset that reads as stuckValue whatever is written or erased.
    bool stuck = false;
    std::uint32_t stuckOffset = 0;
    std::uint8_t stuckBit = 0;
    bool stuckValue = false;
    // The Nth read request (from 1) returns its first byte XORed with readErrorMask, once; 0 = none.
    std::uint64_t readErrorCall = 0;
    std::uint8_t readErrorMask = 0xFF;
    std::uint64_t seed = 0x5EED5EEDull;
    std::string flashDir;  // where adapter<i>.flash lives; empty: the default folder
    std::string flashPath; // adapter 0's file instead, when not empty
    bool trace = false;    // keep a record of every call

    // The file that holds adapter `index`'s flash.
    std::string FlashPathOf(std::uint32_t index) const;

    // VELFLASH_SIM_DIR, _FLASH, _ADAPTERS, _ID, _ERASE_MS, _LATENCY_US, _REFUSE, _POWERCUT,
    // _POWERCUT_AGAIN, _LYING_PROGRAM, _STUCK_BIT, _READ_ERROR, _SEED. False with a message when a variable holds
    // something that is not a valid value.
    [[nodiscard]] static bool FromEnvironment(SimConfig& config, std::string& error);
};

// $XDG_STATE_HOME/velflash, or ~/.local/state/velflash when it is unset.
std::string DefaultFlashDir();

} // namespace sim
