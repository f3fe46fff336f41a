// Plain image bytes through ImageFromFile and ParseImageTags, from a block of exactly the input's
// size so that any read past it is caught.
#include "image/flash_image.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

[[nodiscard]] bool Terminated(const char* text, std::size_t size)
{
    return std::memchr(text, 0, size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    const auto length = static_cast<std::uint32_t>(size);
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    if (size != 0)
        std::memcpy(bytes.get(), data, size);

    auto image = std::make_unique<FlashImage>();
    if (ImageFromFile(*image, bytes.get(), length)) {
        Require(image->totalLength == length);
        Require(TrailerMatches(*image));
        Require(Terminated(image->tags.version, sizeof image->tags.version));
    }

    ImageTags tags;
    if (ParseImageTags(bytes.get(), length, tags))
        Require(Terminated(tags.version, sizeof tags.version));
    // Any verdict will do: what is checked is that judging a header reads nothing beyond it.
    if (size >= kImageHeaderSize)
        static_cast<void>(IsImageHeaderValid(bytes.get()));
    return 0;
}
