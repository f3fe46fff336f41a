/*
 * Words why an image was refused, in English for machine output or translated for a person, and
 * tells an encrypted container or a whole-flash copy apart from an image by its header and size.
 */
#include "cli/image_verdict.h"

#include "device/flash_layout.h"
#include "i18n/i18n.h"
#include "image/efi_file.h"
#include "image/image_layout.h"

namespace {
std::string Text(bool translated, const char* format, std::initializer_list<std::string_view> args = {})
{
    // Both paths fill the same %s placeholders from args; only the language differs.
    return translated ? TranslateFormatList(format, args) : FormatTemplate(format, args);
}
} // namespace

std::string RefusalReason(ImageRefusal refusal, std::uint32_t length, bool translated)
{
    switch (refusal) {
    case ImageRefusal::None:
        return {};
    case ImageRefusal::Length:
        return Text(translated, N_("image length %s is outside 7..%s"),
                    {std::to_string(length), std::to_string(kImageAreaSize - kImageTrailerSize)});
    case ImageRefusal::Magic:
        return Text(translated, N_("the image does not begin with the bytes 0xD7 0xE7"));
    case ImageRefusal::BodyLength:
        return Text(translated, N_("the header's body length exceeds %s"), {std::to_string(kMaxBodyLength)});
    case ImageRefusal::NoTags:
        return Text(translated, N_("the tag block (\"Application Built\" ... \"Application Version\") was not found"));
    }
    return {};
}

[[nodiscard]] bool IsContainer(const std::uint8_t* bytes, std::uint64_t size)
{
    // Passes at most kEfiHeaderSize bytes, so a shorter file is read only up to its own size. A
    // nonzero result counts as the header being found.
    return CEfiFile().ReadHeader(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(size, kEfiHeaderSize)),
                                 kEfiSignature)
           != 0;
}

[[nodiscard]] bool IsFlashDump(const std::uint8_t* bytes, std::uint64_t size)
{
    // A file of any other size is never treated as a dump, whatever its bytes are.
    return size == kFlashSize && !IsContainer(bytes, size);
}
