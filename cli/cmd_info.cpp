// velflash-cli info: what the adapter's flash holds, read without changing anything.
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "device/adapter.h"
#include "device/driver_library_path.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "image/flash_image.h"
#include "sys/terminal_text.h"
#include "update/update_rules.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

extern const char* const kInfoHelp =
    "Usage: velflash-cli info [--json]\n"
    "Open the adapter (0, or the one --adapter N names) and report, reading only, the flash\n"
    "chip's identification, the loader,\n"
    "the image slots 0x8000, 0x10000 and 0x18000, which image is current and where a new\n"
    "image would be written.\n"
    "\n"
    "  --json     print one JSON object instead of text\n"
    "  -h, --help show this help\n"
    "\n"
    "JSON keys: chip {manufacturer, device, supported}, loader {found, isLoader, version,\n"
    "built, acceptable, wouldAsk}, slots [{offset, image, version, built, length, checksum,\n"
    "trailerMatches}], current (offset or null), newSlot (offset or null), driverLibrary (the\n"
    "path of the libVelDll.so that was loaded). Numbers are decimal.\n"
    "Control characters from the flash are escaped in text output (\\x1b).\n"
    "\n"
    "Exit status: 0 when the chip is supported and a current image is found, 1 otherwise,\n"
    "2 for a usage error, 3 when the driver or the adapter cannot be opened.\n";

namespace {

struct SlotReport {
    std::uint32_t offset;
    bool image;
    std::unique_ptr<FlashImage> record;
};

// A tag field as text output shows it.
template <std::size_t N>
std::string Shown(const char (&field)[N])
{
    return TerminalSafe(TagText(field));
}

} // namespace

int RunInfo(const CliOptions& options)
{
    const bool json = options.json;
    if (!OpenAdapterOrExplain())
        return kExitNoDriver;

    RunningFlag running{1};
    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    FlashReadId(manufacturer, device);
    const bool supported = IsSupportedChip(manufacturer, device);

    auto loader = std::make_unique<FlashImage>();
    const bool loaderFound = ReadFlashImage(kLoaderOffset, *loader, &running);
    const bool loaderOk = LoaderAccepted(loaderFound, *loader);

    SlotReport slots[] = {{kSlotLow, false, std::make_unique<FlashImage>()},
                          {kSlotMiddle, false, std::make_unique<FlashImage>()},
                          {kSlotHigh, false, std::make_unique<FlashImage>()}};
    for (auto& slot : slots)
        slot.image = ReadFlashImage(slot.offset, *slot.record, &running);

    auto current = std::make_unique<FlashImage>();
    std::uint32_t newSlot = 0;
    const bool found = FindCurrentImage(current.get(), newSlot, &running);
    CloseAdapter();
    // Which library drove the adapter: the simulator installed with the program, or a maker's.
    const std::string library = LoadedDriverLibraryPath();

    if (json) {
        using Json = nlohmann::ordered_json;
        Json out;
        out["chip"] = {{"manufacturer", manufacturer}, {"device", device}, {"supported", supported}};
        out["loader"] = {{"found", loaderFound},
                         {"isLoader", loaderFound && loader->tags.isLoader},
                         {"version", TagText(loader->tags.version)},
                         {"built", TagText(loader->tags.built)},
                         {"acceptable", loaderOk},
                         {"wouldAsk", !loaderOk}};
        out["slots"] = Json::array();
        for (const auto& slot : slots) {
            out["slots"].push_back({{"offset", slot.offset},
                                    {"image", slot.image},
                                    {"version", TagText(slot.record->tags.version)},
                                    {"built", TagText(slot.record->tags.built)},
                                    {"length", slot.image ? slot.record->totalLength : 0},
                                    {"checksum", slot.image ? slot.record->checksum : 0},
                                    {"trailerMatches", slot.image && TrailerMatches(*slot.record)}});
        }
        out["current"] = found ? Json(current->slotOffset) : nullptr;
        out["newSlot"] = found ? Json(newSlot) : nullptr;
        out["driverLibrary"] = library;
        PrintJson(out);
    } else {
        std::printf("Flash chip:    manufacturer %s, device %s (%s)\n", Hex(manufacturer, 2).c_str(),
                    Hex(device, 2).c_str(), supported ? "supported" : "not supported");
        if (!loaderFound)
            std::printf("Loader:        none found at %s; an update would ask before going on\n",
                        Hex(kLoaderOffset, 5).c_str());
        else
            std::printf("Loader:        %s version %s, built %s%s\n",
                        loader->tags.isLoader ? "loader" : "not a loader,", Shown(loader->tags.version).c_str(),
                        Shown(loader->tags.built).c_str(), loaderOk ? "" : "; an update would ask before going on");
        for (const auto& slot : slots) {
            if (!slot.image) {
                std::printf("Slot %s: no image\n", Hex(slot.offset, 5).c_str());
                continue;
            }
            const FlashImage& r = *slot.record;
            std::printf("Slot %s: version %s, built %s, %u bytes, checksum %s, trailer %s\n",
                        Hex(slot.offset, 5).c_str(), Shown(r.tags.version).c_str(), Shown(r.tags.built).c_str(),
                        r.totalLength, Hex(r.checksum, 4).c_str(), TrailerMatches(r) ? "matches" : "does NOT match");
        }
        if (found)
            std::printf("Current image: %s; a new image would go to %s\n", Hex(current->slotOffset, 5).c_str(),
                        Hex(newSlot, 5).c_str());
        else
            std::printf("Current image: none found\n");
        std::printf("Driver library: %s\n", TerminalSafe(library, false).c_str());
        std::fflush(stdout);
    }
    return supported && found ? kExitOk : kExitFailed;
}
