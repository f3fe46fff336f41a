#pragma once
// What the update and the catalogue command share of the policy's catalogue: reading it with every
// check, the newest image it offers one adapter, and the lines that word a refusal or a choice.
#include "catalogue/catalogue_load.h"
#include "catalogue/newest_choice.h"
#include "i18n/message.h"
#include "signing/install_policy.h"
#include "terminal/adapter_summary.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct CatalogueRefusalText {
    const char* code = nullptr;
    std::string location; // where the catalogue was to come from, for the history line
    Message line;
};

struct CatalogueInForce {
    InstallPolicy policy;
    LoadedCatalogue loaded;
};

// Reads the install policy and the catalogue it names, as of the run's start; false with the refusal.
[[nodiscard]] bool ReadCatalogueInForce(CatalogueInForce* inForce, CatalogueRefusalText* refusal);

CatalogueRefusalText WordCatalogueRefusal(const std::string& location, const CatalogueError& err);

// The catalogue's choice for an adapter read by SurveyAdapter.
NewestChoice ChooseForAdapter(const CatalogueInForce& inForce, const AdapterSummary& adapter);
// The choice as lines: the image taken (or that none fits) and each newer image passed over, why.
// loaderRead false: the adapter's loader was not read, as no image asks for one.
std::vector<Message> ChoiceLines(const CatalogueInForce& inForce, const AdapterSummary& adapter,
                                 const NewestChoice& choice, bool loaderRead = true);
// The choice as JSON: {name, serial, version, file, sha256, size, passedOver [{version, why}]}.
nlohmann::ordered_json ChoiceJson(const CatalogueInForce& inForce, const NewestChoice& choice);
