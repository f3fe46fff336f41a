#include "driver_api.h"

#include "driver_session.h"

#include <dlfcn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// The kernel's link to the running program's file.
constexpr const char* kProgramLink = "/proc/self/exe";
// Where the simulated adapters' library lives, relative to the program's folder: a build
// setting, since the installed and the build tree lay it out alike.
constexpr const char* kSimulatorFolderFromProgram = VELFLASH_SIMULATOR_FOLDER_FROM_PROGRAM;

template <typename Fn>
bool Resolve(void* library, const std::string& file, const char* name, Fn& slot, std::string* err)
{
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (slot)
        return true;
    *err = file + " has no symbol " + name;
    return false;
}

// The simulator is the last resort: it sits in a folder of its own that no search names, so a
// maker's library anywhere on the loader's path comes first. The folder is found from the
// program's own file, so an installed, an unpacked and a build tree all find theirs.
std::filesystem::path ProgramFolder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink(kProgramLink, error);
    return error ? std::filesystem::path() : program.parent_path();
}

// Whether the file VELFLASH_DRIVER names may be loaded as the library; false with why in *err. A
// value without a slash would send the loader searching its path, and a FIFO or a device would
// hold it up: both are refused before the loader sees them.
[[nodiscard]] bool ChosenFileFits(const std::string& file, std::string* err)
{
    if (file.find('/') == std::string::npos) {
        *err = std::string(kDriverPathVariable) + "=" + file + " names no file: give the library's path (./" + file
               + " for one in the working folder)";
        return false;
    }
    struct stat status {};
    if (stat(file.c_str(), &status) != 0) {
        *err = file + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *err = file + ": not a regular file";
        return false;
    }
    return true;
}

} // namespace

void SetDriverApi(const DriverApi* api)
{
    CurrentDriverSession().api.store(api, std::memory_order_release);
}

const DriverApi* GetDriverApi()
{
    return CurrentDriverSession().api.load(std::memory_order_acquire);
}

const DriverApi* LoadedDriverApi()
{
    const DriverApi& loaded = CurrentDriverSession().loadedApi;
    return loaded.VelOpen ? &loaded : nullptr;
}

std::string ChosenDriverPath()
{
    const char* path = std::getenv(kDriverPathVariable);
    return path ? std::string(path) : std::string();
}

std::string SimulatorLibraryPath()
{
    const std::filesystem::path folder = ProgramFolder();
    if (folder.empty())
        return {};
    return (folder / kSimulatorFolderFromProgram / kDriverLibraryName).lexically_normal().string();
}

[[nodiscard]] bool LoadDriverLibrary(std::string* err)
{
    if (GetDriverApi())
        return true;
    // Kept loaded for the life of the process: the table points into it.
    std::string file = ChosenDriverPath();
    void* library = nullptr;
    if (!file.empty()) {
        // A file named explicitly is the one meant: no search stands in for it.
        if (!ChosenFileFits(file, err))
            return false;
        library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    } else {
        file = kDriverLibraryName;
        library = dlopen(kDriverLibraryName, RTLD_NOW | RTLD_LOCAL);
        const std::string simulator = SimulatorLibraryPath();
        if (!library && !simulator.empty() && access(simulator.c_str(), F_OK) == 0) {
            file = simulator;
            library = dlopen(simulator.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    if (!library) {
        *err = dlerror();
        return false;
    }
    DriverApi api{};
    if (!Resolve(library, file, "VelOpen", api.VelOpen, err)
        || !Resolve(library, file, "VelGetNumAvailAdapters", api.VelGetNumAvailAdapters, err)
        || !Resolve(library, file, "VelAdapterGetHandle", api.VelAdapterGetHandle, err)
        || !Resolve(library, file, "VelAdapterGetUsbRequest", api.VelAdapterGetUsbRequest, err)
        || !Resolve(library, file, "SysDriverHwRegisterSet", api.SysDriverHwRegisterSet, err)
        || !Resolve(library, file, "VelClose", api.VelClose, err)) {
        dlclose(library);
        return false;
    }
    // Optional: its absence means a maker's library, driving real adapters.
    api.VelflashSimulatorInfo = reinterpret_cast<VelflashSimulatorInfoFn>(dlsym(library, "VelflashSimulatorInfo"));
    DriverApi& loaded = CurrentDriverSession().loadedApi;
    loaded = api;
    SetDriverApi(&loaded);
    return true;
}

[[nodiscard]] bool DriverIsSimulated()
{
    const DriverApi* api = LoadedDriverApi() ? LoadedDriverApi() : GetDriverApi();
    return api && api->VelflashSimulatorInfo;
}
