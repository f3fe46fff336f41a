// velflash-cli info: what the adapter's flash holds, read without changing anything.
#include "cli/commands.h"
#include "device/adapter.h"
#include "device/driver_library_path.h"
#include "device/flash_commands.h"
#include "i18n/i18n.h"
#include "report/flash_report.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"
#include "terminal/driver_line.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

// A line for the terminal: a translation comes from a catalogue and a library path from the
// system, so the whole line is escaped once; the line feed that ends it stays.
std::string ShownLine(const std::string& line)
{
    const bool endsInLineFeed = line.ends_with('\n');
    return TerminalSafe(endsInLineFeed ? std::string_view(line).substr(0, line.size() - 1) : line)
           + (endsInLineFeed ? "\n" : "");
}

} // namespace

int RunInfo(const CliOptions& options)
{
    const bool json = options.json;
    std::optional<AdapterGuard> adapter;
    if (!OpenAdapterOrExplain(json, adapter))
        return kExitNoDriver;

    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    FlashReadId(manufacturer, device);
    const bool supported = IsSupportedChip(manufacturer, device);
    const FlashReport report = ReadFlashReport(nullptr);
    adapter->Close();
    // Which library drove the adapter: the simulator installed with the program, or a maker's.
    const std::string library = LoadedDriverLibraryPath();

    if (json) {
        PrintJson(InfoJson(manufacturer, device, report, library));
    } else {
        std::fputs(
            ShownLine(TranslateFormat(supported ? N_("Flash chip:    manufacturer %s, device %s (supported)\n")
                                                : N_("Flash chip:    manufacturer %s, device %s (not supported)\n"),
                                      Hex(manufacturer, 2), Hex(device, 2)))
                .c_str(),
            stdout);
        PrintFlashReport(report);
        std::fputs((DriverLine() + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    return supported && report.currentFound ? kExitOk : kExitFailed;
}
