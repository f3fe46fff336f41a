#pragma once
// The single checks of the conformance kit, for RunDriverChecks: what they learn is kept in
// the context for the checks after them.
#include "kit/driver_checks.h"

#include <cstdint>
#include <string>
#include <vector>

struct CheckContext {
    DriverCheckSettings settings;
    // The whole flash, once two reads agreed; empty otherwise.
    std::vector<std::uint8_t> flash;
    // The chip's identification as the first read gave it, and whether the two reads agreed on a
    // supported chip.
    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    bool chipSupported = false;
    // Why the checks cannot go on after a fault (no fresh host, or no adapter in it); empty while
    // they can.
    std::string hostWhy;
};

// After a fault: the adapter closed, a fresh host started and the adapter opened in it; false
// with why when that could not be done.
[[nodiscard]] bool ReopenAdapter(CheckContext& context, std::string* why);

[[nodiscard]] CheckResult Verdicted(const char* name, Verdict verdict, std::string evidence);
[[nodiscard]] CheckResult Passed(const char* name, std::string evidence);
[[nodiscard]] CheckResult Failed(const char* name, std::string evidence);
[[nodiscard]] CheckResult Skipped(const char* name, std::string evidence);

// "0x1F" for a byte, "0x08000" for a flash offset.
std::string ByteText(std::uint8_t value);
std::string OffsetText(std::uint32_t offset);
// The bytes as hex digits, two a byte.
std::string BytesText(const std::uint8_t* bytes, std::size_t count);

// One single request 5 of length bytes at a flash offset; false when the library refused it.
[[nodiscard]] bool ReadOneRequest(std::uint32_t offset, std::uint8_t* buffer, std::uint16_t length);

[[nodiscard]] CheckResult CheckIdentification(CheckContext& context);
[[nodiscard]] CheckResult CheckStatus(CheckContext& context);
[[nodiscard]] CheckResult CheckWholeFlash(CheckContext& context);
[[nodiscard]] CheckResult CheckEdges(CheckContext& context);
[[nodiscard]] CheckResult CheckRecordSizes(CheckContext& context);
[[nodiscard]] CheckResult CheckWorkerThread(CheckContext& context);
[[nodiscard]] CheckResult CheckFreeSlot(CheckContext& context);
