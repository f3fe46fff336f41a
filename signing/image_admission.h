#pragma once
// Whether this computer takes an image file: its detached signature checked against the trusted
// keys, then the install policy, on the very bytes that are to be written.
#include "signing/install_policy.h"
#include "signing/minisign_files.h"
#include "signing/trusted_keys.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Beside the image, unless another file is named.
inline constexpr const char* kSignatureSuffix = ".minisig";

// The JSON error codes of the refusals.
inline constexpr const char* kErrorSignatureMissing = "signature-missing";
inline constexpr const char* kErrorSignatureInvalid = "signature-invalid";
inline constexpr const char* kErrorKeyUntrusted = "key-untrusted";
inline constexpr const char* kErrorPolicyRefused = "policy-refused";

enum class AdmissionRefusal {
    None,
    SignatureMissing, // a signature is required and there is none
    SignatureInvalid, // a signature file that is malformed, or does not match the file or its comment
    KeyUntrusted,     // a signature is required and its key ID matches no trusted key
    PolicyRefused,    // the policy is malformed, or its minimum version or approved list refuses the file
};

const char* AdmissionErrorCode(AdmissionRefusal refusal);

struct AdmissionError {
    AdmissionRefusal kind = AdmissionRefusal::None;
    std::string reason; // the fragment that says why
};

struct AdmissionRequest {
    std::string imageFile;
    // The file's bytes as read for the update; whole false when it was too large to be kept.
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    bool whole = false;
    std::string fileSha256; // lower case; empty when it could not be computed
    // The image's version, when the file gave an image; a file that gave none is refused by its
    // load, so no version rule applies to it.
    std::optional<std::string> imageVersion;
    std::string signatureFile;     // empty: the file beside the image
    bool requireSignature = false; // the command line's: tightens the policy, never loosens it
};

// What is known of the signature, for the lines, JSON, history and call record that name it.
struct SignatureFacts {
    std::string file;
    bool present = false;
    bool parsed = false;
    bool prehashed = false;
    std::string keyId;
    bool trusted = false;
    std::string keyFile;
    std::string keyComment;
    bool valid = false; // parsed, from a trusted key, and both of its signatures hold
    std::string trustedComment;
};

// Reads and checks the signature of request's file; facts say what was found. False only for a
// signature that is there and is malformed or does not hold (err says so); for a missing one
// (missingReason says why) or one from a key that is not trusted the caller judges.
[[nodiscard]] bool CheckImageSignature(const AdmissionRequest& request, const TrustedKeys& keys, SignatureFacts* facts,
                                       std::string* missingReason, AdmissionError* err);

// What the check read and found, with the policy in force.
struct Admission {
    InstallPolicy policy;
    bool policyRead = true; // false: the policy file is malformed or cannot be read
    TrustedKeys keys;
    SignatureFacts signature;
};

// True when the file may be installed; else err says which rule refuses it and why. admission
// always holds what was found. A signature that is there is always checked: one that is
// malformed or does not hold refuses the file even where none is required, while one from a key
// that is not trusted refuses it only where a signature is required.
[[nodiscard]] bool AdmitImage(const AdmissionRequest& request, const std::string& policyFile,
                              const std::vector<std::string>& keyFolders, Admission* admission, AdmissionError* err);
