// Writes the inputs of the image-loading benchmark as sparse files, so that gibibytes cost no
// disk space: DIR/plain.bin, a tagged image followed by a hole up to SIZE bytes, and
// DIR/container.efi, a container of about SIZE bytes whose start marker, first image bytes and
// end marker are real and whose image bytes between are a hole.
//   make_big_image_files DIR SIZE
#include "image/efi_file.h"
#include "image/efi_pack.h"
#include "image/image_builder.h"
#include "image/image_layout.h"
#include "tests/support/sparse_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kContainerOverhead = kEfiHeaderSize + kEfiStartMarkerSize + kEfiEndMarkerSize;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: make_big_image_files DIR SIZE\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 0);
    if (size <= kContainerOverhead + kMaxKeptImageBytes || size - kContainerOverhead > UINT32_MAX) {
        std::fputs("make_big_image_files: SIZE must leave room for a 16 KB image and fit 32 bits\n", stderr);
        return 2;
    }
    const std::vector<std::uint8_t> image = BuildImageFile({.version = "9.9", .bodyLength = kMaxKeptImageBytes - 6});
    const auto stated = static_cast<std::uint32_t>(size - kContainerOverhead);
    SparseContainer container;
    if (std::string err;
        !PackSparseEfiContainer(image.data(), static_cast<std::uint32_t>(image.size()), stated, &container, &err)) {
        std::fprintf(stderr, "make_big_image_files: %s\n", err.c_str());
        return 1;
    }
    if (!WriteSparseFile(dir + "/plain.bin", {{0, image}}, size)
        || !WriteSparseFile(dir + "/container.efi", container.pieces, container.fileSize)) {
        std::perror("make_big_image_files");
        return 1;
    }
    return 0;
}
