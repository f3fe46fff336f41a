/*
 * Opens and closes the driver library and one adapter for the process. The adapter's handle lives
 * in the global AdapterHandle, and the library's open flag, adapter count and chosen index live in
 * the current driver session. OpenLibrary loads the library, calls VelOpen and counts the
 * adapters; both OpenAdapter and OpenDriverLibrary go through it, and SwitchToAdapter then gets a
 * handle for one index. Calls that may refuse run with standard error captured, so the library's
 * own words join the failure's detail. Closing calls VelClose and resets both the handle and the
 * open flag.
 */
#include "adapter.h"

#include "driver_api.h"
#include "driver_session.h"
#include "flash_layout.h"
#include "sys/standard_error_capture.h"

#include <charconv>
#include <functional>
#include <vector>

// -1 means no adapter is open; OpenAdapter returns any other value at once without opening again.
std::int32_t AdapterHandle = -1;

namespace {

// Fills *error, which must not be null, and returns false so callers can return the result.
bool Failed(OpenError* error, OpenFailure why, std::string detail = {})
{
    *error = {why, std::move(detail)};
    return false;
}

// A library tells why it refused only on standard error: its words, on one line, joined.
std::string LibraryWords(const std::string& captured)
{
    // Each non-empty line joined with "; ": "a\n\nb\n" gives "a; b".
    std::string words;
    std::size_t start = 0;
    while (start < captured.size()) {
        std::size_t end = captured.find('\n', start);
        if (end == std::string::npos)
            end = captured.size();
        if (end > start)
            words += (words.empty() ? "" : "; ") + captured.substr(start, end - start);
        start = end + 1;
    }
    return words;
}

// A driver call that opens something, its standard error kept for the reason should it fail.
std::int32_t CallKeepingWords(const std::function<std::int32_t()>& call, std::string& words)
{
    std::int32_t result = 0;
    std::string captured;
    std::string notCaptured;
    // The call runs whether or not its words could be kept: without them a failure only has no reason.
    [[maybe_unused]] const bool kept = CaptureStandardError([&] { result = call(); }, &captured, &notCaptured);
    words = LibraryWords(captured);
    return result;
}

// The reason fragment of a refused call: its name, its result and what the library said.
std::string Refusal(const char* call, std::int32_t result, const std::string& words)
{
    // For example "VelOpen returned 5; the library said nothing" when nothing was written.
    return std::string(call) + " returned " + std::to_string(result) + "; "
           + (words.empty() ? std::string("the library said nothing") : "the library said: " + words);
}

// Loads and opens the library and counts the adapters; false with why in error.
[[nodiscard]] bool OpenLibrary(OpenError* error)
{
    std::string detail;
    if (!LoadDriverLibrary(&detail))
        return Failed(error, OpenFailure::LibraryUnavailable, std::move(detail));
    const DriverApi& api = *GetDriverApi();

    // A zero-filled block of the size the driver's open call takes.
    std::vector<std::uint8_t> block(kDriverOpenBlockSize, 0);
    std::string words;
    if (const std::int32_t result = CallKeepingWords([&] { return api.VelOpen(block.data()); }, words); result != 0)
        return Failed(error, OpenFailure::OpenRefused, Refusal("VelOpen", result, words));
    // Marked open before counting, so CloseDriverLibrary can still close a library that opened but
    // found no adapter.
    CurrentDriverSession().libraryOpen = true;

    std::uint32_t count = 0;
    // A count of zero is treated like a failed count.
    if (api.VelGetNumAvailAdapters(&count) != 0 || count < 1)
        return Failed(error, OpenFailure::NoAdapter);
    CurrentDriverSession().adapterCount = count;
    return true;
}
} // namespace

void SetAdapterIndex(std::uint32_t index)
{
    CurrentDriverSession().adapterIndex = index;
}

std::uint32_t AdapterIndex()
{
    return CurrentDriverSession().adapterIndex;
}

std::uint32_t AdapterCount()
{
    return CurrentDriverSession().adapterCount;
}

std::int32_t OpenAdapter(OpenError* error)
{
    if (AdapterHandle != -1)
        return AdapterHandle;
    if (!OpenLibrary(error))
        return -1;
    return SwitchToAdapter(CurrentDriverSession().adapterIndex, error);
}

std::int32_t SwitchToAdapter(std::uint32_t index, OpenError* error)
{
    // Checked against the count from the last open; before any open the count is 0, so every index
    // fails.
    if (index >= CurrentDriverSession().adapterCount) {
        Failed(error, OpenFailure::IndexOutOfRange);
        return -1;
    }
    std::int32_t handle = -1;
    std::string words;
    const std::int32_t result = CallKeepingWords(
        [&] { return GetDriverApi()->VelAdapterGetHandle(static_cast<std::int32_t>(index), &handle); }, words);
    // Stored even when -1, so a failed switch leaves no handle from an earlier adapter in the
    // global.
    AdapterHandle = handle;
    // The busy result code is told apart so the caller can say another program holds the adapter.
    if (AdapterHandle == -1)
        Failed(error, result == kDriverResultBusy ? OpenFailure::AdapterBusy : OpenFailure::NoHandle,
               Refusal("VelAdapterGetHandle", result, words));
    return AdapterHandle;
}

void CloseAdapter()
{
    // Only acts while an adapter handle is held; a library opened by OpenDriverLibrary alone is
    // closed by CloseDriverLibrary.
    if (AdapterHandle == -1)
        return;
    if (const DriverApi* api = GetDriverApi())
        api->VelClose();
    AdapterHandle = -1;
    CurrentDriverSession().libraryOpen = false;
}

[[nodiscard]] bool OpenDriverLibrary(std::uint32_t& count, OpenError* error)
{
    count = 0;
    if (!OpenLibrary(error))
        return false;
    count = CurrentDriverSession().adapterCount;
    return true;
}

void CloseDriverLibrary()
{
    if (!CurrentDriverSession().libraryOpen)
        return;
    if (const DriverApi* api = GetDriverApi())
        api->VelClose();
    AdapterHandle = -1;
    CurrentDriverSession().libraryOpen = false;
}

[[nodiscard]] bool ParseAdapterIndex(std::string_view text, std::uint32_t& index)
{
    // Digits only, so a sign, a space or empty text is refused before parsing.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number past 32 bits, such as "4294967296", sets ec to result_out_of_range and is refused.
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    index = value;
    return true;
}
