/*
 * Makes a catalogue image a file this computer can read. For a folder source that is the path
 * inside the folder. For a server source it is a copy in the cache folder under the state folder.
 * LocalImageFile reuses a cached copy only when CachedCopyHolds finds the catalogue's size and
 * digest; otherwise it downloads, checks with ImageMatches and writes the copy atomically. On both
 * paths FetchSignature then refreshes the signature beside the copy.
 */
#include "catalogue/catalogue_image.h"

#include "digest/sha256.h"
#include "history/state_folder.h"
#include "signing/bounded_file.h"
#include "signing/image_admission.h"
#include "sys/atomic_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const std::uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Creates the cache folder owner-only and accepts one already there. OpenOwnFolder's result then
// decides success; the descriptor it fills is dropped at once.
[[nodiscard]] bool MakeCacheFolder(std::string* folder, std::string* err)
{
    std::string state;
    if (!MakeStateFolder(&state, err))
        return false;
    *folder = state + "/" + kCatalogueCacheFolder;
    if (mkdir(folder->c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        *err = "mkdir " + *folder + ": " + std::strerror(errno);
        return false;
    }
    Descriptor checked;
    return OpenOwnFolder(*folder, &checked, err);
}

// Reads at most image.size bytes. Any read failure, a missing file included, counts as no usable
// copy, so the caller downloads again.
[[nodiscard]] bool CachedCopyHolds(const std::string& path, const CatalogueImage& image)
{
    std::string bytes;
    bool missing = false;
    std::string reason;
    if (!ReadBoundedFile(path, image.size, &bytes, &missing, &reason))
        return false;
    return bytes.size() == image.size && Sha256Hex(Bytes(bytes), bytes.size()) == image.sha256;
}

// The image's signature beside the copy, as the publisher put it beside the image; none when there is none.
[[nodiscard]] bool FetchSignature(const LoadedCatalogue& loaded, const CatalogueImage& image, const std::string& path,
                                  CatalogueError* err)
{
    const std::string signaturePath = path + kSignatureSuffix;
    std::string signature;
    FetchError fetch;
    std::string reason;
    if (!FetchSourceFile(loaded.source, image.file + kSignatureSuffix, kMaxSignatureFileBytes, &signature, &fetch)) {
        // A missing signature is not a fault: any old one beside the copy is removed, so no
        // signature stays beside bytes it was not fetched with. Any other fetch failure refuses
        // the image as unreachable.
        if (fetch.kind != FetchFailure::Missing)
            return RefuseCatalogue(err, CatalogueRefusal::Unreachable, fetch.reason);
        std::remove(signaturePath.c_str());
        return true;
    }
    if (!WriteFileAtomically(signaturePath, Bytes(signature), signature.size(), &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Unreachable, "the image's signature cannot be kept: " + reason);
    return true;
}

} // namespace

// Size is checked before the digest, so a file of the wrong length reports its byte count.
// Example: 1000 bytes read against 1024 listed gives "it holds 1000 bytes, the catalogue says
// 1024". An empty fileSha256 is shown as unknown.
[[nodiscard]] bool ImageMatches(const CatalogueImage& image, const std::string& fileSha256, std::uint64_t size,
                                std::string* reason)
{
    if (size != image.size) {
        *reason = "it holds " + std::to_string(size) + " bytes, the catalogue says " + std::to_string(image.size);
        return false;
    }
    if (fileSha256 != image.sha256) {
        *reason = "its SHA-256 is " + (fileSha256.empty() ? std::string("unknown") : fileSha256)
                  + ", the catalogue says " + image.sha256;
        return false;
    }
    return true;
}

[[nodiscard]] bool LocalImageFile(const LoadedCatalogue& loaded, const CatalogueImage& image, std::string* path,
                                  CatalogueError* err)
{
    *err = CatalogueError();
    // A folder source is used in place; the file is neither read nor checked here.
    if (loaded.source.kind == CatalogueSource::Kind::Folder) {
        *path = SourceLocation(loaded.source, image.file);
        return true;
    }
    std::string folder;
    std::string reason;
    if (!MakeCacheFolder(&folder, &reason))
        return RefuseCatalogue(err, CatalogueRefusal::Unreachable, "no folder to keep the image in: " + reason);
    // Only the last path component is kept, so cached copies are named by digest. When there is no
    // '/', rfind gives npos, and npos + 1 wraps to 0, keeping the whole name.
    const std::string name = image.file.substr(image.file.rfind('/') + 1);
    *path = folder + "/" + name;
    if (!CachedCopyHolds(*path, image)) {
        std::string bytes;
        FetchError fetch;
        const std::string where = SourceLocation(loaded.source, image.file);
        // The fetch bound is the catalogue's size. A larger file stops as TooLarge and is reported
        // as an image mismatch, not as a network fault.
        if (!FetchSourceFile(loaded.source, image.file, image.size, &bytes, &fetch))
            return RefuseCatalogue(
                err,
                fetch.kind == FetchFailure::TooLarge ? CatalogueRefusal::ImageMismatch : CatalogueRefusal::Unreachable,
                fetch.kind == FetchFailure::TooLarge
                    ? where + ": it is larger than the catalogue's " + std::to_string(image.size) + " bytes"
                    : fetch.reason);
        // A short file or a wrong digest is refused before anything is written, so the cache never
        // keeps bytes the catalogue disagrees with.
        if (!ImageMatches(image, Sha256Hex(Bytes(bytes), bytes.size()), bytes.size(), &reason))
            return RefuseCatalogue(err, CatalogueRefusal::ImageMismatch, where + ": " + reason);
        if (!WriteFileAtomically(*path, Bytes(bytes), bytes.size(), &reason))
            return RefuseCatalogue(err, CatalogueRefusal::Unreachable, "the image cannot be kept: " + reason);
    }
    // Runs for a reused copy as well as a fresh download.
    return FetchSignature(loaded, image, *path, err);
}
