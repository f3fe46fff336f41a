#include "driver/sim_flash_file.h"

#include "device/flash_layout.h"
#include "image/image_builder.h"

#include <algorithm>
#include <cstring>

namespace sim {

void WriteFactoryContent(std::uint8_t* cells)
{
    std::memset(cells, kErasedByte, kFlashSize);
    const auto loader = BuildFlashImageBytes(
        {.version = "2.0", .built = "2025-06-02 09:30", .loader = true, .bodyLength = 6000, .seed = 7});
    const auto firmware = BuildFlashImageBytes(
        {.version = "1.0", .built = "2025-06-02 09:41", .loader = false, .bodyLength = 12000, .seed = 11});
    std::copy(loader.begin(), loader.end(), cells + kLoaderOffset);
    std::copy(firmware.begin(), firmware.end(), cells + kSlotLow);
}

} // namespace sim
