#include "driver_api.h"

#include <dlfcn.h>

#include <atomic>
#include <vector>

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
    void* library = dlopen(kDriverLibraryName, RTLD_NOW | RTLD_LOCAL);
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
