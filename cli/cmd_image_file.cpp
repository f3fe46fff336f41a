// velflash-cli inspect: a report of what the program would make of an image file.
#include "cli/commands.h"
#include "cli/image_verdict.h"
#include "cli/signature_json.h"
#include "device/flash_layout.h"
#include "digest/sha256.h"
#include "i18n/i18n.h"
#include "image/flash_image.h"
#include "image/image_file.h"
#include "report/flash_report.h"
#include "session/image_admission_check.h"
#include "supervisor/event_json.h"
#include "sys/file_io.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"
#include "terminal/event_lines.h"
#include "update/update_rules.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// TRANSLATORS: the key ID, the key's comment and the signature's trusted comment.
constexpr const char* kFormatInspectSignature = N_("Signed by:         key %s (%s), trusted comment: %s\n");

// A file of the flash's size: the same view as info, from the file instead of the adapter.
// The image digest of a flash dump is that of the image an update from it would write.
int InspectFlashDump(const std::string& path, const std::string& shownPath, const ImageFileRead& file, bool json)
{
    // The flash dump's bytes stand in for the adapter's flash, which info reads when given
    // nullptr. The caller ensured read.whole, so fileBytes holds the whole file.
    const FlashReport report = ReadFlashReport(file.fileBytes.data());
    const ImageFileDigests digests = DigestImageFileRead(file);
    if (json) {
        nlohmann::ordered_json out;
        out["file"] = path;
        out["flashDump"] = true;
        out["length"] = file.fileSize;
        // The flash report's and the digests' keys follow file, flashDump and length in this
        // order.
        AddFlashReportJson(out, report);
        AddDigestsJson(out, digests);
        PrintJson(out);
    } else {
        std::fputs(TranslateFormat("File:          %s\n", shownPath).c_str(), stdout);
        std::fputs(TranslateFormat("Format:        flash dump, %s bytes\n", std::to_string(file.fileSize)).c_str(),
                   stdout);
        // A digest that was not computed leaves its line out rather than printing a placeholder.
        if (digests.file)
            std::fputs(TranslateFormat("SHA-256:       %s\n", *digests.file).c_str(), stdout);
        PrintFlashReport(report);
        if (digests.image)
            std::fputs(TranslateFormat("Image SHA-256: %s\n", *digests.image).c_str(), stdout);
        std::fflush(stdout);
    }
    // The dump is described in full first; only then is a dump without a current image reported on
    // standard error with kExitFailed.
    if (!report.currentFound) {
        PrintLine(stderr,
                  TranslateFormat("velflash-cli inspect: %s: the flash dump holds no current image\n", shownPath));
        return kExitFailed;
    }
    return kExitOk;
}

// An image file that could not be loaded: still reported as an object with --json, valid or not.
int InspectUnloadable(const std::string& path, ImageFileError error, const ImageFileDigests& digests, bool json)
{
    // With --json the caller still gets one object with valid false and the load error's text as
    // reason. In text mode nothing goes to standard output, only the message to standard error.
    if (json) {
        nlohmann::ordered_json out = {
            {"file", path}, {"flashDump", false}, {"valid", false}, {"reason", LoadErrorEvent(error, path).Text()}};
        // Digests can still be present because the file's bytes were read even though the image
        // did not load.
        AddDigestsJson(out, digests);
        PrintJson(out);
    } else
        PrintLine(stderr, ShownText(LoadErrorEvent(error, path).message));
    return kExitFailed;
}

// Every key is always written, null when unknown, so a reader sees one fixed set of keys. The only
// exception is signature, which is added only when valid.
void PrintImageJson(const std::string& path, const LoadedImage& loaded, const ImageHeaderFields& header,
                    const FlashImage& image, ImageRefusal refusal, const ImageFileDigests& digests,
                    const SignatureFacts& signature)
{
    const bool valid = refusal == ImageRefusal::None;
    const bool tagsFound = image.tags.found != 0;
    nlohmann::ordered_json out;
    out["file"] = path;
    out["container"] = loaded.encrypted;
    // A plain image has no stated length, so the key is null.
    out["statedLength"] = loaded.encrypted ? nlohmann::ordered_json(loaded.statedLength) : nullptr;
    out["imageLength"] = loaded.imageLength;
    out["magicValid"] = header.magicValid;
    out["headerValid"] = header.valid;
    out["statedBodyLength"] = header.statedBodyLength;
    out["bodyLength"] = header.bodyLength;
    // Null only when a header is present but its checksum is not known; with no header the
    // checksum field is written as it stands.
    out["checksum"] = header.checksumKnown || !header.present ? nlohmann::ordered_json(header.checksum) : nullptr;
    out["tagsFound"] = tagsFound;
    out["kind"] = tagsFound ? nlohmann::ordered_json(image.tags.isLoader ? "loader" : "firmware") : nullptr;
    out["version"] = TagText(image.tags.version);
    out["built"] = TagText(image.tags.built);
    out["valid"] = valid;
    // The reason is null for a valid image; otherwise RefusalReason words it from the refusal and
    // the loaded length.
    out["reason"] = valid ? nullptr : nlohmann::ordered_json(RefusalReason(refusal, loaded.imageLength, false));
    out["flashDump"] = false;
    AddDigestsJson(out, digests);
    if (signature.valid)
        out["signature"] = SignatureJson(signature);
    PrintJson(out);
}

// This view takes no refusal: RunInspect reports validity afterwards on standard error.
void PrintImageText(const std::string& shownPath, const LoadedImage& loaded, const ImageHeaderFields& header,
                    const FlashImage& image, const ImageFileDigests& digests, const SignatureFacts& signature)
{
    const auto print = [](const std::string& text) { std::fputs(text.c_str(), stdout); };
    print(TranslateFormat("File:              %s\n", shownPath));
    if (digests.file)
        print(TranslateFormat("SHA-256:           %s\n", *digests.file));
    print(Translate(loaded.encrypted ? N_("Format:            encrypted container\n")
                                     : N_("Format:            plain image\n")));
    if (loaded.encrypted)
        print(TranslateFormat("Stated length:     %s bytes\n", std::to_string(loaded.statedLength)));
    print(TranslateFormat("Image length:      %s bytes\n", std::to_string(loaded.imageLength)));
    print(Translate(header.magicValid ? N_("Magic:             D7 E7 (valid)\n") : N_("Magic:             invalid\n")));
    print(Translate(header.valid ? N_("Header:            valid\n") : N_("Header:            invalid\n")));
    // The body lengths appear only when a header is present, giving the stated length against the
    // computed one.
    if (header.present)
        print(TranslateFormat("Body length:       %s stated, %s computed\n", std::to_string(header.statedBodyLength),
                              std::to_string(header.bodyLength)));
    print(
        TranslateFormat("Checksum:          %s\n", header.checksumKnown ? Hex(header.checksum, 4) : std::string("-")));
    const bool tagsFound = image.tags.found != 0;
    print(Translate(tagsFound ? N_("Tag block:         found\n") : N_("Tag block:         not found\n")));
    // Kind, version and built come from the tag block, so they are printed only when it was found.
    // The tag texts come from the file and are escaped.
    if (tagsFound) {
        print(Translate(image.tags.isLoader ? N_("Kind:              loader\n") : N_("Kind:              firmware\n")));
        print(TranslateFormat("Version:           %s\n", TerminalSafe(TagText(image.tags.version))));
        print(TranslateFormat("Built:             %s\n", TerminalSafe(TagText(image.tags.built))));
    }
    if (digests.image)
        print(TranslateFormat("Image SHA-256:     %s\n", *digests.image));
    if (signature.valid)
        print(TranslateFormat(kFormatInspectSignature, TerminalSafe(signature.keyId),
                              TerminalSafe(signature.keyComment), TerminalSafe(signature.trustedComment)));
    std::fflush(stdout);
}

} // namespace

// operands[0] is read without a check, so the caller must supply at least one operand.
int RunInspect(const CliOptions& options)
{
    const bool json = options.json;
    const std::string& path = options.operands[0];
    // Only the text output uses the escaped path; the JSON and the load error receive the raw
    // path.
    const std::string shownPath = TerminalSafe(path);

    // One read of the file, for the dump's view, the image and the digests alike.
    ImageFileRead read;
    ImageLoadError error;
    const bool imageLoaded = ReadImageFileOnce(path, &read, &error);
    // The flash-dump test comes before the load result, so a whole file recognised as a dump is
    // shown as a dump even when it does not load as an image.
    if (read.whole && IsFlashDump(read.fileBytes.data(), read.fileSize))
        return InspectFlashDump(path, shownPath, read, json);
    // Digests are taken from whatever the single read kept, even though loading failed.
    if (!imageLoaded)
        return InspectUnloadable(path, error.kind, DigestImageFileRead(read), json);
    const LoadedImage& loaded = read.image;

    const std::uint32_t length = loaded.imageLength;
    auto image = std::make_unique<FlashImage>();
    // BuildImageRecord fills the record and returns why the image is refused, None when it is
    // accepted.
    const ImageRefusal refusal = BuildImageRecord(*image, loaded.data.get(), length);
    // An image longer than what loading keeps is refused by its length; its checksum is not known.
    const ImageHeaderFields header = ReadImageHeaderFields(loaded.data.get(), length, loaded.keptLength);
    // The image's digest is that of the record the update would write.
    const ImageFileDigests digests = DigestImageFileRead(read);
    // A valid signature beside the file is named; none changes nothing else.
    const SignatureFacts signature = SignatureOfRead(path, read);
    if (json)
        PrintImageJson(path, loaded, header, *image, refusal, digests, signature);
    else
        PrintImageText(shownPath, loaded, header, *image, digests, signature);
    // The report is printed before the refusal is checked, so an invalid image is still described;
    // the stderr line and kExitFailed come after it.
    if (refusal != ImageRefusal::None) {
        PrintLine(stderr, TranslateFormat("velflash-cli inspect: %s: not a valid image: %s\n", shownPath,
                                          RefusalReason(refusal, length, true)));
        return kExitFailed;
    }
    return kExitOk;
}
