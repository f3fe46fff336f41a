// velflash-cli list: every adapter the driver library counts, read without changing anything.
#include "cli/commands.h"
#include "device/adapter.h"
#include "i18n/i18n.h"
#include "sys/terminal_text.h"
#include "terminal/adapter_summary.h"
#include "terminal/cli_support.h"
#include "terminal/driver_line.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace {

[[nodiscard]] bool Opened(const AdapterSummary& a)
{
    return a.state != AdapterSummary::State::Busy && a.state != AdapterSummary::State::Unavailable;
}

nlohmann::ordered_json ToJson(const AdapterSummary& a)
{
    nlohmann::ordered_json object = {{"index", a.index}, {"state", StateName(a.state)}};
    const bool read = a.state == AdapterSummary::State::Ready || a.state == AdapterSummary::State::UnsupportedChip;
    object["manufacturer"] = read ? nlohmann::ordered_json(a.manufacturer) : nlohmann::ordered_json();
    object["device"] = read ? nlohmann::ordered_json(a.device) : nlohmann::ordered_json();
    object["loader"] = a.loaderFound ? nlohmann::ordered_json(a.loaderVersion) : nlohmann::ordered_json();
    object["current"] = a.currentFound ? nlohmann::ordered_json{{"slot", a.currentSlot}, {"version", a.currentVersion}}
                                       : nlohmann::ordered_json();
    // Only an adapter that could not be opened says why.
    if (!Opened(a))
        object["reason"] = a.reason;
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
        return TranslateFormat("Adapter %s: could not be opened", index) + "\n  " + TerminalSafe(a.reason);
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

int RunList(const CliOptions& options)
{
    std::vector<AdapterSummary> adapters;
    OpenError error;
    if (!SurveyAdapters(options.json, adapters, &error)) {
        // No adapter at all is an empty list, still a failure to find one.
        if (options.json && error.failure == OpenFailure::NoAdapter)
            std::puts("[]");
        return kExitNoDriver;
    }
    if (options.json) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        // Each adapter names its driver: the array stays an array for those who read it so.
        const nlohmann::ordered_json driver = DriverJson();
        for (const auto& a : adapters) {
            array.push_back(ToJson(a));
            array.back()["driver"] = driver;
        }
        PrintJson(array);
    } else {
        for (const auto& a : adapters)
            std::puts(ToText(a).c_str());
        std::puts(DriverLine().c_str());
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return kExitFailed;
    // An adapter counted but not opened is a failure to open it, said above with its reason.
    return std::all_of(adapters.begin(), adapters.end(), Opened) ? kExitOk : kExitNoDriver;
}
