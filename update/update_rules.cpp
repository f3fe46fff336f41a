#include "update/update_rules.h"

#include "image/image_layout.h"
#include "update/text_format.h"
#include "update/update_texts.h"

bool LoaderAccepted(bool loaderFound, const FlashImage& loader)
{
    return loaderFound && loader.tags.isLoader && VersionNumber(loader.tags.version) >= kMinLoaderVersion;
}

std::string LoadErrorText(ImageFileError error, const std::string& path)
{
    // The path is only ever an argument: never a format.
    switch (error) {
    case ImageFileError::None:
        return {};
    case ImageFileError::DecodeFailed:
        return FormatText(kFormatDecodeFailed, path.c_str());
    case ImageFileError::OpenFailed:
        return FormatText(kFormatFileFailed, kVerbOpen, path.c_str());
    case ImageFileError::ReadFailed:
        return FormatText(kFormatFileFailed, kVerbRead, path.c_str());
    }
    return {};
}

UpdateEvent LoadErrorEvent(ImageFileError error, const std::string& path)
{
    UpdateEvent event{.kind = UpdateEventKind::Error, .text = LoadErrorText(error, path), .loadError = true};
    switch (error) {
    case ImageFileError::DecodeFailed:
        event.format = kFormatDecodeFailed;
        event.args = {path};
        break;
    case ImageFileError::OpenFailed:
    case ImageFileError::ReadFailed:
        event.format = kFormatFileFailed;
        event.args = {error == ImageFileError::OpenFailed ? kVerbOpen : kVerbRead, path};
        break;
    case ImageFileError::None:
        break;
    }
    return event;
}

UpdateEvent ImageRefusalEvent(ImageRefusal refusal, std::uint32_t length)
{
    const auto detail = [](const char* format, std::vector<std::string> args = {}) {
        UpdateEvent event{.kind = UpdateEventKind::Error, .detail = true};
        if (args.empty()) {
            event.text = format;
            return event;
        }
        event.text = FormatText(format, args[0].c_str(), args.size() > 1 ? args[1].c_str() : nullptr);
        event.format = format;
        event.args = std::move(args);
        return event;
    };
    switch (refusal) {
    case ImageRefusal::None:
        break;
    case ImageRefusal::Length:
        return detail(kFormatNotImageLength,
                      {std::to_string(length), std::to_string(kImageAreaSize - kImageTrailerSize)});
    case ImageRefusal::Magic:
        return detail(kTextNotImageMagic);
    case ImageRefusal::BodyLength:
        return detail(kFormatNotImageBodyLength, {std::to_string(kMaxBodyLength)});
    case ImageRefusal::NoTags:
        return detail(kTextNotImageNoTags);
    }
    return {};
}
