/*
 * Keeps the serial and digest last accepted for a catalogue in a small JSON file in the state
 * folder. CatalogueStateFile names the file by catalogue name and key id. ReadCatalogueState turns
 * that file back into a CatalogueSeen, and WriteCatalogueState replaces it whole through an atomic
 * write.
 */
#include "catalogue/catalogue_state.h"

#include "digest/sha256.h"
#include "history/state_folder.h"
#include "signing/bounded_file.h"
#include "sys/atomic_file.h"

#include <nlohmann/json.hpp>

namespace {

// Reads of a state file are bounded to 4 KiB, far above the one short object it holds.
constexpr std::size_t kMaxStateBytes = 4 * 1024;
constexpr const char* kStatePrefix = "catalogue-";
constexpr const char* kStateSuffix = ".json";

} // namespace

[[nodiscard]] bool CatalogueStateFile(const std::string& name, const std::string& keyId, std::string* path,
                                      std::string* err)
{
    // Example: name "main" and keyId "k1" give <folder>/catalogue-main-k1.json, so each signing
    // key keeps its own record of one catalogue.
    std::string folder;
    if (!MakeStateFolder(&folder, err))
        return false;
    *path = folder + "/" + kStatePrefix + name + "-" + keyId + kStateSuffix;
    return true;
}

[[nodiscard]] bool ReadCatalogueState(const std::string& path, CatalogueSeen* seen, std::string* err)
{
    *seen = CatalogueSeen();
    std::string text;
    bool missing = false;
    // seen is cleared first, so a failed or missing read leaves present false; a missing file
    // returns true, any other read failure returns false with ReadBoundedFile's reason.
    if (!ReadBoundedFile(path, kMaxStateBytes, &text, &missing, err))
        return missing;
    // Parsed without exceptions: bad JSON yields a discarded value, which is no object, so it
    // falls into the damaged case below.
    const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    const auto serial = state.is_object() ? state.find("serial") : state.end();
    const auto sha256 = state.is_object() ? state.find("sha256") : state.end();
    // serial must be stored as an unsigned integer, so a negative or fractional one counts as
    // damage, and sha256 must pass IsSha256Hex.
    if (serial == state.end() || !serial->is_number_unsigned() || sha256 == state.end() || !sha256->is_string()
        || !IsSha256Hex(sha256->get<std::string>())) {
        *err = path + " is damaged";
        return false;
    }
    seen->present = true;
    seen->serial = serial->get<std::uint64_t>();
    seen->sha256 = sha256->get<std::string>();
    return true;
}

[[nodiscard]] bool WriteCatalogueState(const std::string& path, const CatalogueSeen& seen, std::string* err)
{
    // ordered_json keeps serial ahead of sha256 in the file, which ends with a newline.
    const std::string text = nlohmann::ordered_json{{"serial", seen.serial}, {"sha256", seen.sha256}}.dump() + "\n";
    return WriteFileAtomically(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), err);
}
