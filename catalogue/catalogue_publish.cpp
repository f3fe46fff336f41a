/*
 * Builds a publishing folder for catalogue make. PublishCatalogue checks the name and the expiry,
 * then creates the folder and its sha256/ subfolder. For each image in request order, AddImage
 * reads it, takes its tagged version through ImageVersion and refuses a version already listed.
 * CopyIn then writes the bytes under their digest, with any signature beside them. The first
 * failure stops the run. catalogue.json is written last, after the old signature is removed, and
 * the Catalogue is handed back only on success.
 */
#include "catalogue/catalogue_publish.h"

#include "device/flash_layout.h"
#include "digest/sha256.h"
#include "image/flash_image.h"
#include "image/image_file.h"
#include "signing/bounded_file.h"
#include "signing/image_admission.h"
#include "sys/atomic_file.h"
#include "sys/utc_time.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

bool FailPublish(std::string* err, std::string reason)
{
    *err = std::move(reason);
    return false;
}

[[nodiscard]] bool MakeFolder(const std::string& path, std::string* err)
{
    // Mode 755. An existing path of any kind is accepted as it stands.
    if (mkdir(path.c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) == 0 || errno == EEXIST)
        return true;
    return FailPublish(err, "mkdir " + path + ": " + std::strerror(errno));
}

// The version of a valid, tagged firmware image; false for anything an update would refuse.
[[nodiscard]] bool ImageVersion(const std::string& file, const ImageFileRead& read, std::string* version,
                                std::string* err)
{
    if (!read.image.data)
        return FailPublish(err, file + " is not a valid image");
    // A file exactly kFlashSize long is taken as a whole-flash dump and refused before it is
    // parsed.
    if (read.fileSize == kFlashSize)
        return FailPublish(err, file + " is a flash dump, not an image");
    // A loader image, or one without tags, is refused like an invalid one.
    const auto record = std::make_unique<FlashImage>();
    if (!ImageFromFile(*record, read.image.data.get(), read.image.keptLength) || !record->tags.found
        || record->tags.isLoader)
        return FailPublish(err, file + " is not a valid tagged firmware image");
    *version = TagText(record->tags.version);
    if (!IsCatalogueVersion(*version))
        return FailPublish(err, file + " has version '" + *version + "', which a catalogue cannot list");
    return true;
}

[[nodiscard]] bool CopyIn(const std::string& folder, const std::string& file, const ImageFileRead& read,
                          CatalogueImage* entry, std::string* err)
{
    // The digest covers every byte; a partial read would give a digest no update could match.
    if (!read.whole)
        return FailPublish(err, file + " cannot be read whole");
    entry->size = read.fileBytes.size();
    entry->sha256 = Sha256Hex(read.fileBytes.data(), read.fileBytes.size());
    // read.image.encrypted is passed as the container flag, which chooses the ending of the
    // digest-named file.
    entry->file = CatalogueImageFile(entry->sha256, read.image.encrypted);
    const std::string target = folder + "/" + entry->file;
    if (!WriteFileAtomically(target, read.fileBytes.data(), read.fileBytes.size(), err))
        return false;
    std::string signature;
    bool missing = false;
    std::string reason;
    // A signature beside the source file is copied beside the target. When there is none, any
    // stale one at the target is removed. Any other read failure stops the publish.
    if (ReadBoundedFile(file + kSignatureSuffix, kMaxSignatureFileBytes, &signature, &missing, &reason))
        return WriteFileAtomically(target + kSignatureSuffix, reinterpret_cast<const std::uint8_t*>(signature.data()),
                                   signature.size(), err);
    if (!missing)
        return FailPublish(err, reason);
    std::remove((target + kSignatureSuffix).c_str());
    return true;
}

[[nodiscard]] bool AddImage(const PublishRequest& request, const std::string& file, Catalogue* catalogue,
                            std::string* err)
{
    ImageFileRead read;
    ImageLoadError loadError;
    // A read that fails but still yields image data goes on; ImageVersion and CopyIn then decide
    // whether it is usable.
    if (!ReadImageFileOnce(file, &read, &loadError) && !read.image.data)
        return FailPublish(err, file + " cannot be read as an image");
    CatalogueImage entry;
    if (!ImageVersion(file, read, &entry.version, err))
        return false;
    // Versions are compared by the number VersionNumber gives, not as strings.
    for (const CatalogueImage& other : catalogue->images)
        if (VersionNumber(other.version.c_str()) == VersionNumber(entry.version.c_str()))
            return FailPublish(err, file + " has version " + entry.version + ", as another image has: a catalogue "
                                        + "lists one image per version");
    // Every image of one request gets the same chips and minimum loader.
    entry.chips = request.chips;
    entry.minimumLoader = request.minimumLoader;
    if (!CopyIn(request.folder, file, read, &entry, err))
        return false;
    catalogue->images.push_back(std::move(entry));
    return true;
}

} // namespace

[[nodiscard]] bool PublishCatalogue(const PublishRequest& request, Catalogue* written, std::string* err)
{
    Catalogue catalogue;
    catalogue.name = request.name;
    catalogue.serial = request.serial;
    catalogue.issued = UtcText(request.now, kUtcIsoFormat);
    catalogue.issuedAt = request.now;
    if (!IsCatalogueName(request.name))
        return FailPublish(err, "the name is not 1 to 64 letters, digits, '.', '_' or '-'");
    if (!ParseUtcTime(request.expires, &catalogue.expiresAt))
        return FailPublish(err, "--expires '" + request.expires
                                    + "' is not a date such as 2027-06-30 or 2027-06-30T00:00:00Z");
    // An expiry equal to now is refused, the same rule the loader applies with expiresAt <= now.
    if (catalogue.expiresAt <= request.now)
        return FailPublish(err, "--expires " + request.expires + " has passed already");
    // Rewritten from the parsed time, so a date alone such as 2027-06-30 is stored in the full UTC
    // form.
    catalogue.expires = UtcText(catalogue.expiresAt, kUtcIsoFormat);
    if (!MakeFolder(request.folder, err) || !MakeFolder(request.folder + "/" + kCatalogueImageFolder, err))
        return false;
    for (const std::string& file : request.images)
        if (!AddImage(request, file, &catalogue, err))
            return false;
    // The old signature would not hold for the new text; the publisher signs it anew.
    std::remove((request.folder + "/" + kCatalogueFile + kSignatureSuffix).c_str());
    // Written atomically after every image is in place, so a failed image never leaves a
    // catalogue.json listing it.
    const std::string text = CatalogueText(catalogue);
    if (!WriteFileAtomically(request.folder + "/" + kCatalogueFile, reinterpret_cast<const std::uint8_t*>(text.data()),
                             text.size(), err))
        return false;
    *written = std::move(catalogue);
    return true;
}
