// A whole update of a 16 KB image against the simulated adapter on the real clock, with the
// adapter's per-call latency at 0, 125 and 1000 us, measured against the floor the protocol
// itself sets: every call costs one latency, plus the host's fixed waits (1 ms twice for the
// identification, 20 ms after each sector erase, 1 ms for each re-check of a slow erase).
#include "bench/update/update_rig.h"

#include <benchmark/benchmark.h>

#include <map>

namespace {

// The host's fixed waits of one update, in microseconds, read from a traced run's calls.
std::uint64_t FixedWaitMicros(const std::vector<sim::TraceEntry>& trace)
{
    std::uint64_t micros = 0;
    std::uint32_t erasedSector = 0xFFFFFFFF;
    bool checked = false;
    for (const auto& e : trace) {
        if (e.kind == sim::CallKind::HwRegister) {
            if (e.reg != kRegBusCycle)
                continue;
            if (e.value == 0xA0000000u + kUnlockAddress1 * 0x100u + kCmdIdentify
                || e.value == 0xA0000000u + kUnlockAddress1 * 0x100u + kCmdReset)
                micros += 1000;
            if ((e.value & 0xE00000FFu) == 0xA0000000u + kCmdEraseSector) {
                micros += 20000;
                erasedSector = (e.value >> 8) & (kFlashSize - 1);
                checked = false;
            }
            continue;
        }
        const std::uint32_t offset = ((e.address >> 16) & 0x7F) * kPageSize + (e.address & 0x7FFF);
        if (e.code == kRequestRead && e.length == 1 && offset == erasedSector) {
            if (checked)
                micros += 1000; // a re-check of a slow erase
            checked = true;
        } else {
            erasedSector = 0xFFFFFFFF;
        }
    }
    return micros;
}

struct Floor {
    std::uint64_t calls = 0;
    std::uint64_t waitMicros = 0;
};

Floor MeasureFloor()
{
    Rig rig(0, true);
    rig.Reset();
    if (!rig.Run())
        throw std::runtime_error("the reference update failed");
    return {rig.Adapter().CallCount(), FixedWaitMicros(rig.Adapter().Trace())};
}

// Every run's ratio, by latency: a shared machine's hiccups make single runs noisy.
std::map<std::int64_t, std::vector<double>> g_ratios;

void WholeUpdate16K(benchmark::State& state)
{
    const auto latency = static_cast<std::uint32_t>(state.range(0));
    const Floor floor = MeasureFloor();
    const double floorSeconds =
        (static_cast<double>(floor.calls) * latency + static_cast<double>(floor.waitMicros)) / 1e6;
    Rig rig(latency, false);
    double total = 0;
    std::uint64_t restarts = 0, late = 0, sleeps = 0, gaps = 0;
    for (auto _ : state) {
        rig.Reset();
        rig.AdapterClock().Clear();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = rig.Run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok || rig.Adapter().CallCount() != floor.calls) {
            state.SkipWithError("the update did not run as the reference did");
            break;
        }
        state.SetIterationTime(seconds);
        total += seconds;
        g_ratios[latency].push_back(seconds / floorSeconds);
        restarts += rig.AdapterClock().restarts;
        late += rig.AdapterClock().lateMicros;
        sleeps += rig.AdapterClock().sleeps;
        gaps += rig.AdapterClock().restartGapMicros;
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["calls"] = static_cast<double>(floor.calls);
    state.counters["floor_ms"] = floorSeconds * 1e3;
    state.counters["ratio"] = mean / floorSeconds;
    const double runs = static_cast<double>(state.iterations());
    state.counters["restarts"] = static_cast<double>(restarts) / runs;
    state.counters["late_us_per_sleep"] = sleeps ? static_cast<double>(late) / static_cast<double>(sleeps) : 0.0;
    // Time the running deadline forgave at its restarts, beyond the host's own waits: what the
    // floor does not cover apart from the last call's late wake-up.
    if (latency != 0)
        state.counters["lost_ms"] = (static_cast<double>(gaps) / runs - static_cast<double>(floor.waitMicros)) / 1e3;
}

BENCHMARK(WholeUpdate16K)->Arg(0)->Iterations(10)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WholeUpdate16K)->Arg(125)->Iterations(5)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WholeUpdate16K)->Arg(1000)->Iterations(2)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nWall time of a whole 16 KB update over the floor (calls x latency + fixed waits), per run:\n");
    for (auto& [latency, ratios] : g_ratios) {
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios[ratios.size() / 2];
        std::printf("  latency %4lld us: median %.4f, best %.4f, worst %.4f over %zu runs%s\n",
                    static_cast<long long>(latency), median, ratios.front(), ratios.back(), ratios.size(),
                    latency == 125 ? (median <= 1.02 ? "  (goal within 2 %: met)" : "  (goal within 2 %: missed)")
                                   : "");
    }
    return 0;
}
