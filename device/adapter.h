#pragma once
// The opened adapter of the process: adapter 0, or the one chosen with SetAdapterIndex.
#include <cstdint>
#include <string>
#include <string_view>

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
    IndexOutOfRange,    // the chosen adapter index is not below the number of adapters
};

// The adapter OpenAdapter opens: 0 unless chosen otherwise before (--adapter N). UI thread.
void SetAdapterIndex(std::uint32_t index);
// An adapter index as both programs take it on their command line: decimal digits and nothing
// else (no sign, no space). False for anything else or a number past 32 bits.
bool ParseAdapterIndex(std::string_view text, std::uint32_t& index);
std::uint32_t AdapterIndex();
// The number of adapters the library counted when it was last opened; 0 before.
std::uint32_t AdapterCount();

// Opens the driver library and the chosen adapter (0 unless chosen otherwise) and returns
// AdapterHandle (-1 when none could be opened). Returns the open handle at once when one is open. Loads libVelDll.so
// when no driver table is installed. UI thread.
std::int32_t OpenAdapter();

// Closes the driver connection when an adapter is open. UI thread.
void CloseAdapter();

// For surveying every adapter: opens the driver library and counts the adapters without opening
// one. False when the library cannot be loaded or opened (LastOpenFailure says why). UI thread.
bool OpenDriverLibrary(std::uint32_t& count);
// With the library open: opens adapter index and makes it the one every request goes to. Its
// handle, or -1 (LastOpenFailure says why). UI thread.
std::int32_t SwitchToAdapter(std::uint32_t index);
// Closes the driver library if OpenDriverLibrary or OpenAdapter opened it, whether or not an
// adapter is open. UI thread.
void CloseDriverLibrary();

OpenFailure LastOpenFailure();
// dlerror's text when the library could not be loaded.
const std::string& LastOpenDetail();
