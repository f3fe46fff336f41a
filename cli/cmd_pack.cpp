// velflash-cli pack: wraps a plain image into an encrypted container.
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "image/efi_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {
constexpr const char* kHelp =
    "Usage: velflash-cli pack IN OUT\n"
    "Wrap the plain image file IN into an encrypted container OUT, under the fixed key the\n"
    "update uses. OUT is written whole or not at all.\n"
    "\n"
    "  -h, --help show this help\n"
    "\n"
    "Exit status: 0 when OUT was written, 1 when IN cannot be read or OUT cannot be written,\n"
    "2 for a usage error.\n";

constexpr std::uintmax_t kMaxPackInput = 64u * 1024 * 1024;
} // namespace

int RunPack(int argc, char** argv)
{
    CommandLine line;
    if (const int status = ParseCommandLine(argc, argv, "pack", kHelp, {}, 2, "IN and OUT", line); status >= 0)
        return status;
    const auto& args = line.operands;

    std::ifstream in(args[0], std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(args[0], ec);
    if (!in || ec || !std::filesystem::is_regular_file(args[0])) {
        std::fprintf(stderr, "velflash-cli pack: cannot read %s\n", args[0].c_str());
        return kExitFailed;
    }
    if (size == 0 || size > kMaxPackInput) {
        std::fprintf(stderr, "velflash-cli pack: %s has %ju bytes; a container holds 1 to %ju\n", args[0].c_str(),
                     static_cast<std::uintmax_t>(size), kMaxPackInput);
        return kExitFailed;
    }
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() != size) {
        std::fprintf(stderr, "velflash-cli pack: cannot read %s\n", args[0].c_str());
        return kExitFailed;
    }
    const auto container = PackEfiContainer(image.data(), static_cast<std::uint32_t>(image.size()));
    std::string error;
    if (!WriteFileAtomically(args[1], container.data(), container.size(), error)) {
        std::fprintf(stderr, "velflash-cli pack: %s\n", error.c_str());
        return kExitFailed;
    }
    return kExitOk;
}
