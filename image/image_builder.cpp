/*
 * Generates tagged images for simulation and tests. BuildImageFile writes the header and puts
 * pseudo-random fill in front of a tag block at the body's end; BuildFlashImageBytes adds the
 * trailer as flash stores it.
 */
#include "image/image_builder.h"

#include "image/flash_image.h"

#include <algorithm>

std::vector<std::uint8_t> BuildImageFile(const ImageSpec& spec)
{
    // The LF CR between the texts is the pair ParseImageTags looks for behind the built text.
    std::string tags = std::string(kTagBuilt) + " " + spec.built + "\n\r" + kTagVersion + " "
                       + (spec.loader ? kLoaderWord : "") + spec.version;
    tags.push_back('\0'); // ends the version digits
    // The body is never shorter than the tags; a larger bodyLength adds fill.
    const std::uint32_t bodyLength = std::max<std::uint32_t>(spec.bodyLength, static_cast<std::uint32_t>(tags.size()));

    std::vector<std::uint8_t> bytes(kImageHeaderSize + bodyLength);
    bytes[0] = kImageMagic0;
    bytes[1] = kImageMagic1;
    // Little-endian body length; bytes 2 and 3 stay zero.
    bytes[4] = static_cast<std::uint8_t>(bodyLength);
    bytes[5] = static_cast<std::uint8_t>(bodyLength >> 8);
    // Fill in front of the tags, as code stands in front of a firmware's strings.
    std::uint32_t state = spec.seed * 2654435761u + 1;
    const std::size_t fill = bodyLength - tags.size();
    for (std::size_t i = 0; i < fill; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[kImageHeaderSize + i] = static_cast<std::uint8_t>(state >> 24);
    }
    std::copy(tags.begin(), tags.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kImageHeaderSize + fill));
    return bytes;
}

std::vector<std::uint8_t> BuildFlashImageBytes(const ImageSpec& spec)
{
    std::vector<std::uint8_t> bytes = BuildImageFile(spec);
    const std::uint16_t sum = ImageChecksum(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // High byte first, as StoredTrailer reads it.
    bytes.push_back(static_cast<std::uint8_t>(sum >> 8));
    bytes.push_back(static_cast<std::uint8_t>(sum));
    return bytes;
}
