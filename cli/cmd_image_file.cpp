// velflash-cli inspect: a report of what the program would make of an image file.
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "image/flash_image.h"
#include "image/image_file.h"
#include "sys/terminal_text.h"
#include "update/update_rules.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

extern const char* const kInspectHelp =
    "Usage: velflash-cli inspect FILE [--json]\n"
    "Load an image file the way the update does and report what it holds.\n"
    "A file that begins with the encrypted container header is decrypted, whatever its name;\n"
    "any other file is taken byte for byte as a plain image.\n"
    "\n"
    "  --json     print one JSON object instead of text\n"
    "  -h, --help show this help\n"
    "\n"
    "JSON keys: file, container (bool), statedLength (container's image length or null),\n"
    "imageLength, magicValid, headerValid, statedBodyLength, bodyLength, checksum (number, or\n"
    "null for an image too long to be taken, whose bytes past its header are not read),\n"
    "tagsFound, kind (\"loader\", \"firmware\" or null), version, built, valid, reason\n"
    "(why the update would refuse the image, or null).\n"
    "Control characters from the file or its name are escaped in text output (\\x1b).\n"
    "\n"
    "Exit status: 0 for a valid tagged image, 1 for a file the update would refuse, 2 for a usage error.\n";

namespace {

constexpr const char* kReasonMagic = "the image does not begin with the bytes 0xD7 0xE7";
constexpr const char* kReasonNoTags = "the tag block (\"Application Built\" ... \"Application Version\") was not found";

std::string ReasonText(ImageRefusal refusal, std::uint32_t length)
{
    switch (refusal) {
    case ImageRefusal::None:
        return {};
    case ImageRefusal::Length:
        return "image length " + std::to_string(length) + " is outside 7.."
               + std::to_string(kImageAreaSize - kImageTrailerSize);
    case ImageRefusal::Magic:
        return kReasonMagic;
    case ImageRefusal::BodyLength:
        return "the header's body length exceeds " + std::to_string(kMaxBodyLength);
    case ImageRefusal::NoTags:
        return kReasonNoTags;
    }
    return {};
}

} // namespace

int RunInspect(const CliOptions& options)
{
    const bool json = options.json;
    const std::string& path = options.operands[0];
    const std::string shownPath = TerminalSafe(path);

    LoadedImage loaded = LoadImageBytes(path);
    if (loaded.error != ImageFileError::None) {
        // A file that cannot be loaded is still reported as an object, valid or not.
        if (json) {
            PrintJson({{"file", path}, {"valid", false}, {"reason", LoadErrorText(loaded.error, path)}});
            return kExitFailed;
        }
        PrintLine(stderr, LoadErrorText(loaded.error, shownPath));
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
    const std::string reason = ReasonText(refusal, length);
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
        PrintJson(out);
    } else {
        std::printf("File:              %s\n", shownPath.c_str());
        std::printf("Format:            %s\n", loaded.encrypted ? "encrypted container" : "plain image");
        if (loaded.encrypted)
            std::printf("Stated length:     %u bytes\n", loaded.statedLength);
        std::printf("Image length:      %u bytes\n", length);
        std::printf("Magic:             %s\n", magic ? "D7 E7 (valid)" : "invalid");
        std::printf("Header:            %s\n", headerValid ? "valid" : "invalid");
        if (hasHeader)
            std::printf("Body length:       %d stated, %ld computed\n", statedBody, bodyLength);
        std::printf("Checksum:          %s\n", checksumKnown ? Hex(checksum, 4).c_str() : "-");
        std::printf("Tag block:         %s\n", tagsFound ? "found" : "not found");
        if (tagsFound) {
            std::printf("Kind:              %s\n", image->tags.isLoader ? "loader" : "firmware");
            std::printf("Version:           %s\n", TerminalSafe(version).c_str());
            std::printf("Built:             %s\n", TerminalSafe(built).c_str());
        }
        std::fflush(stdout);
    }
    if (!valid && !json) {
        std::fprintf(stderr, "velflash-cli inspect: %s: not a valid image: %s\n", shownPath.c_str(), reason.c_str());
        return kExitFailed;
    }
    return valid ? kExitOk : kExitFailed;
}
