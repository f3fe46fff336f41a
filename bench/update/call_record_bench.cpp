// What the call record costs: a whole update of a 16 KB image at 125 us per call, with and
// without --log, in alternating runs so that a shared machine's drift falls on both alike, and
// the size of the record one such update writes. The same for what every update keeps: the call
// record in the state folder and the history line.
#include "bench/update/update_rig.h"
#include "device/call_log.h"
#include "digest/sha256.h"
#include "history/update_history.h"
#include "image/image_file.h"

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint32_t kLatencyMicros = 125;

std::vector<double> g_plain, g_logged;
std::vector<double> g_unrecorded, g_recorded;
std::uintmax_t g_recordBytes = 0;

double TimedRun(Rig& rig)
{
    rig.Reset();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = rig.Run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok)
        throw std::runtime_error("the update failed");
    return seconds;
}

// One iteration: an update without the log, then one with it (the log started before the
// adapter is opened, as the programs do, and stopped after it is closed).
void WholeUpdate16KWithAndWithoutRecord(benchmark::State& state)
{
    Rig rig(kLatencyMicros, false);
    const std::string record = rig.Dir() + "/record.log";
    for (auto _ : state) {
        CloseAdapter();
        const double plain = TimedRun(rig);
        CloseAdapter();
        LogOutputError error;
        if (!StartCallLog(record, {}, &error)) {
            state.SkipWithError(error.reason.c_str());
            break;
        }
        const double logged = TimedRun(rig);
        CloseAdapter();
        StopCallLog();
        g_recordBytes = std::filesystem::file_size(record);
        g_plain.push_back(plain);
        g_logged.push_back(logged);
        state.SetIterationTime(logged);
    }
    state.counters["record_kB"] = static_cast<double>(g_recordBytes) / 1000.0;
}

BENCHMARK(WholeUpdate16KWithAndWithoutRecord)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// An update as the programs run it, from before the kept record begins to after the history line
// is synced; the plain one from its start to the adapter closed.
double TimedKeptRun(Rig& rig, bool keep)
{
    rig.Reset();
    UpdateHistory history;
    const auto start = std::chrono::steady_clock::now();
    if (keep) {
        ImageFileRead read;
        ImageLoadError unloaded;
        // The rig's own image always loads; only the digest of what was read is wanted.
        [[maybe_unused]] const bool loaded = ReadImageFileOnce(rig.ImageFile(), &read, &unloaded);
        history.Begin(rig.ImageFile(), DigestImageFileRead(read).file.value_or(""));
    }
    const UpdateOutcome outcome{.outcome = rig.Run() ? OutcomeClass::Updated : OutcomeClass::Failed};
    CloseAdapter();
    if (keep)
        history.End(outcome);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (outcome.outcome != OutcomeClass::Updated)
        throw std::runtime_error("the update failed");
    return seconds;
}

void WholeUpdate16KWithAndWithoutHistory(benchmark::State& state)
{
    Rig rig(kLatencyMicros, false);
    setenv("XDG_STATE_HOME", (rig.Dir() + "/state").c_str(), 1);
    for (auto _ : state) {
        g_unrecorded.push_back(TimedKeptRun(rig, false));
        g_recorded.push_back(TimedKeptRun(rig, true));
        state.SetIterationTime(g_recorded.back());
    }
}

BENCHMARK(WholeUpdate16KWithAndWithoutHistory)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The medians without and with what is measured, and the median of the pairs' ratios.
void PrintCost(const char* what, const std::vector<double>& without, const std::vector<double>& with)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < without.size(); ++i)
        ratios.push_back(with[i] / without[i]);
    const double median = Median(ratios);
    std::printf("  without %s: median %.1f ms; with it: median %.1f ms\n", what, Median(without) * 1e3,
                Median(with) * 1e3);
    std::printf("  cost of %s: median %+.2f %% (goal within 2 %%: %s)\n", what, (median - 1) * 100,
                median <= 1.02 ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_plain.empty())
        return 1;
    std::printf("\nA whole 16 KB update at %u us per call, %zu pairs of runs:\n", kLatencyMicros, g_plain.size());
    PrintCost("the record", g_plain, g_logged);
    std::printf("  record of one update: %ju bytes (goal under 1 MB: %s)\n", g_recordBytes,
                g_recordBytes < 1000000 ? "met" : "missed");
    if (!g_unrecorded.empty())
        PrintCost("the history and the kept record", g_unrecorded, g_recorded);
    return 0;
}
