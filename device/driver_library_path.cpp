#include "device/driver_library_path.h"

#include "device/driver_api.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <system_error>

std::string LoadedDriverLibraryPath()
{
    const DriverApi* api = LoadedDriverApi() ? LoadedDriverApi() : GetDriverApi();
    if (!api || !api->VelOpen)
        return {};
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(api->VelOpen), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
        return {};
    // The program itself has an empty name in the loader's list; dladdr would give argv[0].
    if (!map->l_name || !*map->l_name)
        return {};
    // The loader keeps the path as it was searched ("/usr/bin/../lib/..."): shown tidied, but
    // without following symbolic links, so that the name stays the one that was loaded.
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(map->l_name, error);
    return (error ? std::filesystem::path(map->l_name) : path).lexically_normal().string();
}
