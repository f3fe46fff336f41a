// The host's own cost of device access: single requests and whole 16 KB ranges against the
// in-process simulated adapter with no latency, no trace and an instant erase. The host's
// fixed waits run on a virtual clock, so only the work of host and simulator is measured.
// "calls/s" counts every driver-library call (raw requests and register writes).
#include "device/adapter.h"
#include "device/clock.h"
#include "device/driver_api.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/flash_range.h"
#include "device/raw_request.h"
#include "driver/sim_driver.h"
#include "tests/support/in_process_driver.h"
#include "tests/support/sim_clock_adapter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// clock is declared before simClock, which is constructed from it, so the members must stay in
// this order.
struct Setup {
    std::string dir;
    VirtualClock clock;
    SimClockAdapter simClock{clock};
    std::unique_ptr<sim::SimDriver> driver;
};

// Set by main before any benchmark runs; Calls reads the adapter's call count through it.
Setup* g_setup = nullptr;

[[nodiscard]] bool Start(Setup& s)
{
    const char* base = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and not empty, else /tmp. mkdtemp replaces the XXXXXX in place,
    // so pattern becomes the new directory's name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velflash-bench-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return false;
    s.dir = pattern;
    sim::SimConfig config;
    config.flashPath = s.dir + "/adapter0.flash";
    config.eraseMicros = 0;
    config.latencyMicros = 0;
    config.trace = false;
    s.driver = std::make_unique<sim::SimDriver>(config, s.simClock);
    // Installed before OpenAdapter is called; Stop undoes both in reverse order.
    SetCurrentClock(&s.clock);
    SetDriverApi(&InProcessDriverApi(s.driver.get()));
    OpenError error;
    // OpenAdapter returns -1 on failure. The error details are not kept here; main prints the
    // driver's LastError instead.
    return OpenAdapter(&error) != -1;
}

// Also called after a failed Start. remove_all takes an error code, so a failure to delete the
// directory is left in ec rather than thrown.
void Stop(Setup& s)
{
    CloseAdapter();
    SetDriverApi(nullptr);
    InProcessDriverApi(nullptr);
    SetCurrentClock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
}

std::uint64_t Calls()
{
    return g_setup->driver->Adapter()->CallCount();
}

template <typename Body>
void Measure(benchmark::State& state, std::int64_t bytesPerOp, Body body)
{
    // Calls are counted across the whole timed loop only, so setup done before Measure is not
    // included.
    const std::uint64_t before = Calls();
    for (auto _ : state) {
        // A failed operation marks the benchmark as errored and stops the loop; the counters below
        // are still set.
        if (!body()) {
            state.SkipWithError("the device operation failed");
            break;
        }
    }
    const auto calls = static_cast<double>(Calls() - before);
    // kIsRate divides by the elapsed time and kAvgIterations by the iteration count: 3000 calls
    // over 1000 iterations give a calls/op of 3.
    state.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    state.counters["calls/op"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
    // A bytesPerOp of 0, as for the register write, reports no byte rate.
    if (bytesPerOp)
        state.SetBytesProcessed(state.iterations() * bytesPerOp);
}

const RunningFlag kRunning{1};

void BM_ReadRequest32(benchmark::State& state)
{
    std::vector<std::uint8_t> buffer(32);
    Measure(state, 32, [&] { return FlashRead(kSlotLow, buffer.data(), 32); });
}

void BM_WriteRequest8(benchmark::State& state)
{
    const std::vector<std::uint8_t> data(8, 0xFF);
    Measure(state, 8, [&] { return FlashWrite(kSlotMiddle, data.data(), 8); });
}

void BM_ReadByte(benchmark::State& state)
{
    Measure(state, 1, [] {
        // DoNotOptimize keeps the byte that was read from being dropped; the body always reports
        // success.
        benchmark::DoNotOptimize(FlashReadByte(kSlotLow));
        return true;
    });
}

void BM_RegisterWrite(benchmark::State& state)
{
    Measure(state, 0, [] {
        WriteHwRegister(kRegAdapter204, 0);
        return true;
    });
}

void BM_WriteRange16K(benchmark::State& state)
{
    // Programming 0xFF over any content changes nothing, so every iteration does the same work.
    const std::vector<std::uint8_t> data(16384, 0xFF);
    Measure(state, 16384, [&] { return FlashWriteRange(kSlotMiddle, data.data(), 16384, 100, &kRunning); });
}

void BM_ReadRange16K(benchmark::State& state)
{
    std::vector<std::uint8_t> buffer(16384);
    Measure(state, 16384, [&] { return FlashReadRange(kSlotLow, buffer.data(), 16384, 100, &kRunning); });
}

void BM_EraseRange16K(benchmark::State& state)
{
    Measure(state, 16384, [] { return FlashEraseRange(kSlotHigh, 16384, &kRunning); });
}

BENCHMARK(BM_ReadRequest32);
BENCHMARK(BM_WriteRequest8);
BENCHMARK(BM_ReadByte);
BENCHMARK(BM_RegisterWrite);
// The range benchmarks report in microseconds, while the single requests keep the default unit.
BENCHMARK(BM_WriteRange16K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRange16K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EraseRange16K)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Setup setup;
    g_setup = &setup;
    if (!Start(setup)) {
        // driver is null when mkdtemp failed, since Start returns before making it, and an empty
        // reason is printed then.
        std::fprintf(stderr, "the simulated adapter did not open: %s\n",
                     setup.driver ? setup.driver->LastError().c_str() : "");
        // Undoes whatever Start managed to install before the program ends.
        Stop(setup);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // After Shutdown, Stop closes the adapter and deletes the temporary directory with its flash
    // file.
    Stop(setup);
    return 0;
}
