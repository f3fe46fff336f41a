#pragma once
// The catalogue in force, read in an order that trusts nothing before it is proven: fetched with
// a bound on size and time, its signature checked against the trusted keys before a byte of it is
// parsed, then its name, its expiry (a catalogue held back goes stale) and its serial against the
// last one accepted for this catalogue and key (an older one replayed is refused, and so is
// another one under the same serial); only then is the serial recorded.
#include "catalogue/catalogue_document.h"
#include "catalogue/catalogue_source.h"

#include <ctime>
#include <string>
#include <vector>

inline constexpr const char* kCatalogueSignatureFile = "catalogue.json.minisig";

// The JSON error codes of the refusals.
inline constexpr const char* kErrorCatalogueExpired = "catalogue-expired";
inline constexpr const char* kErrorCatalogueRollback = "catalogue-rollback";
inline constexpr const char* kErrorCatalogueMismatch = "catalogue-mismatch";
inline constexpr const char* kErrorCatalogueUnreachable = "catalogue-unreachable";
inline constexpr const char* kErrorImageMismatch = "image-mismatch";

enum class CatalogueRefusal {
    None,
    Unreachable,   // no catalogue configured, or it or an image cannot be fetched in time
    Mismatch,      // not signed, its signature does not hold, it is malformed or not the configured one
    KeyUntrusted,  // signed by a key that is not trusted
    Expired,       // its expiry has passed
    Rollback,      // older than, or other than, the one accepted last; or that state cannot be kept
    ImageMismatch, // an image whose digest or size is not the catalogue's
};

const char* CatalogueErrorCode(CatalogueRefusal refusal);

struct CatalogueError {
    CatalogueRefusal kind = CatalogueRefusal::None;
    std::string reason;
};

// Fills err with the kind and the reason and returns false, for a check to return at once.
[[nodiscard]] bool RefuseCatalogue(CatalogueError* err, CatalogueRefusal kind, std::string reason);

struct CatalogueSettings {
    std::string location; // the policy's catalogue
    std::string name;     // the policy's catalogue-name
    std::vector<std::string> keyFolders;
    std::time_t now = 0; // the run's start
};

struct LoadedCatalogue {
    CatalogueSource source;
    Catalogue catalogue;
    std::string sha256; // of catalogue.json as signed
    std::string keyId;
    std::string keyFile;
    std::string stateFile;
    bool firstSeen = false; // no serial of it was recorded here before
};

[[nodiscard]] bool LoadCatalogue(const CatalogueSettings& settings, LoadedCatalogue* loaded, CatalogueError* err);
