#include "driver_api.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace {

std::atomic<const DriverApi*> g_api{nullptr};
DriverApi g_loadedApi{};

template <typename Fn>
bool Resolve(void* library, const std::string& file, const char* name, Fn& slot, std::string* error)
{
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (slot)
        return true;
    if (error)
        *error = file + " has no symbol " + name;
    return false;
}

// The library's file as chosen by VELFLASH_DRIVER, or empty for the loader's search.
std::string ChosenDriverPath()
{
    const char* path = std::getenv(kDriverPathVariable);
    return path ? std::string(path) : std::string();
}

// The loader's search as the executable sees it (LD_LIBRARY_PATH, the executable's run path,
// the system folders), walked by hand. Needed when dlopen is intercepted (as sanitizer runtimes
// do): the loader then searches with the interceptor's run path instead of the executable's.
void* OpenAlongExecutableSearchPath()
{
    void* self = dlopen(nullptr, RTLD_NOW);
    if (!self)
        return nullptr;
    Dl_serinfo size{};
    void* library = nullptr;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<unsigned char> storage(size.dls_size);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        info->dls_size = size.dls_size;
        info->dls_cnt = size.dls_cnt;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt && !library; ++i) {
                const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + kDriverLibraryName;
                library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            }
        }
    }
    dlclose(self);
    return library;
}

} // namespace

void SetDriverApi(const DriverApi* api)
{
    g_api.store(api, std::memory_order_release);
}

const DriverApi* GetDriverApi()
{
    return g_api.load(std::memory_order_acquire);
}

const DriverApi* LoadedDriverApi()
{
    return g_loadedApi.VelOpen ? &g_loadedApi : nullptr;
}

bool LoadDriverLibrary(std::string* error)
{
    if (GetDriverApi())
        return true;
    // Kept loaded for the life of the process: the table points into it.
    const std::string chosen = ChosenDriverPath();
    void* library = dlopen(chosen.empty() ? kDriverLibraryName : chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library && !chosen.empty()) {
        // A file named explicitly is the one meant: no search stands in for it.
        if (error)
            *error = dlerror();
        return false;
    }
    if (!library) {
        const std::string reason = dlerror();
        library = OpenAlongExecutableSearchPath();
        if (!library) {
            if (error)
                *error = reason;
            return false;
        }
    }
    DriverApi api{};
    const std::string file = chosen.empty() ? std::string(kDriverLibraryName) : chosen;
    if (!Resolve(library, file, "VelOpen", api.VelOpen, error)
        || !Resolve(library, file, "VelGetNumAvailAdapters", api.VelGetNumAvailAdapters, error)
        || !Resolve(library, file, "VelAdapterGetHandle", api.VelAdapterGetHandle, error)
        || !Resolve(library, file, "VelAdapterGetUsbRequest", api.VelAdapterGetUsbRequest, error)
        || !Resolve(library, file, "SysDriverHwRegisterSet", api.SysDriverHwRegisterSet, error)
        || !Resolve(library, file, "VelClose", api.VelClose, error)) {
        dlclose(library);
        return false;
    }
    // Optional: its absence means a maker's library, driving real adapters.
    api.VelflashSimulatorInfo = reinterpret_cast<VelflashSimulatorInfoFn>(dlsym(library, "VelflashSimulatorInfo"));
    g_loadedApi = api;
    SetDriverApi(&g_loadedApi);
    return true;
}

bool DriverIsSimulated()
{
    const DriverApi* api = LoadedDriverApi() ? LoadedDriverApi() : GetDriverApi();
    return api && api->VelflashSimulatorInfo;
}
