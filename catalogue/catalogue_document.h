#pragma once
// The signed catalogue of firmware images, catalogue.json: which images a publisher offers, what
// each fits, and how long the list may be trusted. Parsed strictly, only after its signature held.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kCatalogueFormat = 1;
inline constexpr const char* kCatalogueFile = "catalogue.json";
// Far above a catalogue of every image ever released; what a download may bring at most.
inline constexpr std::size_t kMaxCatalogueBytes = 1024 * 1024;
inline constexpr std::size_t kMaxCatalogueImages = 4096;
// Images are named by their digest, so that a publish in progress cannot mix with an old catalogue.
inline constexpr const char* kCatalogueImageFolder = "sha256/";

struct ChipId {
    std::uint8_t manufacturer = 0;
    std::uint8_t device = 0;
    bool operator==(const ChipId&) const = default;
};

struct CatalogueImage {
    std::string version;
    std::string file;   // sha256/<hex>.efi or .img, inside the catalogue's folder
    std::string sha256; // lower case
    std::uint64_t size = 0;
    std::vector<ChipId> chips;                // the flash chips it is built for
    std::optional<std::string> minimumLoader; // the oldest loader that starts it; none: any loader
};

struct Catalogue {
    std::string name;
    std::uint64_t serial = 0;
    std::string issued; // UTC, as kUtcIsoFormat writes it
    std::string expires;
    std::time_t issuedAt = 0;
    std::time_t expiresAt = 0;
    std::vector<CatalogueImage> images;
};

// The catalogue text holds; false with the first fault in *err.
[[nodiscard]] bool ParseCatalogue(std::string_view text, Catalogue* catalogue, std::string* err);
// The text catalogue make writes (with a final line feed).
std::string CatalogueText(const Catalogue& catalogue);

// A name of 1 to 64 letters, digits, '.', '_' or '-': it names the state file too.
[[nodiscard]] bool IsCatalogueName(std::string_view name);
// A version as the images' tags hold it: digits with at most one full stop between digits.
[[nodiscard]] bool IsCatalogueVersion(std::string_view text);
// "2026-12-31T00:00:00Z", or a date alone ("2026-12-31", its first second), as UTC.
[[nodiscard]] bool ParseUtcTime(std::string_view text, std::time_t* when);
// The file name an image has in a catalogue's folder.
std::string CatalogueImageFile(const std::string& sha256, bool container);
