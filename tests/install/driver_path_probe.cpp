// Loads libVelDll.so as the programs do and prints the path of the file the loader chose.
#include "device/driver_api.h"
#include "device/driver_library_path.h"

#include <cstdio>
#include <string>

int main()
{
    std::string error;
    if (!LoadDriverLibrary(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", LoadedDriverLibraryPath().c_str());
    return 0;
}
