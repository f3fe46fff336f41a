// Writes the fuzzers' seed corpus: plain images with the tag block into <dir>/image and the same
// images packed as containers into <dir>/efi. The output is the same on every run.
//   make_fuzz_corpus fuzz/corpus
#include "image/efi_file.h"
#include "image/efi_pack.h"
#include "image/image_layout.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One seed: name is the stem of both output files, tags is the text placed in the body, and filler
// is how many generated bytes come before it (half as many follow it).
struct Seed {
    const char* name;
    std::string tags;   // tag text placed in the middle of the body
    std::size_t filler; // code-like bytes before and after it
};

// Builds the header (the two magic bytes, two zero bytes, the body length low byte first) followed
// by the body. For "application" the tags are 30 + 23 = 53 bytes, so the body is 96 + 53 + 1 + 48
// = 198 bytes and the length bytes are 198, 0.
std::vector<std::uint8_t> PlainImage(const Seed& seed)
{
    std::vector<std::uint8_t> body;
    // The generator's state starts from the filler count alone, so the bytes are the same on every
    // run. Only the top byte of each step is kept.
    std::uint32_t x = 0x2026u + static_cast<std::uint32_t>(seed.filler);
    auto fill = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            body.push_back(static_cast<std::uint8_t>((x = x * 69069u + 1u) >> 24));
    };
    fill(seed.filler);
    body.insert(body.end(), seed.tags.begin(), seed.tags.end());
    // The NUL ends the tag text inside the body.
    body.push_back(0);
    fill(seed.filler / 2);

    // Only two bytes hold the length; the seeds here keep each body far below 65536 bytes.
    std::vector<std::uint8_t> image = {kImageMagic0,
                                       kImageMagic1,
                                       0x00,
                                       0x00,
                                       static_cast<std::uint8_t>(body.size()),
                                       static_cast<std::uint8_t>(body.size() >> 8)};
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

[[nodiscard]] bool Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // good() is false when the file could not be opened or the write fell short.
    return out.good();
}

[[nodiscard]] bool WritePacked(const std::filesystem::path& path, const std::uint8_t* image, std::uint32_t length)
{
    std::vector<std::uint8_t> container;
    std::string err;
    // A packing failure is reported with the file's path and counted as a failure, but the
    // remaining files are still written.
    if (!PackEfiContainer(image, length, &container, &err)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    return Write(path, container);
}

} // namespace

int main(int argc, char** argv)
{
    // A wrong argument count exits with 2, apart from 1 for a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::filesystem::create_directories(root / "image");
    std::filesystem::create_directories(root / "efi");

    const std::string built = "Application Built 2026-01-01\n\r";
    const Seed seeds[] = {
        {"application", built + "Application Version 1.2", 96},
        {"loader", "Application Built 2026-01-01 12:00\n\rApplication Version D7loader2.10", 64},
        {"long_built_text", "Application Built 2026-01-01 12:00:00 build 4711\n\rApplication Version 10.25.3", 32},
        {"repeated_tags", built + "Application Version 0.9 " + built + "Application Version 1.10", 48},
        {"no_version_tag", built + "Version 3", 40},
        {"no_line_end", "Application Built 2026-01-01 Application Version 1.2", 24},
        {"version_without_digits", built + "Application Version D7loader", 8},
    };
    bool ok = true;
    for (const Seed& seed : seeds) {
        const std::vector<std::uint8_t> image = PlainImage(seed);
        // ok is combined with &= so that one failed file neither stops the loop nor is lost from
        // the exit status.
        ok &= Write(root / "image" / (std::string(seed.name) + ".bin"), image);
        ok &= WritePacked(root / "efi" / (std::string(seed.name) + ".efi"), image.data(),
                          static_cast<std::uint32_t>(image.size()));
    }
    // A header declaring a one-byte body, followed by that single byte: the smallest plain image
    // in the corpus.
    const std::uint8_t tiny[] = {kImageMagic0, kImageMagic1, 0x00, 0x00, 0x01, 0x00, 0x90};
    ok &= WritePacked(root / "efi" / "tiny.efi", tiny, sizeof tiny);
    // A null pointer with length zero checks how packing handles an empty image.
    ok &= WritePacked(root / "efi" / "empty.efi", nullptr, 0);
    if (!ok)
        std::fprintf(stderr, "could not write the corpus under %s\n", argv[1]);
    return ok ? 0 : 1;
}
