#pragma once
// The one opened adapter of the process.
#include <cstdint>
#include <string>

// Handle of the opened adapter, -1 while none is open. Changes only when opening and closing.
extern std::int32_t AdapterHandle;

// Why the last OpenAdapter returned -1, for the diagnostics of the command-line tool.
enum class OpenFailure {
    None,
    LibraryUnavailable, // libVelDll.so missing, or without the six entry points
    OpenRefused,        // VelOpen failed
    NoAdapter,          // VelGetNumAvailAdapters failed or found none
    NoHandle,           // VelAdapterGetHandle left the handle at -1
    AdapterBusy,        // ... because another program holds the adapter
};

// Opens the driver library and adapter 0 and returns AdapterHandle (-1 when none could be
// opened). Returns the open handle at once when one is open. Loads libVelDll.so when no
// driver table is installed. UI thread.
std::int32_t OpenAdapter();

// Closes the driver connection when an adapter is open. UI thread.
void CloseAdapter();

OpenFailure LastOpenFailure();
// dlerror's text when the library could not be loaded.
const std::string& LastOpenDetail();
