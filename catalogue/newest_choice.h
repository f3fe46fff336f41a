#pragma once
// The newest image of a catalogue that an adapter takes: built for its flash chip, started by its
// loader, and at or above the policy's minimum version. Versions compare as the update compares
// them, so that the image chosen is never one the update would call older.
#include "catalogue/catalogue_document.h"

#include <optional>
#include <string>
#include <vector>

struct AdapterFit {
    ChipId chip;
    bool loaderFound = false;
    std::string loaderVersion;
};

enum class PassedOver {
    BelowMinimum, // under the policy's minimum-version
    OtherChip,    // not built for the adapter's chip
    OlderLoader,  // needs a newer loader than the adapter's
};

struct PassedOverImage {
    const CatalogueImage* image = nullptr;
    PassedOver why = PassedOver::OtherChip;
};

struct NewestChoice {
    const CatalogueImage* image = nullptr;   // null: none fits
    std::vector<PassedOverImage> passedOver; // newer images that did not fit, newest first
};

NewestChoice ChooseNewest(const Catalogue& catalogue, const AdapterFit& adapter,
                          const std::optional<std::string>& minimumVersion);
