#pragma once
// What a call writes to standard error, kept as well as shown: a driver library tells why it
// refused only there (a device node it may not open, say), and the program needs those words for
// its own line, its JSON and its report.
#include <cstddef>
#include <functional>
#include <string>

// The most of a call's standard error that is kept: its end, where the last failure stands.
inline constexpr std::size_t kMaxCapturedErrorBytes = 2048;

// Runs call once with standard error going into a memory file, then writes what it got to
// standard error as it came, and gives it in captured (its last kMaxCapturedErrorBytes). False,
// with why in err, when standard error could not be diverted: call then ran with it as it was
// and captured is empty. Nothing is diverted while standard error is closed.
[[nodiscard]] bool CaptureStandardError(const std::function<void()>& call, std::string* captured, std::string* err);
