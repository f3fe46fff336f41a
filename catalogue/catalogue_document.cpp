/*
 * Reads and writes the catalogue document. ParseCatalogue turns the JSON text into a Catalogue by
 * checking the format number, the name, the serial and both times, then passing each image through
 * ReadImage and ReadChips. Each reader stops at the first fault and leaves its reason in err
 * through Fail. The catalogue is reset first, so after a failure it holds only the fields read
 * before the fault, and no image that failed. CatalogueText writes the same fields back in a fixed
 * key order, and each image's file name comes from CatalogueImageFile, which ReadImage requires
 * the parsed name to match.
 */
#include "catalogue/catalogue_document.h"

#include "digest/sha256.h"
#include "image/image_file.h"
#include "sys/utc_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxVersionLength = 9; // the image's version tag holds 9 characters
constexpr const char* kContainerSuffix = ".efi";
constexpr const char* kPlainSuffix = ".img";
constexpr unsigned kMaxChipByte = 0xFF;

// Stores the reason and returns false, so every check can end in a single return Fail(...).
bool Fail(std::string* err, std::string reason)
{
    *err = std::move(reason);
    return false;
}

[[nodiscard]] bool ReadString(const Json& object, const char* key, std::string* value, std::string* err)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return Fail(err, std::string("'") + key + "' is missing or not a string");
    *value = found->get<std::string>();
    return true;
}

// A negative or fractional number fails the unsigned test, so -1 or 2.5 is refused rather than
// wrapped or truncated.
[[nodiscard]] bool ReadCount(const Json& object, const char* key, std::uint64_t* value, std::string* err)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned())
        return Fail(err, std::string("'") + key + "' is missing or not a whole number");
    *value = found->get<std::uint64_t>();
    return true;
}

// Keeps both the text as written, which CatalogueText writes back unchanged, and the parsed time.
[[nodiscard]] bool ReadTime(const Json& object, const char* key, std::string* text, std::time_t* when, std::string* err)
{
    if (!ReadString(object, key, text, err))
        return false;
    if (!ParseUtcTime(*text, when))
        return Fail(err, std::string("'") + key + "' is not a UTC time such as 2026-12-31T00:00:00Z");
    return true;
}

// An empty list is refused. When a chip lacks a count, the reason ReadCount set is replaced by the
// general shape message.
[[nodiscard]] bool ReadChips(const Json& image, CatalogueImage* entry, std::string* err)
{
    const auto chips = image.find("chips");
    if (chips == image.end() || !chips->is_array() || chips->empty())
        return Fail(err, "'chips' is missing or not a list of chips");
    for (const Json& chip : *chips) {
        std::uint64_t manufacturer = 0;
        std::uint64_t device = 0;
        if (!chip.is_object() || !ReadCount(chip, "manufacturer", &manufacturer, err)
            || !ReadCount(chip, "device", &device, err))
            return Fail(err, "a chip is not {\"manufacturer\": N, \"device\": N}");
        // Each identification must fit one byte: 255 passes and 256 fails.
        if (manufacturer > kMaxChipByte || device > kMaxChipByte)
            return Fail(err, "a chip's identification is larger than one byte");
        entry->chips.push_back({static_cast<std::uint8_t>(manufacturer), static_cast<std::uint8_t>(device)});
    }
    return true;
}

[[nodiscard]] bool ReadImage(const Json& image, CatalogueImage* entry, std::string* err)
{
    if (!image.is_object())
        return Fail(err, "an image is not an object");
    // The reads are chained with ||, so later fields are not read once one fails, and err keeps
    // the first fault.
    if (!ReadString(image, "version", &entry->version, err) || !ReadString(image, "file", &entry->file, err)
        || !ReadString(image, "sha256", &entry->sha256, err) || !ReadCount(image, "size", &entry->size, err)
        || !ReadChips(image, entry, err))
        return false;
    if (!IsCatalogueVersion(entry->version))
        return Fail(err, "version '" + entry->version + "' is not a version such as \"1.2\"");
    // Upper-case A to F is refused on top of IsSha256Hex, so the digest is in the same case as the
    // file name built from it.
    if (!IsSha256Hex(entry->sha256)
        || std::any_of(entry->sha256.begin(), entry->sha256.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
        return Fail(err, "sha256 of version " + entry->version + " is not 64 lower-case hex digits");
    // The name is the digest: nothing else may be fetched, and no path leads out of the folder.
    if (entry->file != CatalogueImageFile(entry->sha256, true)
        && entry->file != CatalogueImageFile(entry->sha256, false))
        return Fail(err, "file '" + entry->file + "' of version " + entry->version + " is not named by its sha256");
    // A zero size or one above kMaxWholeFileReadBytes is refused before anything is fetched.
    if (entry->size == 0 || entry->size > kMaxWholeFileReadBytes)
        return Fail(err, "size of version " + entry->version + " is 0 or too large for an image");
    // minimumLoader is optional and stays empty when absent. When present, it must be a string
    // holding a version.
    if (const auto loader = image.find("minimumLoader"); loader != image.end()) {
        if (!loader->is_string() || !IsCatalogueVersion(loader->get<std::string>()))
            return Fail(err, "minimumLoader of version " + entry->version + " is not a version");
        entry->minimumLoader = loader->get<std::string>();
    }
    return true;
}

} // namespace

// Accepts 1 to 64 letters, digits, '.', '_' or '-'. Only the exact names "." and ".." are refused,
// so "..a" passes.
[[nodiscard]] bool IsCatalogueName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxNameLength && name != "." && name != ".."
           && std::all_of(name.begin(), name.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                         || c == '_' || c == '-';
              });
}

// Accepts digits, or digits, one point and digits, in at most 9 characters. "1.2" passes, "1.2.3"
// fails because "2.3" is not all digits, and ".5" or "1." fails on the empty part.
[[nodiscard]] bool IsCatalogueVersion(std::string_view text)
{
    const auto digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (text.size() > kMaxVersionLength)
        return false;
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos)
        return digits(text);
    return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

// Accepts a bare date of exactly ten characters, read as midnight because parts starts at zero, or
// a date and time ending in Z. The %n count must reach the end of the text, so anything after it
// fails.
[[nodiscard]] bool ParseUtcTime(std::string_view text, std::time_t* when)
{
    std::tm parts{};
    const std::string copy(text);
    char end = 0;
    int used = 0;
    if (copy.size() == 10) {
        if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &used) != 3
            || used != 10)
            return false;
    } else if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                           &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &end, &used)
                   != 7
               || end != 'Z' || static_cast<std::size_t>(used) != copy.size()) {
        return false;
    }
    // The numbers as written are kept so they can be compared with what timegm returns. For
    // example, 2026-02-30 comes back as March 2, tm_mon then differs, and the text is refused.
    const std::tm given = parts;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t result = timegm(&parts);
    // timegm normalises: a day or hour out of range comes back as another date.
    if (result == static_cast<std::time_t>(-1) || parts.tm_year != given.tm_year - 1900
        || parts.tm_mon != given.tm_mon - 1 || parts.tm_mday != given.tm_mday || parts.tm_hour != given.tm_hour
        || parts.tm_min != given.tm_min || parts.tm_sec != given.tm_sec)
        return false;
    *when = result;
    return true;
}

// Builds the folder, the 64-digit digest, then ".efi" for a container or ".img" otherwise.
// ReadImage accepts only these two names.
std::string CatalogueImageFile(const std::string& sha256, bool container)
{
    return kCatalogueImageFolder + sha256 + (container ? kContainerSuffix : kPlainSuffix);
}

[[nodiscard]] bool ParseCatalogue(std::string_view text, Catalogue* catalogue, std::string* err)
{
    *catalogue = Catalogue();
    // Parsing with exceptions turned off makes malformed text come back as a discarded value
    // instead of throwing.
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return Fail(err, "catalogue.json is not a JSON object");
    std::uint64_t format = 0;
    // The format is checked before the other fields, so a document of another format reports its
    // format rather than a field it lacks.
    if (!ReadCount(document, "format", &format, err))
        return false;
    if (format != kCatalogueFormat)
        return Fail(err, "catalogue.json has format " + std::to_string(format) + ", this program reads format "
                             + std::to_string(kCatalogueFormat));
    if (!ReadString(document, "name", &catalogue->name, err) || !ReadCount(document, "serial", &catalogue->serial, err)
        || !ReadTime(document, "issued", &catalogue->issued, &catalogue->issuedAt, err)
        || !ReadTime(document, "expires", &catalogue->expires, &catalogue->expiresAt, err))
        return false;
    if (!IsCatalogueName(catalogue->name))
        return Fail(err, "the name is not 1 to 64 letters, digits, '.', '_' or '-'");
    const auto images = document.find("images");
    if (images == document.end() || !images->is_array())
        return Fail(err, "'images' is missing or not a list");
    // The number of images is checked before any image is read.
    if (images->size() > kMaxCatalogueImages)
        return Fail(err, "'images' holds more than " + std::to_string(kMaxCatalogueImages) + " images");
    for (const Json& image : *images) {
        CatalogueImage entry;
        if (!ReadImage(image, &entry, err))
            return false;
        catalogue->images.push_back(std::move(entry));
    }
    return true;
}

// ordered_json keeps insertion order, so keys come out in the order written here. Both times are
// written from the kept texts, not the parsed values, and the result ends in a newline.
std::string CatalogueText(const Catalogue& catalogue)
{
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const CatalogueImage& image : catalogue.images) {
        nlohmann::ordered_json chips = nlohmann::ordered_json::array();
        for (const ChipId& chip : image.chips)
            chips.push_back({{"manufacturer", chip.manufacturer}, {"device", chip.device}});
        nlohmann::ordered_json entry = {{"version", image.version},
                                        {"file", image.file},
                                        {"sha256", image.sha256},
                                        {"size", image.size},
                                        {"chips", chips}};
        if (image.minimumLoader)
            entry["minimumLoader"] = *image.minimumLoader;
        images.push_back(std::move(entry));
    }
    const nlohmann::ordered_json document = {{"format", kCatalogueFormat},   {"name", catalogue.name},
                                             {"serial", catalogue.serial},   {"issued", catalogue.issued},
                                             {"expires", catalogue.expires}, {"images", images}};
    return document.dump(2) + "\n";
}
