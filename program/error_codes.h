#pragma once
// The stable codes of a failed command's JSON error object, which a child of update --all also
// sends its parent in its Result event.

inline constexpr const char* kErrorUsage = "usage";
inline constexpr const char* kErrorDriverUnavailable = "driver-unavailable";
inline constexpr const char* kErrorNoAdapter = "no-adapter";
inline constexpr const char* kErrorAdapterBusy = "adapter-busy";
inline constexpr const char* kErrorNoSuchAdapter = "no-such-adapter";
inline constexpr const char* kErrorDriverFailed = "driver-failed";
inline constexpr const char* kErrorInput = "input";
inline constexpr const char* kErrorOutput = "output";
inline constexpr const char* kErrorReadFailed = "read-failed";
inline constexpr const char* kErrorCancelled = "cancelled";
