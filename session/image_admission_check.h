#pragma once
// The signature and the install policy applied to an image file as the update read it, and the
// lines that say the verdict: the same for both programs' updates and for velflash-cli verify.
#include "i18n/message.h"
#include "image/image_file.h"
#include "signing/image_admission.h"
#include "update/update_outcome.h"

#include <optional>
#include <string>

struct AdmissionSettings {
    bool requireSignature = false; // a signature from a trusted key, whatever the policy says
    std::string signatureFile;     // empty: the file beside the image
};

// Checks the bytes read (read.fileBytes, before they are let go) against the signature and the
// policy of the configuration folder; see AdmitImage.
[[nodiscard]] bool AdmitImageRead(const std::string& file, const ImageFileRead& read, const std::string& fileSha256,
                                  const AdmissionSettings& settings, Admission* admission, AdmissionError* err);

// The signature beside the file read (FILE.minisig), checked against the trusted keys whatever
// the policy; valid only when it holds.
SignatureFacts SignatureOfRead(const std::string& file, const ImageFileRead& read);

// The line that refuses the update before the adapter is opened.
Message AdmissionRefusalLine(const std::string& file, const AdmissionError& err);
// The line that says why a declined update declined: the install policy (policyFile, empty when
// it allows older images) forbids an older image than the adapter's. Nullopt for any other outcome.
std::optional<Message> OlderDeclinedByPolicy(const UpdateOutcome& outcome, const std::string& policyFile);
// The line that names a valid signature: the key's ID and comment, and the trusted comment.
Message SignatureLine(const SignatureFacts& signature);
