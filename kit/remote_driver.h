#pragma once
// The driver table of the conformance kit: each call goes to a driver host, a process of its own
// that holds the library under test, and comes back within a time bound. This process never
// loads the library. A call the host did not answer (a hang, a crash, an exit) is the fault of
// the host in force: the host is ended, every later call is refused at once, and the kit starts
// a fresh host for its next check.
#include "kit/driver_host_protocol.h"

#include <chrono>
#include <string>

// The bound of a call that opens, counts, asks for the adapter or closes: the adapter may be
// started or its firmware loaded then.
inline constexpr std::chrono::milliseconds kLifecycleCallBound{10000};
// The bound of a raw request or a register write. The programs give the chip 20 ms for a sector
// erase (and then look up to 10 times more, 1 ms apart); a call that has not returned after a
// hundred times that long is taken for a hang. It is also a thirtieth of the 60 s the timing
// check allows a whole update.
inline constexpr std::chrono::milliseconds kTransferCallBound{2000};

// The result a refused call gets once the host is gone.
inline constexpr std::int32_t kHostGoneResult = -1;

// UI thread, before anything calls the driver. Installs the table (for check-driver only); the
// host program is the file beside this program's own.
void InstallRemoteDriver();
// True when the installed table, under any layer, is the kit's.
[[nodiscard]] bool RemoteDriverInstalled();
// UI thread. Starts a fresh host (ending the one before) and has it load the library; false with
// the reason when the host could not be started or gave no answer.
[[nodiscard]] bool StartDriverHost(HostLibrary* library, std::string* err);
// UI thread, with no call under way. Ends the host.
void StopDriverHost();
// The fault of the host in force: the call, its arguments and what happened; empty when none.
std::string DriverHostFault();
// The end of what the library wrote on standard output and error so far.
std::string DriverHostOutput();
// The host program's file: beside this program's own.
std::string DriverHostProgram();
