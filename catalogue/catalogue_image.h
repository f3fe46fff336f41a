#pragma once
// An image of the catalogue as a file on this computer, for the update to read as it reads any
// file: in a folder, the file itself; from a server, a copy in the cache folder, fetched unless the
// cache already holds one of the catalogue's digest and size, with its signature beside it.
#include "catalogue/catalogue_load.h"

#include <cstdint>
#include <string>

// The cache of downloaded images, in the state folder.
inline constexpr const char* kCatalogueCacheFolder = "catalogue-images";

[[nodiscard]] bool LocalImageFile(const LoadedCatalogue& loaded, const CatalogueImage& image, std::string* path,
                                  CatalogueError* err);

// Whether a file read has the catalogue's digest and size; false with the reason.
[[nodiscard]] bool ImageMatches(const CatalogueImage& image, const std::string& fileSha256, std::uint64_t size,
                                std::string* reason);
