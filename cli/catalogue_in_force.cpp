/*
 * Connects the install policy and the signed catalogue to what the CLI says and chooses for each
 * adapter. ReadCatalogueInForce reads the policy, then loads the catalogue it names into a
 * CatalogueInForce, or words a refusal. ChooseForAdapter, ChoiceLines and ChoiceJson then work on
 * that loaded state to pick one adapter's image and report the choice as messages or JSON.
 * WordCatalogueRefusal maps each CatalogueRefusal kind to its message format.
 */
#include "cli/catalogue_in_force.h"

#include "i18n/mark.h"
#include "signing/config_folder.h"
#include "signing/image_admission.h"
#include "signing/trusted_keys.h"
#include "terminal/cli_support.h"

#include <ctime>

namespace {

// TRANSLATORS: why, in English, from the check.
constexpr const char* kFormatUnreachable = N_("The catalogue cannot be fetched (%s): the adapter was not opened");
constexpr const char* kFormatMismatch =
    N_("The catalogue is not the one this computer takes (%s): the adapter was not opened");
constexpr const char* kFormatKeyUntrusted =
    N_("The catalogue is not signed by a trusted key (%s): the adapter was not opened");
constexpr const char* kFormatExpired =
    N_("The catalogue has expired (%s): the publisher must sign a new one; the adapter was not opened");
constexpr const char* kFormatRollback = N_("The catalogue is refused as a rollback (%s): the adapter was not opened");
constexpr const char* kFormatImageMismatch =
    N_("The image is not the one the catalogue lists (%s): nothing was written");
constexpr const char* kFormatPolicy = N_("The install policy cannot be read (%s): the adapter was not opened");
// TRANSLATORS: the catalogue's name, its serial, the adapter, its chip, its loader, then the
// version it takes.
constexpr const char* kFormatChoice =
    N_("Catalogue %s, serial %s: adapter %s (chip %s, loader %s) takes version %s, the newest image that fits it");
// TRANSLATORS: the catalogue's name, the adapter, its chip, then its loader.
constexpr const char* kFormatNoImage = N_("No image of the catalogue %s fits adapter %s (chip %s, loader %s)");
constexpr const char* kFormatPassedOverChip = N_("  version %s is passed over: it is not built for chip %s");
constexpr const char* kFormatPassedOverLoader = N_("  version %s is passed over: it needs loader %s or newer");
constexpr const char* kFormatPassedOverMinimum = N_("  version %s is passed over: it is older than minimum-version %s");
// These two keep apart an adapter found to have no loader and one whose loader was never read.
constexpr const char* kTextNone = N_("none");
constexpr const char* kTextNotRead = N_("not read");

std::string ChipText(const AdapterSummary& adapter)
{
    // The chip shown as manufacturer and device ids joined by '/', each passed through Hex with
    // width 2.
    return Hex(adapter.manufacturer, 2) + "/" + Hex(adapter.device, 2);
}

// The words for the JSON's why field, one per PassedOver value; empty for a value outside the
// enum.
const char* WhyName(PassedOver why)
{
    switch (why) {
    case PassedOver::BelowMinimum:
        return "minimum-version";
    case PassedOver::OtherChip:
        return "chip";
    case PassedOver::OlderLoader:
        return "loader";
    }
    return "";
}

} // namespace

CatalogueRefusalText WordCatalogueRefusal(const std::string& location, const CatalogueError& err)
{
    // Unreachable's format is the default, which None shares.
    const char* format = kFormatUnreachable;
    switch (err.kind) {
    case CatalogueRefusal::None:
    case CatalogueRefusal::Unreachable:
        break;
    case CatalogueRefusal::Mismatch:
        format = kFormatMismatch;
        break;
    case CatalogueRefusal::KeyUntrusted:
        format = kFormatKeyUntrusted;
        break;
    case CatalogueRefusal::Expired:
        format = kFormatExpired;
        break;
    case CatalogueRefusal::Rollback:
        format = kFormatRollback;
        break;
    case CatalogueRefusal::ImageMismatch:
        format = kFormatImageMismatch;
        break;
    }
    // The refusal carries the kind's code, the catalogue's location and the message with
    // err.reason filled in.
    return {CatalogueErrorCode(err.kind), location, MessageWith(format, err.reason)};
}

[[nodiscard]] bool ReadCatalogueInForce(CatalogueInForce* inForce, CatalogueRefusalText* refusal)
{
    // Expiry is judged against the moment the run began.
    const std::time_t now = std::time(nullptr);
    std::string reason;
    // The policy is read first because it names the catalogue and its expected name. A failure
    // here refuses with the policy file as the location, and no catalogue is fetched.
    if (!ReadInstallPolicy(PolicyFile(), &inForce->policy, &reason)) {
        *refusal = {kErrorPolicyRefused, PolicyFile(), MessageWith(kFormatPolicy, reason)};
        return false;
    }
    const InstallPolicy& policy = inForce->policy;
    CatalogueError err;
    // LoadCatalogue gets the catalogue's location, its expected name, the trusted key folders and
    // the start time taken once above. A refusal names the catalogue location from the policy.
    if (!LoadCatalogue({policy.catalogue, policy.catalogueName, TrustedKeyFolders(), now}, &inForce->loaded, &err)) {
        *refusal = WordCatalogueRefusal(policy.catalogue, err);
        return false;
    }
    return true;
}

NewestChoice ChooseForAdapter(const CatalogueInForce& inForce, const AdapterSummary& adapter)
{
    // The chip is formed from the adapter's manufacturer and device ids, and the policy's
    // minimumVersion passes through unchanged.
    const AdapterFit fit{{adapter.manufacturer, adapter.device}, adapter.loaderFound, adapter.loaderVersion};
    return ChooseNewest(inForce.loaded.catalogue, fit, inForce.policy.minimumVersion);
}

std::vector<Message> ChoiceLines(const CatalogueInForce& inForce, const AdapterSummary& adapter,
                                 const NewestChoice& choice, bool loaderRead)
{
    const Catalogue& catalogue = inForce.loaded.catalogue;
    const std::string index = std::to_string(adapter.index);
    // Example: a loader that was read and found as 1.2 shows "1.2", one read but absent shows
    // "none", and one never read shows "not read".
    const std::string loader = !loaderRead           ? std::string(kTextNotRead)
                               : adapter.loaderFound ? adapter.loaderVersion
                                                     : std::string(kTextNone);
    std::vector<Message> lines;
    // The first line names the chosen version or says nothing fits. One indented line then follows
    // for each passed-over image, newest first.
    if (choice.image)
        lines.push_back(MessageWith(kFormatChoice, catalogue.name, std::to_string(catalogue.serial), index,
                                    ChipText(adapter), loader, choice.image->version));
    else
        lines.push_back(MessageWith(kFormatNoImage, catalogue.name, index, ChipText(adapter), loader));
    for (const PassedOverImage& passed : choice.passedOver) {
        switch (passed.why) {
        case PassedOver::BelowMinimum:
            lines.push_back(MessageWith(kFormatPassedOverMinimum, passed.image->version,
                                        inForce.policy.minimumVersion.value_or("")));
            break;
        case PassedOver::OtherChip:
            lines.push_back(MessageWith(kFormatPassedOverChip, passed.image->version, ChipText(adapter)));
            break;
        case PassedOver::OlderLoader:
            lines.push_back(
                MessageWith(kFormatPassedOverLoader, passed.image->version, passed.image->minimumLoader.value_or("")));
            break;
        }
    }
    return lines;
}

nlohmann::ordered_json ChoiceJson(const CatalogueInForce& inForce, const NewestChoice& choice)
{
    const Catalogue& catalogue = inForce.loaded.catalogue;
    nlohmann::ordered_json passed = nlohmann::ordered_json::array();
    for (const PassedOverImage& image : choice.passedOver)
        passed.push_back({{"version", image.image->version}, {"why", WhyName(image.why)}});
    // Keys keep this order. With no image, version, file, sha256 and size are null rather than
    // absent, and passedOver is always an array. Example: choosing 2.5 after skipping 3.0 for its
    // chip gives passedOver [{"version":"3.0","why":"chip"}].
    nlohmann::ordered_json json = {{"name", catalogue.name}, {"serial", catalogue.serial}};
    json["version"] = choice.image ? nlohmann::ordered_json(choice.image->version) : nlohmann::ordered_json();
    json["file"] = choice.image ? nlohmann::ordered_json(choice.image->file) : nlohmann::ordered_json();
    json["sha256"] = choice.image ? nlohmann::ordered_json(choice.image->sha256) : nlohmann::ordered_json();
    json["size"] = choice.image ? nlohmann::ordered_json(choice.image->size) : nlohmann::ordered_json();
    json["passedOver"] = std::move(passed);
    return json;
}
