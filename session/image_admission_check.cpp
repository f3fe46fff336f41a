/*
 * Checks an image file's read bytes against the system install policy, then against any policy a
 * named configuration folder adds, and turns the results into the lines the update prints.
 * AdmitImageRead builds one AdmissionRequest that points into read.fileBytes and runs AdmitImage
 * with it once per policy file, merging the second verdict into the first. SignatureOfRead runs
 * only the signature check, for its facts. The remaining functions map a refusal kind, a
 * policy-declined older image or a valid signature to a translatable Message.
 */
#include "session/image_admission_check.h"

#include "i18n/mark.h"
#include "image/flash_image.h"
#include "signing/config_folder.h"

#include <memory>
#include <optional>

namespace {

// TRANSLATORS: the image file, then why (English, from the check).
constexpr const char* kFormatSignatureMissing =
    N_("%s has no signature, and a signature is required (%s): the adapter was not opened");
// Each refusal format takes the file, then err.reason, in the order AdmissionRefusalLine passes
// them.
constexpr const char* kFormatSignatureInvalid = N_("The signature of %s is not valid (%s): the adapter was not opened");
constexpr const char* kFormatKeyUntrusted = N_("%s is not signed by a trusted key (%s): the adapter was not opened");
constexpr const char* kFormatPolicyRefused = N_("The install policy refuses %s (%s): the adapter was not opened");
// TRANSLATORS: the policy file, the image's version, then the adapter's.
constexpr const char* kFormatOlderForbidden =
    N_("The install policy %s forbids an older image (allow-older = false): version %s is older than %s");
// TRANSLATORS: the key ID, the key's comment, then the signature's trusted comment.
constexpr const char* kFormatSignedBy = N_("Signed by key %s (%s), trusted comment: %s");

// The version of the image the file gave; none for a file that gave no image.
std::optional<std::string> ImageVersion(const LoadedImage& image)
{
    // nullopt means no bytes were loaded; an empty string means bytes were loaded but
    // ImageFromFile built no record from them.
    if (!image.data)
        return std::nullopt;
    const auto record = std::make_unique<FlashImage>();
    if (!ImageFromFile(*record, image.data.get(), image.keptLength))
        return std::string();
    return TagText(record->tags.version);
}

AdmissionRequest RequestFor(const std::string& file, const ImageFileRead& read)
{
    AdmissionRequest request;
    request.imageFile = file;
    // The request holds a pointer into read.fileBytes, not a copy, so it can be used only while
    // those bytes are kept.
    request.bytes = read.fileBytes.data();
    request.size = read.fileBytes.size();
    request.whole = read.whole;
    return request;
}

} // namespace

[[nodiscard]] bool AdmitImageRead(const std::string& file, const ImageFileRead& read, const std::string& fileSha256,
                                  const AdmissionSettings& settings, Admission* admission, AdmissionError* err)
{
    AdmissionRequest request = RequestFor(file, read);
    request.fileSha256 = fileSha256;
    request.imageVersion = ImageVersion(read.image);
    request.signatureFile = settings.signatureFile;
    request.requireSignature = settings.requireSignature;
    const bool admitted = AdmitImage(request, PolicyFile(), TrustedKeyFolders(), admission, err);
    const std::string added = AddedPolicyFile();
    // Without an added policy, the system's verdict, *admission and *err stand as they are.
    if (added.empty())
        return admitted;
    // A named configuration folder's policy applies on top of the system's: it only adds refusals.
    Admission addedAdmission;
    AdmissionError addedErr;
    // The added pass writes to its own admission and error, so the system's values stay in
    // *admission and *err unless they are merged below.
    const bool addedAdmits = AdmitImage(request, added, TrustedKeyFolders(), &addedAdmission, &addedErr);
    // allow-older = false in either file wins and names its file: system true with added false
    // ends false, naming the added file.
    if (!addedAdmission.policy.allowOlder && admission->policy.allowOlder) {
        admission->policy.allowOlder = false;
        admission->policy.file = addedAdmission.policy.file;
    }
    // The added policy can only turn an admission into a refusal; when the system already refused,
    // the system's own reason stays in *err.
    if (admitted && !addedAdmits) {
        *err = addedErr;
        return false;
    }
    return admitted;
}

SignatureFacts SignatureOfRead(const std::string& file, const ImageFileRead& read)
{
    SignatureFacts facts;
    std::string missing;
    AdmissionError err;
    // Only the facts are asked for: a signature that does not hold leaves them marked not valid.
    [[maybe_unused]] const bool checked =
        CheckImageSignature(RequestFor(file, read), ReadTrustedKeys(TrustedKeyFolders()), &facts, &missing, &err);
    return facts;
}

Message AdmissionRefusalLine(const std::string& file, const AdmissionError& err)
{
    switch (err.kind) {
    // None has no refusal line and falls through to an empty Message.
    case AdmissionRefusal::None:
        break;
    case AdmissionRefusal::SignatureMissing:
        return MessageWith(kFormatSignatureMissing, file, err.reason);
    case AdmissionRefusal::SignatureInvalid:
        return MessageWith(kFormatSignatureInvalid, file, err.reason);
    case AdmissionRefusal::KeyUntrusted:
        return MessageWith(kFormatKeyUntrusted, file, err.reason);
    case AdmissionRefusal::PolicyRefused:
        return MessageWith(kFormatPolicyRefused, file, err.reason);
    }
    return {};
}

std::optional<Message> OlderDeclinedByPolicy(const UpdateOutcome& outcome, const std::string& policyFile)
{
    // Equal versions, a missing version, no policy file, or any outcome but Declined give nullopt;
    // only a new version that VersionNumber ranks below the previous one gives the line.
    if (policyFile.empty() || outcome.outcome != OutcomeClass::Declined || outcome.newVersion.empty()
        || outcome.previousVersion.empty()
        || VersionNumber(outcome.newVersion.c_str()) >= VersionNumber(outcome.previousVersion.c_str()))
        return std::nullopt;
    return MessageWith(kFormatOlderForbidden, policyFile, outcome.newVersion, outcome.previousVersion);
}

Message SignatureLine(const SignatureFacts& signature)
{
    return MessageWith(kFormatSignedBy, signature.keyId, signature.keyComment, signature.trustedComment);
}
