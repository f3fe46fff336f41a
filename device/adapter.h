#pragma once
// The opened adapter of the process: adapter 0, or the one chosen with SetAdapterIndex.
#include <cstdint>
#include <string>
#include <string_view>

// Handle of the opened adapter, -1 while none is open. Changes only when opening and closing.
extern std::int32_t AdapterHandle;

// Why opening the library or an adapter failed.
enum class OpenFailure {
    None,
    LibraryUnavailable, // libVelDll.so missing, or without the six entry points
    OpenRefused,        // VelOpen failed
    NoAdapter,          // VelGetNumAvailAdapters failed or found none
    NoHandle,           // VelAdapterGetHandle left the handle at -1
    AdapterBusy,        // ... because another program holds the adapter
    IndexOutOfRange,    // the chosen adapter index is not below the number of adapters
};

// What an open that failed gives its caller: why, and the reason fragment: dlerror's text when the
// library could not be loaded; for OpenRefused, NoHandle and AdapterBusy the call, its result and
// what the library wrote to standard error meanwhile ("VelAdapterGetHandle returned 1; the library
// said: ...").
struct OpenError {
    OpenFailure failure = OpenFailure::None;
    std::string detail;
};

// The adapter OpenAdapter opens: 0 unless chosen otherwise before (--adapter N). UI thread.
void SetAdapterIndex(std::uint32_t index);
// An adapter index as both programs take it on their command line: decimal digits and nothing
// else (no sign, no space). False for anything else or a number past 32 bits.
[[nodiscard]] bool ParseAdapterIndex(std::string_view text, std::uint32_t& index);
std::uint32_t AdapterIndex();
// The number of adapters the library counted when it was last opened; 0 before.
std::uint32_t AdapterCount();

// Opens the driver library and the chosen adapter (0 unless chosen otherwise) and returns
// AdapterHandle; -1 when none could be opened, with why in *error. Returns the open handle at
// once when one is open. Loads libVelDll.so when no driver table is installed. UI thread.
[[nodiscard]] std::int32_t OpenAdapter(OpenError* error);

// Closes the driver connection when an adapter is open. UI thread.
void CloseAdapter();

// The chosen adapter opened for the life of this object and closed when it goes, however the
// scope ends. UI thread.
class AdapterGuard {
public:
    // Opens it (OpenAdapter); Held() is false, with why in *error, when it could not be.
    explicit AdapterGuard(OpenError* error) : m_held(OpenAdapter(error) != -1) {}
    ~AdapterGuard() { Close(); }
    AdapterGuard(const AdapterGuard&) = delete;
    AdapterGuard& operator=(const AdapterGuard&) = delete;

    [[nodiscard]] bool Held() const { return m_held; }
    // Closes it now.
    void Close()
    {
        if (m_held)
            CloseAdapter();
        m_held = false;
    }

private:
    bool m_held;
};

// For surveying every adapter: opens the driver library and counts the adapters without opening
// one. False when the library cannot be loaded or opened, with why in *error. UI thread.
[[nodiscard]] bool OpenDriverLibrary(std::uint32_t& count, OpenError* error);
// With the library open: opens adapter index and makes it the one every request goes to. Its
// handle, or -1 with why in *error. UI thread.
[[nodiscard]] std::int32_t SwitchToAdapter(std::uint32_t index, OpenError* error);
// Closes the driver library if OpenDriverLibrary or OpenAdapter opened it, whether or not an
// adapter is open. UI thread.
void CloseDriverLibrary();
