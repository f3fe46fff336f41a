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

constexpr const char* kHelp =
    N_("Usage: velflash-cli inspect FILE [--json]\n"
       "Load an image file the way the update does and report what it holds.\n"
       "A file that begins with the encrypted container header is decrypted, whatever its name;\n"
       "a file of exactly 128 KB is a flash dump (as backup writes it), shown as info shows the\n"
       "adapter's flash: the loader, each slot's image, the current image and where a new image\n"
       "would go; any other file is taken byte for byte as a plain image.\n"
       "\n"
       "  --json     print one JSON object instead of text\n"
       "  -h, --help show this help\n"
       "\n"
       "JSON keys: file, container (bool), statedLength (container's image length or null),\n"
       "imageLength, magicValid, headerValid, statedBodyLength, bodyLength, checksum (number, or\n"
       "null for an image too long to be taken, whose bytes past its header are not read),\n"
       "tagsFound, kind (\"loader\", \"firmware\" or null), version, built, valid, reason\n"
       "(why the update would refuse the image, or null), flashDump (false). For a flash dump: file,\n"
       "flashDump (true), length, and info's keys loader, slots, current and newSlot.\n"
       "Control characters from the file or its name are escaped in text output (\\x1b).\n"
       "\n"
       "Exit status: 0 for a valid tagged image or a flash dump that holds a current image, 1 for a\n"
       "file the update would refuse or a flash dump without a current image, 2 for a usage error.\n");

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

extern const char* const kInspectHelp = kHelp;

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
