// velflash-cli pack: wraps a plain image into an encrypted container.
#include "cli/commands.h"
#include "cli/image_verdict.h"
#include "i18n/i18n.h"
#include "image/efi_file.h"
#include "image/efi_pack.h"
#include "image/flash_image.h"
#include "sys/atomic_file.h"
#include "sys/file_io.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {
// Both the largest input read and the largest image a container takes: 64 MiB, that is 67,108,864
// bytes.
constexpr std::uint64_t kMaxPackInput = 64u * 1024 * 1024;
// One template serves two texts: formatted as it stands for the English message and through
// TranslateFormat for the shown one.
constexpr const char* kFormatCannotRead = N_("velflash-cli pack: cannot read %s: %s\n");

// The input could not be opened as a regular file or read whole: says why.
int FailUnreadable(const CliOptions& options, const std::string& shownInput, const InputFile& input)
{
    // The reason is chosen in order: the system's error text when reading failed, then a file that
    // shrank after it was opened, and otherwise a file that could not be opened as a regular file.
    std::string cause = input.error != 0 ? std::strerror(input.error)
                        : input.opened   ? N_("it ended before the size it had when it was opened")
                                         : N_("it is not a regular file");
    // Only the two fixed reasons are translated for the shown line; the system's error text is
    // passed on unchanged, and the English message always keeps the untranslated cause.
    const std::string shownCause = input.error != 0 ? cause : Translate(cause);
    return FailWith(options.json, kErrorInput, kExitFailed, FormatTemplate(kFormatCannotRead, {shownInput, cause}),
                    TranslateFormat(kFormatCannotRead, shownInput, shownCause));
}
} // namespace

// Reads operand 0, checks it unless --force is given, packs it and writes the container to operand
// 1.
int RunPack(const CliOptions& options)
{
    const auto& args = options.operands;
    const std::string shownInput = TerminalSafe(args[0]);
    // Replacing OUT must not take away the image it is made from.
    if (SameRegularFile(args[0], args[1]))
        return Fail(options.json, kErrorUsage, kExitUsage,
                    "velflash-cli pack: %s and %s are the same file; the container would overwrite the image it is "
                    "made from\n",
                    shownInput, TerminalSafe(args[1]));

    const InputFile input = ReadInputFile(args[0], kMaxPackInput);
    if (!input.opened)
        return FailUnreadable(options, shownInput, input);
    // This comes before the completeness check, so an empty or oversized file is reported by its
    // size and not as unreadable.
    if (input.size == 0 || input.size > kMaxPackInput)
        return Fail(options.json, kErrorInput, kExitFailed,
                    "velflash-cli pack: %s has %s bytes; a container holds 1 to %s\n", shownInput,
                    std::to_string(input.size), std::to_string(kMaxPackInput));
    if (!input.complete)
        return FailUnreadable(options, shownInput, input);
    // Only a plain image that an update would take, unless --force says otherwise.
    if (!options.force) {
        const std::uint8_t* bytes = input.bytes.data();
        if (IsContainer(bytes, input.size))
            return Fail(options.json, kErrorInput, kExitFailed,
                        "velflash-cli pack: %s is already an encrypted container, not a plain "
                        "image (--force packs it anyway)\n",
                        shownInput);
        if (IsFlashDump(bytes, input.size))
            return Fail(options.json, kErrorInput, kExitFailed,
                        "velflash-cli pack: %s is a flash dump (128 KB, as backup writes it), "
                        "not an image (--force packs it anyway)\n",
                        shownInput);
        auto image = std::make_unique<FlashImage>();
        // The size was checked to be at most 64 MiB above, so it fits in 32 bits.
        const std::uint32_t length = static_cast<std::uint32_t>(input.size);
        // BuildImageRecord fills the FlashImage from the bytes, and any refusal other than None
        // stops the pack; the refusal text is shown in its terminal form only outside --json.
        if (const ImageRefusal refusal = BuildImageRecord(*image, bytes, length); refusal != ImageRefusal::None)
            return Fail(options.json, kErrorInput, kExitFailed,
                        "velflash-cli pack: %s is not a valid image: %s (--force packs it "
                        "anyway)\n",
                        shownInput, RefusalReason(refusal, length, !options.json));
    }
    std::vector<std::uint8_t> container;
    std::string error;
    // With --force, any bytes reach this call, including a container or a flash dump.
    if (!PackEfiContainer(input.bytes.data(), static_cast<std::uint32_t>(input.bytes.size()), &container, &error))
        return Fail(options.json, kErrorInput, kExitFailed, "velflash-cli pack: %s\n", error);
    // A write failure is reported as an output error, while every failure before it is reported as
    // an input error.
    if (!WriteFileAtomically(args[1], container.data(), container.size(), &error))
        return Fail(options.json, kErrorOutput, kExitFailed, "velflash-cli pack: %s\n", error);
    // On success only --json prints anything: the output path and the container's size.
    if (options.json)
        PrintJson({{"file", args[1]}, {"bytes", container.size()}});
    return kExitOk;
}
