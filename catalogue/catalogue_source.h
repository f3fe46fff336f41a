#pragma once
// Where a catalogue and its images are published: a folder (also as a file:// URL) or an
// http(s):// URL. Every file is fetched whole into memory with a bound on its size, and a
// download with a bound on its time; a redirect may lead only to the same host.
#include <cstddef>
#include <string>

// The environment variable that sets the time bound of a download, in seconds, for staging and tests.
inline constexpr const char* kCatalogueTimeoutVariable = "VELFLASH_CATALOGUE_TIMEOUT";

struct CatalogueSource {
    enum class Kind { Folder, Http };
    Kind kind = Kind::Folder;
    std::string base; // the folder, or the URL, each ending in '/'
};

enum class FetchFailure {
    None,
    Missing,     // the folder or the server says there is no such file
    Unreachable, // it cannot be read or reached, or took too long
    TooLarge,    // it holds more than the bound
};

struct FetchError {
    FetchFailure kind = FetchFailure::None;
    std::string reason;
};

// What the policy's catalogue names: a folder path, file:///path, or http(s)://host/path. False
// with the reason for anything else (another scheme, a file:// URL naming a host).
[[nodiscard]] bool ParseCatalogueSource(const std::string& text, CatalogueSource* source, std::string* err);
// Where relative lies, for the lines that name it.
std::string SourceLocation(const CatalogueSource& source, const std::string& relative);
// The file relative to the source's base, at most maxBytes of it, into *bytes.
[[nodiscard]] bool FetchSourceFile(const CatalogueSource& source, const std::string& relative, std::size_t maxBytes,
                                   std::string* bytes, FetchError* err);
