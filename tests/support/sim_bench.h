#pragma once
// An in-process simulated adapter for tests: its flash in a temporary folder, its time and the
// host's waits on one virtual clock, its driver table installed, adapter 0 opened.
#include "device/clock.h"
#include "driver/sim_driver.h"
#include "image/image_builder.h"
#include "tests/support/in_process_driver.h"
#include "tests/support/sim_clock_adapter.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <string>
#include <vector>

class SimBench {
public:
    enum class Start { Blank, Factory };

    // The flash starts erased (Blank) or factory-fresh. The default configuration traces every
    // call; a configuration passed in keeps its own trace setting.
    explicit SimBench(Start start = Start::Blank);
    explicit SimBench(sim::SimConfig config, Start start = Start::Blank);
    ~SimBench();
    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;

    sim::SimAdapter& Adapter() { return *m_driver->Adapter(); }
    sim::SimDriver& Driver() { return *m_driver; }
    VirtualClock& Clock() { return m_clock; }
    const std::string& FlashPath() const { return m_flashPath; }

    // Closes the adapter and opens it again from its flash file, as after pulling the plug.
    // The new adapter keeps the same configuration minus any armed fault.
    void Reopen();
    void Close();
    bool Open();

    // Writes bytes straight into the flash (setting up a layout, not through the host).
    void Put(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    // Puts a whole image (with its trailer) at offset; returns its bytes.
    std::vector<std::uint8_t> PutImage(std::uint32_t offset, const ImageSpec& spec);
    std::vector<std::uint8_t> Flash() { return Adapter().Flash(); }
    std::vector<std::uint8_t> FlashAt(std::uint32_t offset, std::uint32_t length);

private:
    void Boot(sim::SimConfig config, Start start);

    TempDir m_dir;
    std::string m_flashPath;
    VirtualClock m_clock;
    SimClockAdapter m_simClock{m_clock};
    std::unique_ptr<sim::SimDriver> m_driver;
};

// A driver table whose every call fails and leaves all outputs alone.
const DriverApi& NullDriverApi();
