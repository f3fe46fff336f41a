/*
 * Loads the catalogue in force through LoadCatalogue. The settings are checked first. Then
 * catalogue.json and its minisign signature are fetched with size bounds, and the signature is
 * verified against the trusted keys. Only after that is the text hashed and parsed, and its name,
 * expiry and serial checked. Each failure goes through RefuseCatalogue as a CatalogueRefusal,
 * which CatalogueErrorCode turns into a JSON error code. LoadedCatalogue is reset on entry and
 * filled step by step, so after a refusal it may hold some fields only.
 */
#include "catalogue/catalogue_load.h"

#include "catalogue/catalogue_state.h"
#include "digest/sha256.h"
#include "signing/image_admission.h"
#include "signing/minisign_verify.h"
#include "signing/trusted_keys.h"

namespace {

const std::uint8_t* TextBytes(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The catalogue is fetched before its signature, so an unreachable catalogue reports its own
// reason. A missing signature is a Mismatch, not Unreachable: the source answered, but with an
// unsigned catalogue.
[[nodiscard]] bool FetchSigned(const CatalogueSource& source, std::string* text, std::string* signature,
                               CatalogueError* err)
{
    FetchError fetch;
    if (!FetchSourceFile(source, kCatalogueFile, kMaxCatalogueBytes, text, &fetch))
        return RefuseCatalogue(err, CatalogueRefusal::Unreachable, fetch.reason);
    if (!FetchSourceFile(source, kCatalogueSignatureFile, kMaxSignatureFileBytes, signature, &fetch))
        return RefuseCatalogue(
            err, fetch.kind == FetchFailure::Missing ? CatalogueRefusal::Mismatch : CatalogueRefusal::Unreachable,
            fetch.kind == FetchFailure::Missing
                ? SourceLocation(source, kCatalogueSignatureFile) + " is not there: the catalogue is not signed"
                : fetch.reason);
    return true;
}

// The signature, checked on the bytes fetched before any of them is parsed.
[[nodiscard]] bool CheckSignature(const CatalogueSettings& settings, const std::string& text,
                                  const std::string& signatureText, LoadedCatalogue* loaded, CatalogueError* err)
{
    const std::string where = SourceLocation(loaded->source, kCatalogueSignatureFile);
    MinisignSignature signature;
    std::string reason;
    if (!ParseMinisignSignature(signatureText, &signature, &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Mismatch, where + ": " + reason);
    // The key ID is recorded before the key lookup, so a KeyUntrusted refusal can name it and the
    // caller finds it in loaded.
    loaded->keyId = KeyIdText(signature.keyId);
    const TrustedKeys keys = ReadTrustedKeys(settings.keyFolders);
    const TrustedKey* key = FindTrustedKey(keys, signature.keyId);
    if (!key)
        return RefuseCatalogue(err, CatalogueRefusal::KeyUntrusted,
                               "key ID " + loaded->keyId + " matches no trusted key");
    loaded->keyFile = key->file;
    // An empty text's data is replaced by a one-byte static array, so the verifier gets a real
    // buffer even when the length is zero.
    static constexpr std::uint8_t kNoBytes[1] = {};
    if (!VerifyMinisign(signature, key->key, text.empty() ? kNoBytes : TextBytes(text), text.size(), &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Mismatch, where + ": " + reason);
    return true;
}

// The serial against the last one accepted; then the new one is kept.
[[nodiscard]] bool CheckSerial(LoadedCatalogue* loaded, CatalogueError* err)
{
    const Catalogue& catalogue = loaded->catalogue;
    std::string reason;
    if (!CatalogueStateFile(catalogue.name, loaded->keyId, &loaded->stateFile, &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Rollback, "the last serial accepted cannot be kept: " + reason);
    CatalogueSeen seen;
    if (!ReadCatalogueState(loaded->stateFile, &seen, &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Rollback,
                               reason + "; an administrator who trusts the catalogue now in force removes that file");
    // Example: with serial 7 accepted last, serial 6 is refused here. Serial 7 passes only with
    // the same digest. Serial 8 passes and is recorded.
    if (seen.present && catalogue.serial < seen.serial)
        return RefuseCatalogue(err, CatalogueRefusal::Rollback,
                               "serial " + std::to_string(catalogue.serial) + " is older than serial "
                                   + std::to_string(seen.serial) + " accepted before");
    if (seen.present && catalogue.serial == seen.serial && loaded->sha256 != seen.sha256)
        return RefuseCatalogue(err, CatalogueRefusal::Rollback,
                               "serial " + std::to_string(catalogue.serial)
                                   + " was accepted before with other contents: a new catalogue needs a new serial");
    loaded->firstSeen = !seen.present;
    // The same serial with the same digest is a repeated load. Nothing is rewritten, and firstSeen
    // stays false.
    if (seen.present && catalogue.serial == seen.serial)
        return true;
    // Runs after every other check of LoadCatalogue has passed, so a refused catalogue never
    // advances the recorded serial.
    if (!WriteCatalogueState(loaded->stateFile, {true, catalogue.serial, loaded->sha256}, &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Rollback, "the serial accepted cannot be kept: " + reason);
    return true;
}

} // namespace

// None, and any value not listed, give an empty code.
const char* CatalogueErrorCode(CatalogueRefusal refusal)
{
    switch (refusal) {
    case CatalogueRefusal::None:
        break;
    case CatalogueRefusal::Unreachable:
        return kErrorCatalogueUnreachable;
    case CatalogueRefusal::Mismatch:
        return kErrorCatalogueMismatch;
    case CatalogueRefusal::KeyUntrusted:
        return kErrorKeyUntrusted;
    case CatalogueRefusal::Expired:
        return kErrorCatalogueExpired;
    case CatalogueRefusal::Rollback:
        return kErrorCatalogueRollback;
    case CatalogueRefusal::ImageMismatch:
        return kErrorImageMismatch;
    }
    return "";
}

[[nodiscard]] bool LoadCatalogue(const CatalogueSettings& settings, LoadedCatalogue* loaded, CatalogueError* err)
{
    *loaded = LoadedCatalogue();
    *err = CatalogueError();
    std::string reason;
    if (settings.location.empty())
        return RefuseCatalogue(err, CatalogueRefusal::Unreachable, "the install policy names no catalogue");
    if (!ParseCatalogueSource(settings.location, &loaded->source, &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Unreachable, reason);
    // Checked before any fetch, because the name also names the state file.
    if (!IsCatalogueName(settings.name))
        return RefuseCatalogue(err, CatalogueRefusal::Mismatch, "the install policy names no valid catalogue-name");
    std::string text;
    std::string signature;
    if (!FetchSigned(loaded->source, &text, &signature, err) || !CheckSignature(settings, text, signature, loaded, err))
        return false;
    // The digest is of the exact signed bytes, taken before parsing. CheckSerial uses it to tell
    // apart two catalogues under one serial.
    loaded->sha256 = Sha256Hex(TextBytes(text), text.size());
    const std::string where = SourceLocation(loaded->source, kCatalogueFile);
    if (!ParseCatalogue(text, &loaded->catalogue, &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Mismatch, where + ": " + reason);
    const Catalogue& catalogue = loaded->catalogue;
    if (catalogue.name != settings.name)
        return RefuseCatalogue(err, CatalogueRefusal::Mismatch,
                               where + " is the catalogue '" + catalogue.name + "', not '" + settings.name + "'");
    // Compared with the run's start. A catalogue whose expiry equals now is already refused.
    if (catalogue.expiresAt <= settings.now)
        return RefuseCatalogue(err, CatalogueRefusal::Expired,
                               where + " (serial " + std::to_string(catalogue.serial) + ") expired at "
                                   + catalogue.expires);
    return CheckSerial(loaded, err);
}

// Takes the reason by value and moves it in. It always returns false, so a check can return its
// result directly.
[[nodiscard]] bool RefuseCatalogue(CatalogueError* err, CatalogueRefusal kind, std::string reason)
{
    err->kind = kind;
    err->reason = std::move(reason);
    return false;
}
