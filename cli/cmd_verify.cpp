// velflash-cli verify: whether an image file is signed, by which key, whether that key is
// trusted, and whether the install policy lets an update take it; no adapter is opened.
#include "cli/commands.h"
#include "cli/signature_json.h"
#include "console/cli_support.h"
#include "console/event_lines.h"
#include "digest/sha256.h"
#include "i18n/i18n.h"
#include "i18n/mark.h"
#include "image/image_file.h"
#include "recorded/image_admission_check.h"
#include "signing/config_folder.h"
#include "sys/terminal_text.h"

#include <cstdio>

namespace {

// TRANSLATORS: the image file.
constexpr const char* kFormatFileLine = N_("File: %s");
// TRANSLATORS: the signature file, then its kind ("legacy" or "prehashed") and its key ID.
constexpr const char* kFormatSignatureLine = N_("Signature: %s (%s), key ID %s");
// TRANSLATORS: the signature file that is not there.
constexpr const char* kFormatNoSignature = N_("Signature: none (%s is not there)");
// TRANSLATORS: the key's file and the key's comment.
constexpr const char* kFormatKeyTrusted = N_("Key: trusted, %s (%s)");
constexpr const char* kTextKeyUntrusted = N_("Key: not trusted (no trusted key has this ID)");
// TRANSLATORS: the signature's trusted comment.
constexpr const char* kFormatTrustedComment = N_("Trusted comment: %s");
constexpr const char* kTextSignatureValid = N_("The signature is valid.");
// TRANSLATORS: the policy file.
constexpr const char* kFormatPolicy = N_("Policy: %s");
// TRANSLATORS: the policy file that is not there.
constexpr const char* kFormatNoPolicy = N_("Policy: none (%s is not there)");
// TRANSLATORS: a trusted key's file that holds no valid key, with the reason.
constexpr const char* kFormatKeyPassedOver = N_("Not a trusted key: %s");
constexpr const char* kTextWouldInstall = N_("An update would install this file.");

// TRANSLATORS: a trusted key's ID, its file and its comment.
constexpr const char* kFormatTrustedKey = N_("Trusted key: %s, %s (%s)");
// TRANSLATORS: the file, line and reason.
constexpr const char* kFormatPolicyUnreadable = N_("The install policy refuses every update: %s");

void Print(const Message& message)
{
    PrintLine(stdout, ShownText(message));
}

// Without a file: the policy in force and the trusted keys, as the update would read them.
int ReportPolicy(const CliOptions& options)
{
    std::string reason;
    Admission admission;
    admission.policyRead = ReadInstallPolicy(PolicyFile(), &admission.policy, &reason);
    admission.keys = ReadTrustedKeys(TrustedKeyFolders());
    if (options.json) {
        PrintJson({{"policy", PolicyJson(admission)},
                   {"trustedKeys", TrustedKeysJson(admission.keys)},
                   {"message", admission.policyRead ? nlohmann::ordered_json() : nlohmann::ordered_json(reason)}});
        return admission.policyRead ? kExitOk : kExitFailed;
    }
    Print(MessageWith(admission.policy.present || !admission.policyRead ? kFormatPolicy : kFormatNoPolicy,
                      admission.policy.file));
    for (const TrustedKey& key : admission.keys.keys)
        Print(MessageWith(kFormatTrustedKey, KeyIdText(key.key.keyId), key.file, key.key.comment));
    for (const std::string& passedOver : admission.keys.passedOver)
        PrintLine(stderr, ShownText(MessageWith(kFormatKeyPassedOver, passedOver)));
    if (!admission.policyRead) {
        PrintLine(stderr, ShownText(MessageWith(kFormatPolicyUnreadable, reason)));
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

int RunVerify(const CliOptions& options)
{
    if (options.operands.empty())
        return ReportPolicy(options);
    const std::string& file = options.operands[0];
    // A file that holds no image is still checked: its signature and the policy say why not.
    ImageFileRead read;
    ImageLoadError unloaded;
    [[maybe_unused]] const bool loaded = ReadImageFileOnce(file, &read, &unloaded);
    const ImageFileDigests digests = DigestImageFileRead(read);
    Admission admission;
    AdmissionError err;
    const bool admitted = AdmitImageRead(
        file, read, digests.file,
        {.requireSignature = options.requireSignature, .signatureFile = options.signatureFile}, &admission, &err);
    const SignatureFacts& signature = admission.signature;
    const Message refusal = AdmissionRefusalLine(file, err);
    if (options.json) {
        nlohmann::ordered_json sig;
        if (signature.parsed) {
            sig = SignatureJson(signature);
            sig["trusted"] = signature.trusted;
            sig["valid"] = signature.valid;
        } else {
            sig = {{"file", signature.file}, {"present", signature.present}};
        }
        PrintJson(
            {{"file", file},
             {"fileSha256", digests.file.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(digests.file)},
             {"signature", sig},
             {"policy", PolicyJson(admission)},
             {"trustedKeys", TrustedKeysJson(admission.keys)},
             {"installable", admitted},
             {"error", admitted ? nlohmann::ordered_json() : nlohmann::ordered_json(AdmissionErrorCode(err.kind))},
             {"message", admitted ? nlohmann::ordered_json() : nlohmann::ordered_json(EnglishText(refusal))}});
        return admitted ? kExitOk : kExitFailed;
    }
    Print(MessageWith(kFormatFileLine, file));
    if (!signature.present) {
        Print(MessageWith(kFormatNoSignature, signature.file));
    } else if (signature.parsed) {
        Print(MessageWith(kFormatSignatureLine, signature.file, signature.prehashed ? "prehashed" : "legacy",
                          signature.keyId));
        Print(signature.trusted ? MessageWith(kFormatKeyTrusted, signature.keyFile, signature.keyComment)
                                : Message(kTextKeyUntrusted));
        Print(MessageWith(kFormatTrustedComment, signature.trustedComment));
        if (signature.valid)
            Print(Message(kTextSignatureValid));
    }
    Print(MessageWith(admission.policy.present || !admission.policyRead ? kFormatPolicy : kFormatNoPolicy,
                      admission.policy.file));
    for (const std::string& passedOver : admission.keys.passedOver)
        PrintLine(stderr, ShownText(MessageWith(kFormatKeyPassedOver, passedOver)));
    if (!admitted) {
        PrintLine(stderr, ShownText(refusal));
        return kExitFailed;
    }
    Print(Message(kTextWouldInstall));
    return kExitOk;
}
