// velflash-cli list: every adapter the driver library counts, read without changing anything.
#include "cli/adapter_summary.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "device/adapter.h"

#include <nlohmann/json.hpp>

#include <cstdio>

extern const char* const kListHelp =
    "Usage: velflash-cli list [--json]\n"
    "List every adapter the driver library counts: its index, the flash chip's identification,\n"
    "the loader's version and the current image (slot and version), or why it could not be read\n"
    "(busy: another program holds it; unsupported chip). Nothing is changed.\n"
    "\n"
    "  --json     print a JSON array with one object per adapter instead of text\n"
    "  -h, --help show this help\n"
    "\n"
    "JSON keys: index, state (\"ready\", \"busy\", \"unsupported chip\", \"unavailable\"),\n"
    "manufacturer, device, loader (version or null), current ({slot, version} or null).\n"
    "Numbers are decimal.\n"
    "\n"
    "Exit status: 0 with at least one adapter, 2 for a usage error, 3 when the driver cannot be\n"
    "opened or counts no adapter.\n";

namespace {

nlohmann::ordered_json ToJson(const AdapterSummary& a)
{
    nlohmann::ordered_json object = {{"index", a.index}, {"state", StateName(a.state)}};
    const bool read = a.state == AdapterSummary::State::Ready || a.state == AdapterSummary::State::UnsupportedChip;
    object["manufacturer"] = read ? nlohmann::ordered_json(a.manufacturer) : nlohmann::ordered_json();
    object["device"] = read ? nlohmann::ordered_json(a.device) : nlohmann::ordered_json();
    object["loader"] = a.loaderFound ? nlohmann::ordered_json(a.loaderVersion) : nlohmann::ordered_json();
    object["current"] = a.currentFound ? nlohmann::ordered_json{{"slot", a.currentSlot}, {"version", a.currentVersion}}
                                       : nlohmann::ordered_json();
    return object;
}

std::string ToText(const AdapterSummary& a)
{
    std::string text = "Adapter " + std::to_string(a.index) + ": ";
    switch (a.state) {
    case AdapterSummary::State::Busy:
        return text + "busy (in use by another program)";
    case AdapterSummary::State::Unavailable:
        return text + "could not be opened";
    case AdapterSummary::State::UnsupportedChip:
        return text + "chip " + Hex(a.manufacturer, 2) + "/" + Hex(a.device, 2) + " is not supported";
    case AdapterSummary::State::Ready:
        break;
    }
    text += "chip " + Hex(a.manufacturer, 2) + "/" + Hex(a.device, 2) + ", loader ";
    text += a.loaderFound ? a.loaderVersion : std::string("none");
    text += ", current image ";
    text += a.currentFound ? a.currentVersion + " at " + Hex(a.currentSlot, 5) : std::string("none");
    return text;
}

} // namespace

int RunList(const CliOptions& options)
{
    std::vector<AdapterSummary> adapters;
    if (!SurveyAdapters(adapters)) {
        // No adapter at all is an empty list, still a failure to find one.
        if (options.json && LastOpenFailure() == OpenFailure::NoAdapter)
            std::puts("[]");
        return kExitNoDriver;
    }
    if (options.json) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& a : adapters)
            array.push_back(ToJson(a));
        PrintJson(array);
    } else {
        for (const auto& a : adapters)
            std::puts(ToText(a).c_str());
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailed;
}
