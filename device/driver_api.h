#pragma once
// The six entry points of the adapter's driver library, as one table of operations.
// device/ calls the driver only through the installed table: the programs fill it from
// libVelDll.so at run time, the tests from the in-process simulator.
#include "driver/vel_dll.h"

#include <cstdint>
#include <string>

// The entry points' types, as the library's header declares them.
using VelOpenFn = decltype(&VelOpen);
using VelGetNumAvailAdaptersFn = decltype(&VelGetNumAvailAdapters);
using VelAdapterGetHandleFn = decltype(&VelAdapterGetHandle);
using VelAdapterGetUsbRequestFn = decltype(&VelAdapterGetUsbRequest);
using SysDriverHwRegisterSetFn = decltype(&SysDriverHwRegisterSet);
using VelCloseFn = decltype(&VelClose);
using VelflashSimulatorInfoFn = decltype(&VelflashSimulatorInfo);

struct DriverApi {
    // UI thread, at start-up. Takes a zero-filled block of kDriverOpenBlockSize bytes; 0 = open.
    VelOpenFn VelOpen;
    // UI thread, after VelOpen. 0 = success, with the number of adapters present in *count.
    VelGetNumAvailAdaptersFn VelGetNumAvailAdapters;
    // UI thread. Sets *handle to the adapter's handle, or leaves it -1; the result is advisory.
    VelAdapterGetHandleFn VelAdapterGetHandle;
    // One thread at a time (the worker during an update). 0 = the raw request was carried out.
    VelAdapterGetUsbRequestFn VelAdapterGetUsbRequest;
    // One thread at a time. Writes one register before returning; the result is advisory.
    SysDriverHwRegisterSetFn SysDriverHwRegisterSet;
    // UI thread, at the end. Closes the library; the result is advisory.
    VelCloseFn VelClose;
    // Optional, only in the simulated library: null for a maker's library (real adapters).
    VelflashSimulatorInfoFn VelflashSimulatorInfo = nullptr;
};

// File name looked up by the dynamic loader's ordinary search.
inline constexpr const char* kDriverLibraryName = "libVelDll.so";
// The environment variable that names the library's file explicitly, instead of the search.
inline constexpr const char* kDriverPathVariable = "VELFLASH_DRIVER";

// VelAdapterGetHandle's result when another program holds the adapter (our library's own code).
inline constexpr std::int32_t kDriverResultBusy = 16;

// Installs the table device/ calls through; nullptr uninstalls it. Not while a transfer runs.
void SetDriverApi(const DriverApi* api);
const DriverApi* GetDriverApi();
// The table LoadDriverLibrary filled from libVelDll.so, whatever layer is installed over it
// (the call log's); nullptr when the library was not loaded.
const DriverApi* LoadedDriverApi();

// The library's file as VELFLASH_DRIVER names it, or empty when the search is to find it.
std::string ChosenDriverPath();
// The absolute path the simulator is looked for at, whether or not it is there; empty when the
// program's own file cannot be told.
std::string SimulatorLibraryPath();

// Loads the driver library and installs its table, unless a table is installed already. The
// search, in order: the file VELFLASH_DRIVER names, when set, and nothing else; libVelDll.so by
// the dynamic loader's ordinary search (LD_LIBRARY_PATH, the system's library folders), where a
// maker's library is installed; the simulator at SimulatorLibraryPath(), when it is there.
// On failure returns false and says why in *err (dlerror's text or the missing symbol).
[[nodiscard]] bool LoadDriverLibrary(std::string* err);

// Whether the installed table (under any layer over it) drives simulated adapters: its library
// has the simulator's optional extra. False when no table is installed.
[[nodiscard]] bool DriverIsSimulated();
