#include "driver_api.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<const DriverApi*> g_api{nullptr};
DriverApi g_loadedApi{};

template <typename Fn>
bool Resolve(void* library, const char* name, Fn& slot, std::string* error)
{
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (slot)
        return true;
    if (error)
        *error = std::string(kDriverLibraryName) + " has no symbol " + name;
    return false;
}

} // namespace

void SetDriverApi(const DriverApi* api) { g_api.store(api, std::memory_order_release); }

const DriverApi* GetDriverApi() { return g_api.load(std::memory_order_acquire); }

bool LoadDriverLibrary(std::string* error)
{
    if (GetDriverApi())
        return true;
    // Kept loaded for the life of the process: the table points into it.
    void* library = dlopen(kDriverLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        if (error)
            *error = dlerror();
        return false;
    }
    DriverApi api{};
    if (!Resolve(library, "VelOpen", api.VelOpen, error)
        || !Resolve(library, "VelGetNumAvailAdapters", api.VelGetNumAvailAdapters, error)
        || !Resolve(library, "VelAdapterGetHandle", api.VelAdapterGetHandle, error)
        || !Resolve(library, "VelAdapterGetUsbRequest", api.VelAdapterGetUsbRequest, error)
        || !Resolve(library, "SysDriverHwRegisterSet", api.SysDriverHwRegisterSet, error)
        || !Resolve(library, "VelClose", api.VelClose, error)) {
        dlclose(library);
        return false;
    }
    g_loadedApi = api;
    SetDriverApi(&g_loadedApi);
    return true;
}
