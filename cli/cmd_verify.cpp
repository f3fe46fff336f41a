// velflash-cli verify: whether an image file is signed, by which key, whether that key is
// trusted, and whether the install policy lets an update take it; no adapter is opened.
#include "cli/commands.h"
#include "cli/signature_json.h"
#include "digest/sha256.h"
#include "i18n/i18n.h"
#include "i18n/mark.h"
#include "image/flash_image.h"
#include "image/image_file.h"
#include "session/image_admission_check.h"
#include "signing/config_folder.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"
#include "terminal/event_lines.h"
#include "update/update_rules.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace {

// TRANSLATORS: the image file.
constexpr const char* kFormatFileLine = N_("File: %s");
// TRANSLATORS: the signature file, then its kind ("legacy" or "prehashed") and its key ID.
constexpr const char* kFormatSignatureLine = N_("Signature: %s (%s), key ID %s");
// TRANSLATORS: the signature file that is not there.
constexpr const char* kFormatNoSignature = N_("Signature: none (%s is not there)");
// TRANSLATORS: the key's file and the key's comment.
constexpr const char* kFormatKeyTrusted = N_("Key: trusted, %s (%s)");
// TRANSLATORS: the trusted key's file and comment, whose ID a signature that does not hold names.
constexpr const char* kFormatKeyNamed = N_("Key: named by a signature that does not hold: %s (%s)");
constexpr const char* kTextKeyUntrusted = N_("Key: not trusted (no trusted key has this ID)");
// TRANSLATORS: the signature's trusted comment.
constexpr const char* kFormatTrustedComment = N_("Trusted comment: %s");
// TRANSLATORS: the comment of a signature that does not hold or whose key is not trusted.
constexpr const char* kFormatUncheckedComment = N_("Unchecked comment: %s");
constexpr const char* kTextSignatureValid = N_("The signature is valid.");
// TRANSLATORS: the policy file.
constexpr const char* kFormatPolicy = N_("Policy: %s");
// TRANSLATORS: the policy file that is not there.
constexpr const char* kFormatNoPolicy = N_("Policy: none (%s is not there)");
// TRANSLATORS: a trusted key's file that holds no valid key, with the reason.
constexpr const char* kFormatKeyPassedOver = N_("Not a trusted key: %s");
// TRANSLATORS: two key files that hold one key ID, with the files.
constexpr const char* kFormatKeyConflict = N_("The trusted keys refuse every update: %s");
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
    // A named folder's policy on top of the system's refuses as the system's does.
    if (const std::string added = AddedPolicyFile(); !added.empty() && admission.policyRead) {
        InstallPolicy addedPolicy;
        admission.policyRead = ReadInstallPolicy(added, &addedPolicy, &reason);
    }
    admission.keys = ReadTrustedKeys(TrustedKeyFolders());
    const bool conflicts = !admission.keys.conflicts.empty();
    if (admission.policyRead && conflicts)
        reason = KeyConflictsText(admission.keys);
    const bool holds = admission.policyRead && !conflicts;
    if (options.json) {
        PrintJson({{"policy", PolicyJson(admission)},
                   {"trustedKeys", TrustedKeysJson(admission.keys)},
                   {"refusedKeys", admission.keys.passedOver},
                   {"message", holds ? nlohmann::ordered_json() : nlohmann::ordered_json(reason)}});
        return holds ? kExitOk : kExitFailed;
    }
    Print(MessageWith(admission.policy.present || !admission.policyRead ? kFormatPolicy : kFormatNoPolicy,
                      admission.policy.file));
    for (const TrustedKey& key : admission.keys.keys)
        Print(MessageWith(kFormatTrustedKey, KeyIdText(key.key.keyId), key.file, key.key.comment));
    for (const std::string& passedOver : admission.keys.passedOver)
        PrintLine(stderr, ShownText(MessageWith(kFormatKeyPassedOver, passedOver)));
    if (!holds) {
        PrintLine(stderr,
                  ShownText(MessageWith(admission.policyRead ? kFormatKeyConflict : kFormatPolicyUnreadable, reason)));
        return kExitFailed;
    }
    return kExitOk;
}

// Why an update would take no image from the file: the same load and the same check of the
// image's bytes as the update's; nullopt when it would take one.
std::optional<Message> NoImageReason(const std::string& file, const ImageFileRead& read, bool loaded,
                                     const ImageLoadError& unloaded)
{
    if (!loaded)
        return LoadErrorEvent(unloaded.kind, file).message;
    const auto image = std::make_unique<FlashImage>();
    const ImageRefusal refusal = BuildImageRecord(*image, read.image.data.get(), read.image.imageLength);
    if (refusal == ImageRefusal::None)
        return std::nullopt;
    return ImageRefusalEvent(refusal, read.image.imageLength).message;
}

// A line of ours that may end in a line feed, as one line.
std::string OneLine(std::string text)
{
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

// The signature as verify shows it: what does not hold is not shown as trusted.
nlohmann::ordered_json VerifiedSignatureJson(const SignatureFacts& signature)
{
    if (!signature.parsed)
        return {{"file", signature.file}, {"present", signature.present}};
    nlohmann::ordered_json sig = SignatureJson(signature);
    sig["trusted"] = signature.trusted;
    sig["valid"] = signature.valid;
    if (!signature.valid) {
        sig["trustedComment"] = nullptr;
        sig["uncheckedComment"] = signature.trustedComment;
    }
    return sig;
}

void PrintSignature(const SignatureFacts& signature)
{
    if (!signature.present) {
        Print(MessageWith(kFormatNoSignature, signature.file));
        return;
    }
    if (!signature.parsed)
        return;
    Print(MessageWith(kFormatSignatureLine, signature.file, signature.prehashed ? "prehashed" : "legacy",
                      signature.keyId));
    if (!signature.trusted)
        Print(Message(kTextKeyUntrusted));
    else
        Print(MessageWith(signature.valid ? kFormatKeyTrusted : kFormatKeyNamed, signature.keyFile,
                          signature.keyComment));
    Print(MessageWith(signature.valid ? kFormatTrustedComment : kFormatUncheckedComment, signature.trustedComment));
    if (signature.valid)
        Print(Message(kTextSignatureValid));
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
    const bool loaded = ReadImageFileOnce(file, &read, &unloaded);
    const std::optional<Message> noImage = NoImageReason(file, read, loaded, unloaded);
    const ImageFileDigests digests = DigestImageFileRead(read);
    Admission admission;
    AdmissionError err;
    const bool admitted = AdmitImageRead(
        file, read, digests.file.value_or(""),
        {.requireSignature = options.requireSignature, .signatureFile = options.signatureFile}, &admission, &err);
    const SignatureFacts& signature = admission.signature;
    // The signature or the policy is the first reason; a file they let through still has to be an image.
    const bool installable = admitted && !noImage;
    const Message refusal = !admitted ? AdmissionRefusalLine(file, err) : noImage.value_or(Message());
    const char* code = !admitted ? AdmissionErrorCode(err.kind) : kErrorInput;
    if (options.json) {
        PrintJson({{"file", file},
                   {"fileSha256", digests.file ? nlohmann::ordered_json(*digests.file) : nlohmann::ordered_json()},
                   {"signature", VerifiedSignatureJson(signature)},
                   {"policy", PolicyJson(admission)},
                   {"trustedKeys", TrustedKeysJson(admission.keys)},
                   {"installable", installable},
                   {"error", installable ? nlohmann::ordered_json() : nlohmann::ordered_json(code)},
                   {"message",
                    installable ? nlohmann::ordered_json() : nlohmann::ordered_json(OneLine(EnglishText(refusal)))}});
        return installable ? kExitOk : kExitFailed;
    }
    Print(MessageWith(kFormatFileLine, file));
    PrintSignature(signature);
    Print(MessageWith(admission.policy.present || !admission.policyRead ? kFormatPolicy : kFormatNoPolicy,
                      admission.policy.file));
    for (const std::string& passedOver : admission.keys.passedOver)
        PrintLine(stderr, ShownText(MessageWith(kFormatKeyPassedOver, passedOver)));
    if (!installable) {
        PrintLine(stderr, OneLine(ShownText(refusal)));
        return kExitFailed;
    }
    Print(Message(kTextWouldInstall));
    return kExitOk;
}
