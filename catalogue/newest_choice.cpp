/*
 * Picks the highest-versioned catalogue image an adapter can take and records the newer ones it
 * had to skip, with the reason for each. ChooseNewest sorts pointers to the images by
 * VersionNumber and tries each in turn through WhyNot. The result points into the catalogue, which
 * must outlive it.
 */
#include "catalogue/newest_choice.h"

#include "image/flash_image.h"

#include <algorithm>

namespace {

double Number(const std::string& version)
{
    return VersionNumber(version.c_str());
}

std::optional<PassedOver> WhyNot(const CatalogueImage& image, const AdapterFit& adapter,
                                 const std::optional<std::string>& minimumVersion)
{
    // Checks run in this order and only the first failure is reported. An image without
    // minimumLoader fits any loader; one with it refuses an adapter whose loader was not found.
    if (minimumVersion && Number(image.version) < Number(*minimumVersion))
        return PassedOver::BelowMinimum;
    if (std::find(image.chips.begin(), image.chips.end(), adapter.chip) == image.chips.end())
        return PassedOver::OtherChip;
    if (image.minimumLoader && (!adapter.loaderFound || Number(adapter.loaderVersion) < Number(*image.minimumLoader)))
        return PassedOver::OlderLoader;
    return std::nullopt;
}

} // namespace

NewestChoice ChooseNewest(const Catalogue& catalogue, const AdapterFit& adapter,
                          const std::optional<std::string>& minimumVersion)
{
    std::vector<const CatalogueImage*> order;
    for (const CatalogueImage& image : catalogue.images)
        order.push_back(&image);
    // Newest first; of two images of one version, the one listed first.
    std::stable_sort(order.begin(), order.end(), [](const CatalogueImage* a, const CatalogueImage* b) {
        return Number(a->version) > Number(b->version);
    });
    NewestChoice choice;
    // Example: versions 3.0 (other chip), 2.5 (fits) and 2.0 give image 2.5 and passedOver [3.0].
    // When none fits, every image lands in passedOver.
    for (const CatalogueImage* image : order) {
        if (const std::optional<PassedOver> why = WhyNot(*image, adapter, minimumVersion)) {
            choice.passedOver.push_back({image, *why});
            continue;
        }
        choice.image = image;
        break;
    }
    return choice;
}
