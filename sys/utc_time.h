#pragma once
// A moment as UTC text, for the names and records the programs write.
#include <ctime>
#include <string>

// ISO 8601 to the second, as the call record and the history give it: 2026-12-13T04:10:53Z.
inline constexpr const char* kUtcIsoFormat = "%Y-%m-%dT%H:%M:%SZ";

// when, in UTC, as strftime's format gives it; empty when the text would not fit in 64 bytes.
std::string UtcText(std::time_t when, const char* format);
