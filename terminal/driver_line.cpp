/*
 * Describes the driver library that was loaded, for the terminal and for JSON. Also says where a
 * library is looked for when none could be loaded.
 */
#include "terminal/driver_line.h"

#include "device/driver_api.h"
#include "device/driver_library_path.h"
#include "i18n/i18n.h"
#include "i18n/message.h"
#include "sys/terminal_text.h"

namespace {
constexpr const char* kFormatDriverLibrary = N_("Driver library: %s");
constexpr const char* kFormatSimulatedDriverLibrary = N_("Driver library: %s (simulated adapters)");
constexpr const char* kTextDriverChosen =
    N_("VELFLASH_DRIVER names the driver library to load: no other library is looked for.");
constexpr const char* kFormatDriverSearch =
    N_("libVelDll.so is looked for by the dynamic loader (LD_LIBRARY_PATH, then the system's library folders), "
       "then at %s, where the package velflash-simulator installs the simulated adapters.");
} // namespace

nlohmann::ordered_json DriverJson()
{
    const std::string path = LoadedDriverLibraryPath();
    // An empty path, when no library was loaded, becomes JSON null rather than an empty string.
    return {{"path", path.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(path)},
            {"simulated", DriverIsSimulated()}};
}

std::string DriverLine()
{
    // A translation comes from a catalogue and the path from the system: the line is escaped once.
    return TerminalSafe(TranslateFormat(DriverIsSimulated() ? kFormatSimulatedDriverLibrary : kFormatDriverLibrary,
                                        LoadedDriverLibraryPath()));
}

Message DriverSearchLine()
{
    // A path chosen through VELFLASH_DRIVER replaces the whole search description. Otherwise the
    // line names the loader's search and then the simulator's path.
    if (!ChosenDriverPath().empty())
        return Message(kTextDriverChosen);
    return MessageWith(kFormatDriverSearch, SimulatorLibraryPath());
}
