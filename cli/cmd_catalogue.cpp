// velflash-cli catalogue: the signed catalogue in force and what each adapter would take from it;
// catalogue make: a publisher's folder laid out from a set of images.
#include "catalogue/catalogue_publish.h"
#include "cli/catalogue_in_force.h"
#include "cli/commands.h"
#include "device/flash_layout.h"
#include "session/recorded_update.h"
#include "terminal/cli_support.h"
#include "terminal/event_lines.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// TRANSLATORS: the catalogue's name, serial, when it was issued and when it expires.
constexpr const char* kFormatHeading = N_("Catalogue %s, serial %s, issued %s, expires %s");
// TRANSLATORS: where the catalogue comes from, the key ID, then the key's file.
constexpr const char* kFormatSource = N_("  from %s, signed by key %s (%s)");
// TRANSLATORS: the version, the file, its size in bytes, the chips, then the oldest loader.
constexpr const char* kFormatImage = N_("  version %s: %s, %s bytes, chips %s, loader %s or newer");
constexpr const char* kFormatImageAnyLoader = N_("  version %s: %s, %s bytes, chips %s, any loader");
// TRANSLATORS: the adapter, then why it was not read.
constexpr const char* kFormatAdapterNotRead = N_("Adapter %s: not read (%s)");
constexpr const char* kTextNoAdapters =
    N_("The adapters cannot be read: the catalogue's choice for each is not shown.");
// TRANSLATORS: the folder, the number of images, the catalogue's file.
constexpr const char* kFormatMade =
    N_("%s holds %s images and %s: sign it with 'minisign -Sm %s' and publish the folder");
constexpr const char* kFormatCannotMake = N_("The catalogue cannot be made: %s");
constexpr const char* kFormatBadChip = N_("--chip '%s' is not MANUFACTURER/DEVICE in hex, such as 0xBF/0xD5");

using Json = nlohmann::ordered_json;

// Joins the chips with spaces, for example "0xBF/0xD5 0x01/0x02"; an image with no chips gives an
// empty text.
std::string Chips(const CatalogueImage& image)
{
    std::string text;
    for (const ChipId& chip : image.chips)
        text += (text.empty() ? "" : " ") + Hex(chip.manufacturer, 2) + "/" + Hex(chip.device, 2);
    return text;
}

Json ImagesJson(const Catalogue& catalogue)
{
    Json images = Json::array();
    for (const CatalogueImage& image : catalogue.images) {
        Json chips = Json::array();
        for (const ChipId& chip : image.chips)
            chips.push_back({{"manufacturer", chip.manufacturer}, {"device", chip.device}});
        images.push_back({{"version", image.version},
                          {"file", image.file},
                          {"sha256", image.sha256},
                          {"size", image.size},
                          {"chips", chips},
                          {"minimumLoader", image.minimumLoader ? Json(*image.minimumLoader) : Json()}});
    }
    return images;
}

void PrintCatalogue(const CatalogueInForce& inForce)
{
    const LoadedCatalogue& loaded = inForce.loaded;
    const Catalogue& catalogue = loaded.catalogue;
    PrintLine(stdout, TranslateFormat(kFormatHeading, catalogue.name, std::to_string(catalogue.serial),
                                      catalogue.issued, catalogue.expires));
    PrintLine(stdout, ShownText(MessageWith(kFormatSource, loaded.source.base, loaded.keyId, loaded.keyFile)));
    for (const CatalogueImage& image : catalogue.images) {
        const std::string size = std::to_string(image.size);
        if (image.minimumLoader)
            PrintLine(stdout, TranslateFormat(kFormatImage, image.version, image.file, size, Chips(image),
                                              *image.minimumLoader));
        else
            PrintLine(stdout, TranslateFormat(kFormatImageAnyLoader, image.version, image.file, size, Chips(image)));
    }
}

Json AdapterJson(const CatalogueInForce& inForce, const AdapterSummary& adapter)
{
    // Only a Ready or UnsupportedChip adapter was read, so only those get a choice; every other
    // state gets "newest": null.
    const bool read =
        adapter.state == AdapterSummary::State::Ready || adapter.state == AdapterSummary::State::UnsupportedChip;
    Json json = {{"index", adapter.index}, {"state", StateName(adapter.state)}};
    json["current"] = adapter.currentFound ? Json(adapter.currentVersion) : Json();
    json["newest"] = read ? ChoiceJson(inForce, ChooseForAdapter(inForce, adapter)) : Json();
    return json;
}

int ShowCatalogue(const CliOptions& options)
{
    CatalogueInForce inForce;
    CatalogueRefusalText refusal;
    // A catalogue that cannot be read ends the command before any adapter is surveyed.
    if (!ReadCatalogueInForce(&inForce, &refusal))
        return FailWith(options.json, refusal.code, kExitFailed, EnglishText(refusal.line), ShownText(refusal.line));
    // The adapters are a courtesy: a computer without one still shows its catalogue.
    std::vector<AdapterSummary> adapters;
    const bool surveyed = SurveyAdapters(false, adapters);
    if (options.json) {
        const LoadedCatalogue& loaded = inForce.loaded;
        const Catalogue& catalogue = loaded.catalogue;
        Json json = {{"name", catalogue.name},       {"serial", catalogue.serial},     {"issued", catalogue.issued},
                     {"expires", catalogue.expires}, {"source", loaded.source.base},   {"keyId", loaded.keyId},
                     {"sha256", loaded.sha256},      {"images", ImagesJson(catalogue)}};
        Json list = Json::array();
        for (const AdapterSummary& adapter : adapters)
            list.push_back(AdapterJson(inForce, adapter));
        // When the survey fails, "adapters" is null rather than an empty list, so an empty list
        // means the adapters were read and none was found.
        json["adapters"] = surveyed ? list : Json();
        PrintJson(json);
        return kExitOk;
    }
    PrintCatalogue(inForce);
    if (!surveyed)
        PrintLine(stdout, Translate(kTextNoAdapters));
    for (const AdapterSummary& adapter : adapters) {
        // A Busy or Unavailable adapter gets one line with its reason; every other state gets the
        // catalogue's choice as lines.
        if (adapter.state == AdapterSummary::State::Busy || adapter.state == AdapterSummary::State::Unavailable) {
            PrintLine(stdout,
                      ShownText(MessageWith(kFormatAdapterNotRead, std::to_string(adapter.index), adapter.reason)));
            continue;
        }
        for (const Message& line : ChoiceLines(inForce, adapter, ChooseForAdapter(inForce, adapter)))
            PrintLine(stdout, ShownText(line));
    }
    return kExitOk;
}

// "0xBF/0xD5" or "bf/d5".
[[nodiscard]] bool ParseChip(const std::string& text, ChipId* chip)
{
    // The text is split at the first slash, so "0xBF/0xD5/1" leaves "0xD5/1" as the device part,
    // which fails at the '/'.
    const std::size_t slash = text.find('/');
    const auto byte = [](const std::string& part, std::uint8_t* value) {
        char* end = nullptr;
        // Base 16 lets strtoul take an optional 0x prefix, so "0xBF" and "bf" give the same byte.
        const unsigned long number = std::strtoul(part.c_str(), &end, 16);
        // strtoul itself skips leading spaces and accepts a sign. Refusing "+", "-" and spaces
        // stops "-1" from wrapping to a large number, and a check on end stops trailing text.
        if (part.empty() || *end != '\0' || number > 0xFF || part.find_first_of("+- ") != std::string::npos)
            return false;
        *value = static_cast<std::uint8_t>(number);
        return true;
    };
    return slash != std::string::npos && byte(text.substr(0, slash), &chip->manufacturer)
           && byte(text.substr(slash + 1), &chip->device);
}

int MakeCatalogue(const CliOptions& options)
{
    const CliOptions::CatalogueMake& make = options.catalogueMake;
    PublishRequest request;
    // The folder is the second operand and every operand after it is an image.
    request.folder = options.operands[1];
    request.images.assign(options.operands.begin() + 2, options.operands.end());
    request.name = make.name;
    request.serial = *make.serial;
    request.expires = make.expires;
    request.now = std::time(nullptr);
    if (!make.minimumLoader.empty())
        request.minimumLoader = make.minimumLoader;
    // The minimum loader is checked before any chip, so a bad version is reported first.
    if (request.minimumLoader && !IsCatalogueVersion(*request.minimumLoader))
        return UsageError(options.json, "catalogue", "--minimum-loader expects a version such as 1.0");
    for (const std::string& text : make.chips) {
        ChipId chip;
        if (!ParseChip(text, &chip))
            return Fail(options.json, kErrorUsage, kExitUsage, kFormatBadChip, text);
        request.chips.push_back(chip);
    }
    // Without --chip, the image is listed for the expected chip from the flash layout.
    if (request.chips.empty())
        request.chips.push_back({kExpectedManufacturer, kExpectedDevice});
    Catalogue written;
    std::string reason;
    if (!PublishCatalogue(request, &written, &reason))
        return Fail(options.json, kErrorOutput, kExitFailed, kFormatCannotMake, reason);
    const std::string file = request.folder + "/" + kCatalogueFile;
    if (options.json)
        PrintJson({{"folder", request.folder}, {"file", file}, {"images", ImagesJson(written)}});
    else
        PrintLine(stdout, ShownText(MessageWith(kFormatMade, request.folder, std::to_string(written.images.size()),
                                                file, file)));
    return kExitOk;
}

} // namespace

int RunCatalogue(const CliOptions& options)
{
    // With no operands the catalogue in force is shown; with any operands a catalogue is made.
    const int status = options.operands.empty() ? ShowCatalogue(options) : MakeCatalogue(options);
    std::fflush(stdout);
    return CheckedOutput("catalogue", status);
}
