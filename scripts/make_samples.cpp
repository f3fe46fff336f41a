// Makes the sample image files the README's run command offers: a newer encrypted image, a
// newer plain one, an older one and a damaged container, all made by the project's own code.
#include "image/efi_file.h"
#include "image/efi_pack.h"
#include "image/image_builder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[nodiscard]] bool Write(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The samples are small images: a container is always made of them.
std::vector<std::uint8_t> Pack(const std::vector<std::uint8_t>& image)
{
    std::vector<std::uint8_t> container;
    std::string err;
    if (!PackEfiContainer(image.data(), static_cast<std::uint32_t>(image.size()), &container, &err)) {
        std::fprintf(stderr, "make_samples: %s\n", err.c_str());
        std::exit(1);
    }
    return container;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const auto newer = BuildImageFile({.version = "1.1", .built = "2026-11-20 14:05", .bodyLength = 12800, .seed = 21});
    const auto newest =
        BuildImageFile({.version = "1.2", .built = "2026-12-01 10:12", .bodyLength = 13100, .seed = 22});
    const auto older = BuildImageFile({.version = "0.9", .built = "2025-01-15 08:00", .bodyLength = 11000, .seed = 23});
    auto damaged = Pack(newer);
    damaged[damaged.size() / 2] ^= 0x5A; // one block no longer decrypts to the end marker
    damaged[damaged.size() - 9] ^= 0xA5;
    const bool ok = Write(dir + "/firmware-1.1.efi", Pack(newer)) && Write(dir + "/firmware-1.2.bin", newest)
                    && Write(dir + "/firmware-0.9.bin", older) && Write(dir + "/firmware-damaged.efi", damaged);
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write the samples into %s\n", argv[0], dir.c_str());
        return 1;
    }
    std::printf("Sample images written to %s\n", dir.c_str());
    return 0;
}
