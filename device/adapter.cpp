#include "adapter.h"

#include "driver_api.h"
#include "driver_session.h"
#include "flash_layout.h"

#include <charconv>
#include <vector>

std::int32_t AdapterHandle = -1;

namespace {

bool Failed(OpenError* error, OpenFailure why, std::string detail = {})
{
    if (error)
        *error = {why, std::move(detail)};
    return false;
}

// Loads and opens the library and counts the adapters; false with why in error.
bool OpenLibrary(OpenError* error)
{
    std::string detail;
    if (!LoadDriverLibrary(&detail))
        return Failed(error, OpenFailure::LibraryUnavailable, std::move(detail));
    const DriverApi& api = *GetDriverApi();

    std::vector<std::uint8_t> block(kDriverOpenBlockSize, 0);
    if (api.VelOpen(block.data()) != 0)
        return Failed(error, OpenFailure::OpenRefused);
    CurrentDriverSession().libraryOpen = true;

    std::uint32_t count = 0;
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
    if (index >= CurrentDriverSession().adapterCount) {
        Failed(error, OpenFailure::IndexOutOfRange);
        return -1;
    }
    std::int32_t handle = -1;
    const std::int32_t result = GetDriverApi()->VelAdapterGetHandle(static_cast<std::int32_t>(index), &handle);
    AdapterHandle = handle;
    if (AdapterHandle == -1)
        Failed(error, result == kDriverResultBusy ? OpenFailure::AdapterBusy : OpenFailure::NoHandle);
    return AdapterHandle;
}

void CloseAdapter()
{
    if (AdapterHandle == -1)
        return;
    if (const DriverApi* api = GetDriverApi())
        api->VelClose();
    AdapterHandle = -1;
    CurrentDriverSession().libraryOpen = false;
}

bool OpenDriverLibrary(std::uint32_t& count, OpenError* error)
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

bool ParseAdapterIndex(std::string_view text, std::uint32_t& index)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    index = value;
    return true;
}
