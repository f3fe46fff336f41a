/*
 * Sets up a simulated adapter for a test and tears it down again. Boot places its flash file in
 * the bench's scratch folder, filling it with erased bytes for Start::Blank and writing nothing
 * for Start::Factory. It then builds a SimDriver that runs on the bench's virtual clock through
 * SimClockAdapter, installs that clock and an in-process driver table as the current ones, and
 * opens the adapter. The destructor closes the adapter and clears all three. Put, PutImage and
 * FlashAt reach the flash through the simulated adapter itself rather than through the host's
 * driver calls. NullDriverApi gives a table whose calls all return -1.
 */
#include "tests/support/sim_bench.h"

#include "device/adapter.h"
#include "device/driver_api.h"
#include "device/flash_layout.h"
#include "image/image_builder.h"

#include <stdexcept>

SimBench::SimBench(Start start)
{
    sim::SimConfig config;
    // Only this constructor turns tracing on; the other one keeps whatever the caller's
    // configuration says.
    config.trace = true;
    Boot(config, start);
}

SimBench::SimBench(sim::SimConfig config, Start start)
{
    Boot(std::move(config), start);
}

void SimBench::Boot(sim::SimConfig config, Start start)
{
    // The path is recorded for both start modes, so FlashPath is valid even when no file is
    // written here.
    m_flashPath = m_dir.File("adapter0.flash");
    if (start == Start::Blank)
        m_dir.Write("adapter0.flash", std::vector<std::uint8_t>(kFlashSize, kErasedByte));
    // Both the folder and the file go into the driver's configuration, so the driver works inside
    // this bench's scratch folder.
    config.flashDir = m_dir.Path();
    config.flashPath = m_flashPath;
    m_driver = std::make_unique<sim::SimDriver>(config, m_simClock);
    // The clock and the driver table are installed before the first Open, so that open runs with
    // this bench's clock and driver in place.
    SetCurrentClock(&m_clock);
    SetDriverApi(&InProcessDriverApi(m_driver.get()));
    // A failed open throws with the driver's own reason, so a test body never runs on a bench that
    // did not open.
    if (!Open())
        throw std::runtime_error("the simulated adapter did not open: " + m_driver->LastError());
}

SimBench::~SimBench()
{
    // Closes while the driver table is still installed, then clears the table, the in-process
    // binding and the clock.
    Close();
    SetDriverApi(nullptr);
    InProcessDriverApi(nullptr);
    SetCurrentClock(nullptr);
}

bool SimBench::Open()
{
    OpenError error;
    // Only -1 counts as failure; the OpenError details are dropped, and callers read
    // Driver().LastError() instead.
    return OpenAdapter(&error) != -1;
}

void SimBench::Close()
{
    CloseAdapter();
}

void SimBench::Reopen()
{
    Close();
    // Zeroing both fault counters disarms them, so the reopened adapter does not fail again on the
    // same call.
    m_driver->Config().powerCutCall = 0;
    m_driver->Config().refuseCall = 0;
    if (!Open())
        throw std::runtime_error("the simulated adapter did not reopen: " + m_driver->LastError());
}

void SimBench::Put(std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
{
    Adapter().WriteFlash(offset, bytes);
}

std::vector<std::uint8_t> SimBench::PutImage(std::uint32_t offset, const ImageSpec& spec)
{
    auto bytes = BuildFlashImageBytes(spec);
    Put(offset, bytes);
    // The built bytes are returned so a test can compare the flash against exactly what was
    // placed.
    return bytes;
}

std::vector<std::uint8_t> SimBench::FlashAt(std::uint32_t offset, std::uint32_t length)
{
    const auto flash = Flash();
    // Copies the whole flash and then slices it, so offset + length must lie within the flash
    // size.
    return {flash.begin() + offset, flash.begin() + offset + length};
}

namespace {
extern "C" {
// These are extern "C" so their types match the C function pointers held in DriverApi.
std::int32_t NullOpen(void*)
{
    return -1;
}
std::int32_t NullCount(std::uint32_t*)
{
    return -1;
}
std::int32_t NullHandle(std::int32_t, std::int32_t*)
{
    return -1;
}
std::int32_t NullRequest(std::int32_t, void*, std::uint32_t)
{
    return -1;
}
std::int32_t NullRegister(std::int32_t, void*, std::uint32_t)
{
    return -1;
}
std::int32_t NullClose()
{
    return -1;
}
}
// The initialiser is positional, so this order must match the order of DriverApi's fields.
constexpr DriverApi kNullApi{NullOpen, NullCount, NullHandle, NullRequest, NullRegister, NullClose};
} // namespace

const DriverApi& NullDriverApi()
{
    return kNullApi;
}
