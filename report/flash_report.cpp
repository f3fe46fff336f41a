/*
 * Builds a FlashReport from the open adapter or from a dump held in memory, then shows it as JSON
 * keys or as translated text lines, so info and inspect report the same fields. ReadFlashReport
 * fills the loader, the three slots and the current image. AddFlashReportJson and PrintFlashReport
 * only read the report; InfoJson wraps it with the chip ID and driver library. ReadInfoJson reads
 * the chip ID and then the flash from the adapter, so an adapter must already be open.
 */
#include "report/flash_report.h"

#include "device/driver_library_path.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "digest/sha256.h"
#include "i18n/i18n.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"
#include "terminal/driver_line.h"
#include "update/update_rules.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

// A tag field as text output shows it.
template <std::size_t N>
std::string Shown(const char (&field)[N])
{
    return TerminalSafe(TagText(field));
}

void Print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
}

// The digest of a slot's image as it lies in flash: header, body and trailer, the bytes an update
// writes, so that it equals the image digest inspect and update give for the file written there.
std::string SlotSha256(const FlashReport::Slot& slot)
{
    const FlashImage& image = *slot.record;
    // Gives an empty string when the slot holds no image, or when the image length plus the
    // trailer would run past the image area, so the digest never reads beyond area.
    if (!slot.image || image.totalLength + kImageTrailerSize > kImageAreaSize)
        return {};
    return Sha256Hex(image.area, image.totalLength + kImageTrailerSize);
}

} // namespace

FlashReport ReadFlashReport(const std::uint8_t* flash)
{
    FlashReport report;
    // One running flag is passed to every adapter read of this report; the dump reads do not take
    // it.
    RunningFlag running{1};
    // A null flash reads from the adapter, otherwise from the dump bytes; the slots and the
    // current image make the same choice below.
    report.loaderFound = flash ? ReadDumpImage(flash, kLoaderOffset, *report.loader)
                               : ReadFlashImage(kLoaderOffset, *report.loader, &running);
    report.loaderOk = LoaderAccepted(report.loaderFound, *report.loader);
    // The offsets are listed in the order of report.slots, so slots[0] is the low slot.
    const std::uint32_t offsets[] = {kSlotLow, kSlotMiddle, kSlotHigh};
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        FlashReport::Slot& slot = report.slots[i];
        slot.offset = offsets[i];
        slot.image = flash ? ReadDumpImage(flash, slot.offset, *slot.record)
                           : ReadFlashImage(slot.offset, *slot.record, &running);
    }
    // This fills report.current and report.newSlot. The JSON and text show neither unless
    // currentFound is true.
    report.currentFound = flash ? FindCurrentImageInDump(flash, report.current.get(), report.newSlot)
                                : FindCurrentImage(report.current.get(), report.newSlot, &running);
    return report;
}

void AddFlashReportJson(nlohmann::ordered_json& out, const FlashReport& report)
{
    using Json = nlohmann::ordered_json;
    const FlashImage& loader = *report.loader;
    // isLoader is false whenever no loader was found, whatever the record's tags hold. wouldAsk is
    // the negation of acceptable, matching the text's "an update would ask" clause.
    out["loader"] = {{"found", report.loaderFound},
                     {"isLoader", report.loaderFound && loader.tags.isLoader},
                     {"version", TagText(loader.tags.version)},
                     {"built", TagText(loader.tags.built)},
                     {"acceptable", report.loaderOk},
                     {"wouldAsk", !report.loaderOk}};
    out["slots"] = Json::array();
    for (const auto& slot : report.slots) {
        // length, checksum and sha256 are real values only for a slot holding an image (otherwise
        // 0, 0 and null); version and built come from the record either way. sha256 can still be
        // an empty string when the image would run past the area.
        out["slots"].push_back({{"offset", slot.offset},
                                {"image", slot.image},
                                {"version", TagText(slot.record->tags.version)},
                                {"built", TagText(slot.record->tags.built)},
                                {"length", slot.image ? slot.record->totalLength : 0},
                                {"checksum", slot.image ? slot.record->checksum : 0},
                                {"trailerMatches", slot.image && TrailerMatches(*slot.record)},
                                {"sha256", slot.image ? Json(SlotSha256(slot)) : Json()}});
    }
    // A missing current image gives null rather than 0, so it cannot be mistaken for an image at
    // offset 0.
    out["current"] = report.currentFound ? Json(report.current->slotOffset) : nullptr;
    out["newSlot"] = report.currentFound ? Json(report.newSlot) : nullptr;
}

void PrintFlashReport(const FlashReport& report)
{
    const FlashImage& loader = *report.loader;
    if (!report.loaderFound) {
        Print(TranslateFormat("Loader:        none found at %s; an update would ask before going on\n",
                              Hex(kLoaderOffset, 5)));
    } else {
        const std::string version = Shown(loader.tags.version);
        const std::string built = Shown(loader.tags.built);
        // These four cases cross "tagged a loader" with "an update would accept it"; the "would
        // ask" clause appears exactly when loaderOk is false.
        if (loader.tags.isLoader && report.loaderOk)
            Print(TranslateFormat("Loader:        loader version %s, built %s\n", version, built));
        else if (loader.tags.isLoader)
            Print(TranslateFormat("Loader:        loader version %s, built %s; an update would ask before going on\n",
                                  version, built));
        else if (report.loaderOk)
            Print(TranslateFormat("Loader:        not a loader, version %s, built %s\n", version, built));
        else
            Print(TranslateFormat(
                "Loader:        not a loader, version %s, built %s; an update would ask before going on\n", version,
                built));
    }
    for (const auto& slot : report.slots) {
        const std::string offset = Hex(slot.offset, 5);
        if (!slot.image) {
            Print(TranslateFormat("Slot %s: no image\n", offset));
            continue;
        }
        const FlashImage& r = *slot.record;
        const std::string version = Shown(r.tags.version);
        const std::string built = Shown(r.tags.built);
        const std::string length = std::to_string(r.totalLength);
        const std::string checksum = Hex(r.checksum, 4);
        // Only the trailer words differ between the two lines, so each stays a whole string for
        // translation.
        if (TrailerMatches(r))
            Print(TranslateFormat("Slot %s: version %s, built %s, %s bytes, checksum %s, trailer matches\n", offset,
                                  version, built, length, checksum));
        else
            Print(TranslateFormat("Slot %s: version %s, built %s, %s bytes, checksum %s, trailer does NOT match\n",
                                  offset, version, built, length, checksum));
        // This line is printed for every slot with an image; the digest is blank when the image
        // length would pass the area.
        Print(TranslateFormat("              SHA-256 %s\n", SlotSha256(slot)));
    }
    // The new slot is shown only alongside a found current image.
    if (report.currentFound)
        Print(TranslateFormat("Current image: %s; a new image would go to %s\n", Hex(report.current->slotOffset, 5),
                              Hex(report.newSlot, 5)));
    else
        Print(Translate("Current image: none found\n"));
}

nlohmann::ordered_json InfoJson(std::uint8_t manufacturer, std::uint8_t device, const FlashReport& report,
                                const std::string& library)
{
    nlohmann::ordered_json out;
    // The chip ID is passed in, so InfoJson serves both a live adapter and one whose chip and
    // flash were read earlier.
    out["chip"] = {
        {"manufacturer", manufacturer}, {"device", device}, {"supported", IsSupportedChip(manufacturer, device)}};
    AddFlashReportJson(out, report);
    out["driverLibrary"] = library;
    out["driver"] = DriverJson();
    return out;
}

nlohmann::ordered_json ReadInfoJson()
{
    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    // The chip ID is read first, then the flash through ReadFlashReport(nullptr), both from the
    // open adapter.
    FlashReadId(manufacturer, device);
    const FlashReport report = ReadFlashReport(nullptr);
    return InfoJson(manufacturer, device, report, LoadedDriverLibraryPath());
}
