#pragma once
// What this computer last accepted of each catalogue and key: its serial and its digest, so that
// an older catalogue replayed, or another one under the same serial, is refused. Kept in the state
// folder (the machine's for root), written whole or not at all.
#include <cstdint>
#include <string>

struct CatalogueSeen {
    bool present = false; // false: this catalogue was never accepted here
    std::uint64_t serial = 0;
    std::string sha256;
};

// The state file of the catalogue name signed by keyId, in the state folder (made when missing).
[[nodiscard]] bool CatalogueStateFile(const std::string& name, const std::string& keyId, std::string* path,
                                      std::string* err);
// True with present false when the file is not there; false when it cannot be read or is damaged.
[[nodiscard]] bool ReadCatalogueState(const std::string& path, CatalogueSeen* seen, std::string* err);
[[nodiscard]] bool WriteCatalogueState(const std::string& path, const CatalogueSeen& seen, std::string* err);
