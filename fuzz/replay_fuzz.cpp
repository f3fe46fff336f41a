// A call record read back for replaying, from any text, then answered from: the parser and the
// replay's own reading of recorded numbers and hex data must hold up against any file.
#include "driver/replay_driver.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sim::ReplayRecord record;
    std::string error;
    if (!sim::ReplayRecord::Parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz", record, error))
        return 0;
    sim::ReplayDriver driver(std::move(record), "fuzz", [](const std::string&) {});
    std::vector<std::uint8_t> block(2180);
    std::uint32_t count = 0;
    std::int32_t handle = -1;
    driver.Open(block.data());
    driver.GetNumAvailAdapters(&count);
    driver.AdapterGetHandle(0, &handle);
    // A read of one byte and one of 32 into records of exactly their size, and a register write.
    std::vector<std::uint8_t> small(24, 0), large(48, 0), reg(32, 0);
    small[0] = large[0] = 5;
    small[3] = large[3] = 0x80;
    small[5] = large[5] = 0x80;
    small[8] = 1;
    large[8] = 32;
    driver.AdapterGetUsbRequest(handle, small.data(), static_cast<std::uint32_t>(small.size()));
    driver.AdapterGetUsbRequest(handle, large.data(), static_cast<std::uint32_t>(large.size()));
    driver.HwRegisterSet(handle, reg.data(), static_cast<std::uint32_t>(reg.size()));
    driver.Close();
    driver.Finish();
    return 0;
}
