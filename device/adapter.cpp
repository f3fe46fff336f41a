#include "adapter.h"

#include "driver_api.h"
#include "flash_layout.h"

#include <vector>

std::int32_t AdapterHandle = -1;

namespace {
OpenFailure g_lastFailure = OpenFailure::None;
std::string g_lastDetail;

std::int32_t Fail(OpenFailure why)
{
    g_lastFailure = why;
    return -1;
}
} // namespace

std::int32_t OpenAdapter()
{
    if (AdapterHandle != -1)
        return AdapterHandle;
    g_lastDetail.clear();
    if (!LoadDriverLibrary(&g_lastDetail))
        return Fail(OpenFailure::LibraryUnavailable);
    const DriverApi& api = *GetDriverApi();

    std::vector<std::uint8_t> block(kDriverOpenBlockSize, 0);
    if (api.VelOpen(block.data()) != 0)
        return Fail(OpenFailure::OpenRefused);

    std::uint32_t count = 0;
    if (api.VelGetNumAvailAdapters(&count) != 0 || count < 1)
        return Fail(OpenFailure::NoAdapter);

    const std::int32_t result = api.VelAdapterGetHandle(0, &AdapterHandle);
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
}

OpenFailure LastOpenFailure()
{
    return g_lastFailure;
}
const std::string& LastOpenDetail()
{
    return g_lastDetail;
}
