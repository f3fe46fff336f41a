#include "adapter.h"

#include "driver_api.h"
#include "flash_layout.h"

#include <charconv>
#include <vector>

std::int32_t AdapterHandle = -1;

namespace {
OpenFailure g_lastFailure = OpenFailure::None;
std::string g_lastDetail;
std::uint32_t g_index = 0;
std::uint32_t g_count = 0;
bool g_libraryOpen = false;

std::int32_t Fail(OpenFailure why)
{
    g_lastFailure = why;
    return -1;
}

bool Failed(OpenFailure why)
{
    g_lastFailure = why;
    return false;
}

// Loads and opens the library and counts the adapters; false with g_lastFailure set.
bool OpenLibrary()
{
    g_lastDetail.clear();
    if (!LoadDriverLibrary(&g_lastDetail))
        return Failed(OpenFailure::LibraryUnavailable);
    const DriverApi& api = *GetDriverApi();

    std::vector<std::uint8_t> block(kDriverOpenBlockSize, 0);
    if (api.VelOpen(block.data()) != 0)
        return Failed(OpenFailure::OpenRefused);
    g_libraryOpen = true;

    std::uint32_t count = 0;
    if (api.VelGetNumAvailAdapters(&count) != 0 || count < 1)
        return Failed(OpenFailure::NoAdapter);
    g_count = count;
    return true;
}
} // namespace

void SetAdapterIndex(std::uint32_t index)
{
    g_index = index;
}

std::uint32_t AdapterIndex()
{
    return g_index;
}

std::uint32_t AdapterCount()
{
    return g_count;
}

std::int32_t OpenAdapter()
{
    if (AdapterHandle != -1)
        return AdapterHandle;
    if (!OpenLibrary())
        return -1;
    return SwitchToAdapter(g_index);
}

std::int32_t SwitchToAdapter(std::uint32_t index)
{
    if (index >= g_count)
        return Fail(OpenFailure::IndexOutOfRange);
    std::int32_t handle = -1;
    const std::int32_t result = GetDriverApi()->VelAdapterGetHandle(static_cast<std::int32_t>(index), &handle);
    AdapterHandle = handle;
    if (AdapterHandle == -1)
        return Fail(result == kDriverResultBusy ? OpenFailure::AdapterBusy : OpenFailure::NoHandle);
    g_lastFailure = OpenFailure::None;
    return AdapterHandle;
}

void CloseAdapter()
{
    if (AdapterHandle == -1)
        return;
    if (const DriverApi* api = GetDriverApi())
        api->VelClose();
    AdapterHandle = -1;
    g_libraryOpen = false;
}

bool OpenDriverLibrary(std::uint32_t& count)
{
    count = 0;
    if (!OpenLibrary())
        return false;
    count = g_count;
    return true;
}

void CloseDriverLibrary()
{
    if (!g_libraryOpen)
        return;
    if (const DriverApi* api = GetDriverApi())
        api->VelClose();
    AdapterHandle = -1;
    g_libraryOpen = false;
}

OpenFailure LastOpenFailure()
{
    return g_lastFailure;
}
const std::string& LastOpenDetail()
{
    return g_lastDetail;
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
