// velflash-cli list: every adapter the driver library counts, read without changing anything.
#include "cli/adapter_summary.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "i18n/i18n.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

constexpr const char* kHelp =
    N_("Usage: velflash-cli list [--json]\n"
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
       "opened or counts no adapter.\n");

nlohmann::json ToJson(const AdapterSummary& a)
{
    nlohmann::json object = {{"index", a.index}, {"state", StateName(a.state)}};
    const bool read = a.state == AdapterSummary::State::Ready || a.state == AdapterSummary::State::UnsupportedChip;
    object["manufacturer"] = read ? nlohmann::json(a.manufacturer) : nlohmann::json();
    object["device"] = read ? nlohmann::json(a.device) : nlohmann::json();
    object["loader"] = a.loaderFound ? nlohmann::json(a.loaderVersion) : nlohmann::json();
    object["current"] =
        a.currentFound ? nlohmann::json{{"slot", a.currentSlot}, {"version", a.currentVersion}} : nlohmann::json();
    return object;
}

std::string ToText(const AdapterSummary& a)
{
    const std::string index = std::to_string(a.index);
    const std::string chip = Hex(a.manufacturer, 2) + "/" + Hex(a.device, 2);
    switch (a.state) {
    case AdapterSummary::State::Busy:
        return TranslateFormat("Adapter %s: busy (in use by another program)", index);
    case AdapterSummary::State::Unavailable:
        return TranslateFormat("Adapter %s: could not be opened", index);
    case AdapterSummary::State::UnsupportedChip:
        return TranslateFormat("Adapter %s: chip %s is not supported", index, chip);
    case AdapterSummary::State::Ready:
        break;
    }
    const std::string loader = a.loaderFound ? a.loaderVersion : std::string(Translate(N_("none")));
    if (!a.currentFound)
        return TranslateFormat("Adapter %s: chip %s, loader %s, current image none", index, chip, loader);
    return TranslateFormat("Adapter %s: chip %s, loader %s, current image %s at %s", index, chip, loader,
                           a.currentVersion, Hex(a.currentSlot, 5));
}

} // namespace

int RunList(int argc, char** argv)
{
    CommandLine line;
    if (const int status = ParseCommandLine(argc, argv, "list", Translate(kHelp), {"--json"}, 0, "", line); status >= 0)
        return status;
    std::vector<AdapterSummary> adapters;
    if (!SurveyAdapters(adapters))
        return kExitNoDriver;
    if (line.Has("--json")) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& a : adapters)
            array.push_back(ToJson(a));
        std::puts(array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        for (const auto& a : adapters)
            std::puts(ToText(a).c_str());
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailed;
}
