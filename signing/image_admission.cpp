/*
 * Decides whether an image may be installed. AdmitImage reads the policy and trusted keys, runs
 * CheckImageSignature, then applies refusals in a fixed order: an unreadable policy, conflicting
 * keys, a broken signature, a named signature file that is missing, a required signature that is
 * absent or untrusted, the approved digests, and the minimum version. Refuse fills an
 * AdmissionError and returns false, so each refusal is a single return.
 */
#include "signing/image_admission.h"

#include "image/flash_image.h"
#include "signing/bounded_file.h"
#include "signing/minisign_verify.h"

#include <algorithm>

namespace {

bool Refuse(AdmissionError* err, AdmissionRefusal kind, std::string reason)
{
    err->kind = kind;
    err->reason = std::move(reason);
    return false;
}

} // namespace

[[nodiscard]] bool CheckImageSignature(const AdmissionRequest& request, const TrustedKeys& keys, SignatureFacts* facts,
                                       std::string* missingReason, AdmissionError* err)
{
    // With no signature file named, "image.bin" is checked against "image.bin.minisig".
    facts->file = request.signatureFile.empty() ? request.imageFile + kSignatureSuffix : request.signatureFile;
    std::string text;
    bool missing = false;
    std::string reason;
    if (!ReadBoundedFile(facts->file, kMaxSignatureFileBytes, &text, &missing, &reason)) {
        // Only a file that is not there returns true with present left false; anything else that
        // stops the read, such as a folder or a link to nothing, refuses below.
        if (missing) {
            *missingReason = reason;
            return true;
        }
        facts->present = true;
        return Refuse(err, AdmissionRefusal::SignatureInvalid, reason);
    }
    facts->present = true;
    MinisignSignature signature;
    if (!ParseMinisignSignature(text, &signature, &reason))
        return Refuse(err, AdmissionRefusal::SignatureInvalid, facts->file + ": " + reason);
    facts->parsed = true;
    facts->prehashed = signature.prehashed;
    facts->keyId = KeyIdText(signature.keyId);
    facts->trustedComment = signature.trustedComment;
    const TrustedKey* key = FindTrustedKey(keys, signature.keyId);
    // A key ID that matches no trusted key is not a refusal here: trusted stays false and
    // AdmitImage decides whether a signature was required.
    if (!key)
        return true;
    facts->trusted = true;
    facts->keyFile = key->file;
    facts->keyComment = key->key.comment;
    // The signature is verified only against a trusted key, so an image too large to keep is
    // refused here only when its signer is trusted.
    if (!request.whole)
        return Refuse(err, AdmissionRefusal::SignatureInvalid,
                      request.imageFile + " is too large to be checked against its signature");
    static constexpr std::uint8_t kNoBytes[1] = {};
    // An empty file may come with no bytes pointer; the one-byte array gives the check a pointer
    // that is not null.
    const std::uint8_t* bytes = request.size ? request.bytes : kNoBytes;
    if (!VerifyMinisign(signature, key->key, bytes, request.size, &reason))
        return Refuse(err, AdmissionRefusal::SignatureInvalid, facts->file + ": " + reason);
    facts->valid = true;
    return true;
}

const char* AdmissionErrorCode(AdmissionRefusal refusal)
{
    switch (refusal) {
    case AdmissionRefusal::None:
        break;
    case AdmissionRefusal::SignatureMissing:
        return kErrorSignatureMissing;
    case AdmissionRefusal::SignatureInvalid:
        return kErrorSignatureInvalid;
    case AdmissionRefusal::KeyUntrusted:
        return kErrorKeyUntrusted;
    case AdmissionRefusal::PolicyRefused:
        return kErrorPolicyRefused;
    }
    // None, and any value outside the enumeration, gives an empty code.
    return "";
}

[[nodiscard]] bool AdmitImage(const AdmissionRequest& request, const std::string& policyFile,
                              const std::vector<std::string>& keyFolders, Admission* admission, AdmissionError* err)
{
    *admission = Admission();
    *err = AdmissionError();
    std::string policyReason;
    admission->policyRead = ReadInstallPolicy(policyFile, &admission->policy, &policyReason);
    const InstallPolicy& policy = admission->policy;
    admission->keys = ReadTrustedKeys(keyFolders);
    // The signature is looked at whatever the policy, so that what was found can be shown.
    std::string missingReason;
    AdmissionError signatureErr;
    const bool signatureHolds =
        CheckImageSignature(request, admission->keys, &admission->signature, &missingReason, &signatureErr);
    // A policy that cannot be read keeps no rule: nothing is installed until it is mended.
    if (!admission->policyRead)
        return Refuse(err, AdmissionRefusal::PolicyRefused, policyReason);
    // Two keys under one ID: which one a signature names cannot be told.
    if (!admission->keys.conflicts.empty())
        return Refuse(err, AdmissionRefusal::PolicyRefused, KeyConflictsText(admission->keys));
    if (!signatureHolds) {
        *err = signatureErr;
        return false;
    }
    const SignatureFacts& facts = admission->signature;
    // A signature file named on the command line must be there even when no rule requires a
    // signature.
    if (!facts.present && !request.signatureFile.empty())
        return Refuse(err, AdmissionRefusal::SignatureMissing, missingReason);
    if (request.requireSignature || policy.requireSignature) {
        if (!facts.present)
            return Refuse(err, AdmissionRefusal::SignatureMissing, missingReason);
        if (!facts.trusted)
            return Refuse(err, AdmissionRefusal::KeyUntrusted, "key ID " + facts.keyId + " matches no trusted key");
    }
    if (policy.approvedSha256) {
        const auto& approved = *policy.approvedSha256;
        // The request's digest is compared as it stands against the policy's lower-case list, so
        // an empty approved list refuses every file.
        if (request.fileSha256.empty())
            return Refuse(err, AdmissionRefusal::PolicyRefused,
                          "the SHA-256 of " + request.imageFile + " cannot be computed for approved-sha256 of "
                              + policy.file);
        if (std::find(approved.begin(), approved.end(), request.fileSha256) == approved.end())
            return Refuse(err, AdmissionRefusal::PolicyRefused,
                          "SHA-256 " + request.fileSha256 + " is not in approved-sha256 of " + policy.file);
    }
    // Only an image that has a version is compared; an empty version is printed as "(none)".
    if (policy.minimumVersion && request.imageVersion
        && VersionNumber(request.imageVersion->c_str()) < VersionNumber(policy.minimumVersion->c_str()))
        return Refuse(err, AdmissionRefusal::PolicyRefused,
                      "version " + (request.imageVersion->empty() ? std::string("(none)") : *request.imageVersion)
                          + " is older than minimum-version " + *policy.minimumVersion + " of " + policy.file);
    return true;
}
