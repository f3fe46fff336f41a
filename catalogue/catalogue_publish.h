#pragma once
// catalogue make: a folder laid out for publishing, from a set of image files. Each image is
// checked as inspect checks it and copied under its digest (with its signature, when one lies
// beside it), and catalogue.json is written last, for the publisher to sign.
#include "catalogue/catalogue_document.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct PublishRequest {
    std::string folder;
    std::vector<std::string> images;
    std::string name;
    std::uint64_t serial = 0;
    std::string expires; // as ParseUtcTime takes it
    std::vector<ChipId> chips;
    std::optional<std::string> minimumLoader;
    std::time_t now = 0;
};

// False with the reason; a catalogue.json is then not written (images copied before stay, named
// by their digest, and harm nothing).
[[nodiscard]] bool PublishCatalogue(const PublishRequest& request, Catalogue* written, std::string* err);
