/*
 * Turns what an update found into verdicts and event lines: whether the loader is new enough, and
 * the Error events for a failed load, for the system's reason behind a failed open, and for
 * refused image bytes. Load errors carry loadError, and explanatory lines carry detail, so a view
 * can tell the main error line from the line that explains it. MarkOwnWords restores the verb's
 * own-word flag on a file-failure message whose text did not carry it.
 */
#include "update/update_rules.h"

#include "image/image_layout.h"
#include "update/update_texts.h"

#include <cstring>

[[nodiscard]] bool LoaderAccepted(bool loaderFound, const FlashImage& loader)
{
    // The found flag is tested first, so a missing loader is refused whatever its tags hold.
    return loaderFound && loader.tags.isLoader && VersionNumber(loader.tags.version) >= kMinLoaderVersion;
}

UpdateEvent LoadErrorEvent(ImageFileError error, const std::string& path)
{
    // The path is only ever an argument: never a template.
    UpdateEvent event{.kind = UpdateEventKind::Error, .loadError = true};
    switch (error) {
    case ImageFileError::DecodeFailed:
        event.message = MessageWith(kFormatDecodeFailed, path);
        break;
    case ImageFileError::OpenFailed:
    case ImageFileError::ReadFailed:
        // The verb goes in marked as the update's own word, so it is translated with the template;
        // the path goes in as it stands.
        event.message =
            Message(kFormatFileFailed, {{error == ImageFileError::OpenFailed ? kVerbOpen : kVerbRead, true}, {path}});
        break;
    case ImageFileError::DumpNoImage:
        event.message = MessageWith(kFormatDumpNoImage, path);
        break;
    case ImageFileError::DumpDamaged:
        event.message = MessageWith(kFormatDumpDamaged, path);
        break;
    // None leaves an Error event with loadError set and an empty message.
    case ImageFileError::None:
        break;
    }
    return event;
}

UpdateEvent OpenReasonEvent(int openErrno)
{
    if (openErrno == 0)
        return {};
    // strerrordesc_np: the English text whatever the locale, as the call log and JSON carry it.
    const char* reason = strerrordesc_np(openErrno);
    // An errno that strerrordesc_np does not know, such as 1234, yields "Reason: 1234".
    return UpdateEvent{.kind = UpdateEventKind::Error,
                       .message = MessageWith(kFormatOpenReason, reason ? reason : std::to_string(openErrno)),
                       .loadError = true,
                       .detail = true};
}

void MarkOwnWords(Message& message)
{
    if (message.id != kFormatFileFailed || message.args.empty())
        return;
    MessageArg& verb = message.args.front();
    // The flag is set both ways: any other first argument is marked as not the update's own.
    verb.ours = verb.text == kVerbOpen || verb.text == kVerbRead;
}

UpdateEvent ImageRefusalEvent(ImageRefusal refusal, std::uint32_t length)
{
    const auto detail = [](Message message) {
        return UpdateEvent{.kind = UpdateEventKind::Error, .message = std::move(message), .detail = true};
    };
    switch (refusal) {
    case ImageRefusal::None:
        break;
    case ImageRefusal::Length:
        // The upper bound shown is the image area less its trailer, the same cap RunUpdate puts on
        // its progress total.
        return detail(MessageWith(kFormatNotImageLength, std::to_string(length),
                                  std::to_string(kImageAreaSize - kImageTrailerSize)));
    case ImageRefusal::Magic:
        return detail(kTextNotImageMagic);
    case ImageRefusal::BodyLength:
        return detail(MessageWith(kFormatNotImageBodyLength, std::to_string(kMaxBodyLength)));
    case ImageRefusal::NoTags:
        return detail(kTextNotImageNoTags);
    }
    return {};
}
