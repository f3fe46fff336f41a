// velflash-cli inspect: a report of what the program would make of an image file.
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/event_lines.h"
#include "cli/flash_report.h"
#include "cli/image_verdict.h"
#include "device/flash_layout.h"
#include "i18n/i18n.h"
#include "image/flash_image.h"
#include "image/image_file.h"
#include "sys/file_io.h"
#include "sys/terminal_text.h"
#include "update/update_rules.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// A file of the flash's size: the same view as info, from the file instead of the adapter.
int InspectFlashDump(const std::string& path, const std::string& shownPath, const InputFile& file, bool json)
{
    const FlashReport report = ReadFlashReport(file.bytes.data());
    if (json) {
        nlohmann::ordered_json out;
        out["file"] = path;
        out["flashDump"] = true;
        out["length"] = file.size;
        AddFlashReportJson(out, report);
        PrintJson(out);
    } else {
        std::fputs(TranslateFormat("File:          %s\n", shownPath).c_str(), stdout);
        std::fputs(TranslateFormat("Format:        flash dump, %s bytes\n", std::to_string(file.size)).c_str(), stdout);
        PrintFlashReport(report);
        std::fflush(stdout);
    }
    if (!report.currentFound) {
        PrintLine(stderr,
                  TranslateFormat("velflash-cli inspect: %s: the flash dump holds no current image\n", shownPath));
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

int RunInspect(const CliOptions& options)
{
    const bool json = options.json;
    const std::string& path = options.operands[0];
    const std::string shownPath = TerminalSafe(path);

    if (const InputFile whole = ReadInputFile(path, kFlashSize);
        whole.complete && IsFlashDump(whole.bytes.data(), whole.size))
        return InspectFlashDump(path, shownPath, whole, json);

    LoadedImage loaded = LoadImageBytes(path);
    if (loaded.error != ImageFileError::None) {
        // A file that cannot be loaded is still reported as an object, valid or not.
        if (json) {
            PrintJson({{"file", path},
                       {"flashDump", false},
                       {"valid", false},
                       {"reason", LoadErrorEvent(loaded.error, path).Text()}});
            return kExitFailed;
        }
        PrintLine(stderr, ShownText(LoadErrorEvent(loaded.error, path).message));
        return kExitFailed;
    }

    const std::uint8_t* bytes = loaded.data.get();
    const std::uint32_t length = loaded.imageLength;
    auto image = std::make_unique<FlashImage>();
    const ImageRefusal refusal = BuildImageRecord(*image, bytes, length);
    const bool valid = refusal == ImageRefusal::None;
    const bool hasHeader = length >= kImageHeaderSize;
    const bool magic = hasHeader && bytes[0] == kImageMagic0 && bytes[1] == kImageMagic1;
    const bool headerValid = hasHeader && IsImageHeaderValid(bytes);
    const int statedBody = hasHeader ? bytes[4] | (bytes[5] << 8) : -1;
    const long bodyLength = hasHeader ? static_cast<long>(length) - static_cast<long>(kImageHeaderSize) : -1;
    // The checksum the trailer would carry: over the header with its body length replaced. An
    // image longer than what loading keeps is refused by its length; its sum is not known.
    const bool checksumKnown = hasHeader && loaded.keptLength == length;
    std::uint32_t checksum = 0;
    if (checksumKnown) {
        checksum = ImageChecksum(bytes, length) - bytes[4] - bytes[5] + static_cast<std::uint8_t>(bodyLength)
                   + static_cast<std::uint8_t>(bodyLength >> 8);
        checksum &= 0xFFFF;
    }
    const std::string reason = RefusalReason(refusal, length, false);
    const bool tagsFound = image->tags.found != 0;
    const std::string version = TagText(image->tags.version);
    const std::string built = TagText(image->tags.built);

    if (json) {
        nlohmann::ordered_json out;
        out["file"] = path;
        out["container"] = loaded.encrypted;
        out["statedLength"] = loaded.encrypted ? nlohmann::ordered_json(loaded.statedLength) : nullptr;
        out["imageLength"] = length;
        out["magicValid"] = magic;
        out["headerValid"] = headerValid;
        out["statedBodyLength"] = statedBody;
        out["bodyLength"] = bodyLength;
        out["checksum"] = checksumKnown || !hasHeader ? nlohmann::ordered_json(checksum) : nullptr;
        out["tagsFound"] = tagsFound;
        out["kind"] = tagsFound ? nlohmann::ordered_json(image->tags.isLoader ? "loader" : "firmware") : nullptr;
        out["version"] = version;
        out["built"] = built;
        out["valid"] = valid;
        out["reason"] = valid ? nullptr : nlohmann::ordered_json(reason);
        out["flashDump"] = false;
        PrintJson(out);
    } else {
        const auto print = [](const std::string& text) { std::fputs(text.c_str(), stdout); };
        print(TranslateFormat("File:              %s\n", shownPath));
        print(Translate(loaded.encrypted ? N_("Format:            encrypted container\n")
                                         : N_("Format:            plain image\n")));
        if (loaded.encrypted)
            print(TranslateFormat("Stated length:     %s bytes\n", std::to_string(loaded.statedLength)));
        print(TranslateFormat("Image length:      %s bytes\n", std::to_string(length)));
        print(Translate(magic ? N_("Magic:             D7 E7 (valid)\n") : N_("Magic:             invalid\n")));
        print(Translate(headerValid ? N_("Header:            valid\n") : N_("Header:            invalid\n")));
        if (hasHeader)
            print(TranslateFormat("Body length:       %s stated, %s computed\n", std::to_string(statedBody),
                                  std::to_string(bodyLength)));
        print(TranslateFormat("Checksum:          %s\n", checksumKnown ? Hex(checksum, 4) : std::string("-")));
        print(Translate(tagsFound ? N_("Tag block:         found\n") : N_("Tag block:         not found\n")));
        if (tagsFound) {
            print(Translate(image->tags.isLoader ? N_("Kind:              loader\n")
                                                 : N_("Kind:              firmware\n")));
            print(TranslateFormat("Version:           %s\n", TerminalSafe(version)));
            print(TranslateFormat("Built:             %s\n", TerminalSafe(built)));
        }
        std::fflush(stdout);
    }
    if (!valid) {
        PrintLine(stderr, TranslateFormat("velflash-cli inspect: %s: not a valid image: %s\n", shownPath,
                                          RefusalReason(refusal, length, true)));
        return kExitFailed;
    }
    return kExitOk;
}
