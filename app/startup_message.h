#pragma once
// What the desktop program says below "Failed to open driver. Application exit." when the adapter
// cannot be opened: why, as velflash-cli says it, and what the user can do about it.
#include "device/adapter.h"

#include <string>

// error: why the open failed. driverLibrary: the driver library's file as it was loaded (empty
// when none was): the programs that have it loaded are named for a busy adapter.
[[nodiscard]] std::string StartupFailureDetail(const OpenError& error, const std::string& driverLibrary);
