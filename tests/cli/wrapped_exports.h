#pragma once
// The six exports of a driver library that a test library wraps, looked up by name.
#include "driver/vel_dll.h"

#include <dlfcn.h>

struct WrappedExports {
    decltype(&VelOpen) open = nullptr;
    decltype(&VelGetNumAvailAdapters) count = nullptr;
    decltype(&VelAdapterGetHandle) handle = nullptr;
    decltype(&VelAdapterGetUsbRequest) request = nullptr;
    decltype(&SysDriverHwRegisterSet) reg = nullptr;
    decltype(&VelClose) close = nullptr;
};

// Loads the library at path for the rest of the process and fills exports; false when there is
// no path or the library cannot be loaded.
inline bool LoadWrappedExports(const char* path, WrappedExports* exports)
{
    void* library = path && *path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!library)
        return false;
    exports->open = reinterpret_cast<decltype(exports->open)>(dlsym(library, "VelOpen"));
    exports->count = reinterpret_cast<decltype(exports->count)>(dlsym(library, "VelGetNumAvailAdapters"));
    exports->handle = reinterpret_cast<decltype(exports->handle)>(dlsym(library, "VelAdapterGetHandle"));
    exports->request = reinterpret_cast<decltype(exports->request)>(dlsym(library, "VelAdapterGetUsbRequest"));
    exports->reg = reinterpret_cast<decltype(exports->reg)>(dlsym(library, "SysDriverHwRegisterSet"));
    exports->close = reinterpret_cast<decltype(exports->close)>(dlsym(library, "VelClose"));
    return true;
}
