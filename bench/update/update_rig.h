#pragma once
// The whole-update benchmarks' adapter: the simulated adapter in this process on the steady
// clock, its flash in a scratch file, with a 16 KB image to update to.
#include "device/adapter.h"
#include "device/clock.h"
#include "device/driver_api.h"
#include "device/flash_layout.h"
#include "driver/sim_clock.h"
#include "driver/sim_driver.h"
#include "image/image_builder.h"
#include "tests/support/in_process_driver.h"
#include "update/flash_update.h"
#include "update/update_view.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

class QuietView : public UpdateView {
public:
    void OnEvent(const UpdateEvent&) override {}
    [[nodiscard]] bool Answer(const UpdateEvent&) override { return false; }
};

inline std::vector<std::uint8_t> Blank()
{
    return std::vector<std::uint8_t>(kFlashSize, kErasedByte);
}

inline void Place(std::vector<std::uint8_t>& flash, std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), flash.begin() + offset);
}

// The steady clock as the simulated adapter sees it, watched: how late its latency sleeps wake
// up, and the gaps after which it restarts its running deadline (the host more than 1 ms behind
// it: after each of the host's own waits, and after any hiccup of the host).
class WatchedClock final : public sim::SimClock {
public:
    std::uint64_t NowMicros() override { return m_lastNow = SteadyClock().NowMicros(); }
    void SleepUntilMicros(std::uint64_t deadline) override
    {
        ++sleeps;
        if (m_lastNow > m_previousDeadline + 1000) {
            ++restarts;
            if (m_previousDeadline != 0)
                restartGapMicros += m_lastNow - m_previousDeadline;
        }
        m_previousDeadline = deadline;
        SteadyClock().SleepUntilMicros(deadline);
        const std::uint64_t after = SteadyClock().NowMicros();
        if (after > deadline)
            lateMicros += after - deadline;
    }
    void Clear()
    {
        sleeps = restarts = lateMicros = restartGapMicros = 0;
        m_previousDeadline = 0;
    }
    std::uint64_t sleeps = 0, restarts = 0, lateMicros = 0, restartGapMicros = 0;

private:
    std::uint64_t m_lastNow = 0;
    std::uint64_t m_previousDeadline = 0;
};

// The simulated adapter in this process on the steady clock, its flash in a scratch file.
class Rig {
public:
    explicit Rig(std::uint32_t latencyMicros, bool trace)
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/velflash-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        sim::SimConfig config;
        config.latencyMicros = latencyMicros;
        config.trace = trace;
        config.flashPath = m_dir + "/adapter0.flash";
        std::ofstream(config.flashPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(Blank().data()), kFlashSize);
        m_driver = std::make_unique<sim::SimDriver>(config, m_clock);
        SetCurrentClock(nullptr);
        SetDriverApi(&InProcessDriverApi(m_driver.get()));

        // Loader, a factory image at 0x8000 and a 16 KB image at 0x10000: the new 16 KB image
        // goes to 0x18000 and the one at 0x10000 is erased after the commit.
        m_flash = Blank();
        Place(m_flash, kLoaderOffset,
              BuildFlashImageBytes({.version = "2.0", .loader = true, .bodyLength = 6000, .seed = 7}));
        Place(m_flash, kSlotLow, BuildFlashImageBytes({.version = "1.0", .bodyLength = 12000, .seed = 11}));
        Place(m_flash, kSlotMiddle, BuildFlashImageBytes({.version = "1.1", .bodyLength = 16370, .seed = 12}));
        const auto file = BuildImageFile({.version = "1.2", .bodyLength = 16370, .seed = 13});
        m_imageFile = m_dir + "/new.bin";
        std::ofstream(m_imageFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    ~Rig()
    {
        CloseAdapter();
        SetDriverApi(nullptr);
        InProcessDriverApi(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // A fresh adapter with the flash as before the update, and the image loaded.
    void Reset()
    {
        CloseAdapter();
        if (OpenError error; OpenAdapter(&error) == -1)
            throw std::runtime_error("the simulated adapter did not open: " + error.detail);
        m_driver->Adapter()->WriteFlash(0, m_flash);
        if (!m_update.LoadImageFile(m_imageFile, m_view))
            throw std::runtime_error("the image did not load");
    }
    [[nodiscard]] bool Run() { return m_update.RunHere(m_view).newImageCurrent; }
    const std::string& Dir() const { return m_dir; }
    const std::string& ImageFile() const { return m_imageFile; }
    sim::SimAdapter& Adapter() { return *m_driver->Adapter(); }
    WatchedClock& AdapterClock() { return m_clock; }

private:
    WatchedClock m_clock;
    std::string m_dir;
    std::unique_ptr<sim::SimDriver> m_driver;
    std::vector<std::uint8_t> m_flash;
    std::string m_imageFile;
    QuietView m_view;
    CFlashUpdate m_update;
};
