// CBlowfish against OpenSSL's Blowfish ECB in one run, with the speed ratios summed up at the end.
#include "image/blowfish.h"
#include "image/image_layout.h"

// OpenSSL 3 marks its low-level Blowfish calls deprecated; they are what is compared here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Both ciphers get the same key pointer and the same kEfiKeyLength bytes.
const auto* kKey = reinterpret_cast<const std::uint8_t*>(kEfiKey);

// Builds input of the requested size that is the same on every run: a linear congruential step
// from a fixed seed, each byte taken from the top 8 bits of the 32-bit state.
std::vector<std::uint8_t> Data(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    std::uint32_t x = 12345;
    for (auto& b : data)
        b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    return data;
}

void DecryptVelFlash(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> source = Data(size);
    std::vector<std::uint8_t> destination(size);
    CBlowfish cipher;
    cipher.SetKey(kKey, kEfiKeyLength);
    for (auto _ : state) {
        // One call decrypts the whole buffer, where the OpenSSL loop below goes block by block.
        // Only this loop is timed, not Data or SetKey.
        cipher.Decrypt(source.data(), destination.data(), static_cast<std::uint32_t>(size));
        // Keeps the compiler from dropping the decryption as unused output.
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    // Bytes per iteration times iterations, so the reported rate can be set against the OpenSSL
    // one.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void DecryptOpenSsl(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> source = Data(size);
    std::vector<std::uint8_t> destination(size);
    BF_KEY key;
    BF_set_key(&key, kEfiKeyLength, kKey);
    for (auto _ : state) {
        // Works in eight-byte blocks. Both benchmark sizes are multiples of 8, so the loop covers
        // the buffer exactly.
        for (std::size_t at = 0; at < size; at += 8)
            BF_ecb_encrypt(&source[at], &destination[at], &key, BF_DECRYPT);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void SetKeyVelFlash(benchmark::State& state)
{
    CBlowfish cipher;
    for (auto _ : state) {
        cipher.SetKey(kKey, kEfiKeyLength);
        benchmark::ClobberMemory();
    }
}

void SetKeyOpenSsl(benchmark::State& state)
{
    BF_KEY key;
    for (auto _ : state) {
        BF_set_key(&key, kEfiKeyLength, kKey);
        benchmark::DoNotOptimize(&key);
        benchmark::ClobberMemory();
    }
}

// The runs are named "DecryptVelFlash/16384" and "DecryptVelFlash/1048576", the exact strings that
// PrintSummary looks up.
BENCHMARK(DecryptVelFlash)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(DecryptOpenSsl)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(SetKeyVelFlash);
BENCHMARK(SetKeyOpenSsl);

// Prints as usual and keeps the best time per iteration of each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Only plain runs count: repetition aggregates such as mean and median are left out,
            // and so are runs that failed.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            // Adjusted CPU time is in the run's time unit, and dividing by that unit's multiplier
            // gives seconds: 2500 ns divided by 1e9 gives 2.5e-6 s.
            const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // With repetitions the same name comes more than once. The first time is stored, and a
            // later one replaces it only when lower.
            auto [entry, added] = m_best.try_emplace(run.benchmark_name(), seconds);
            if (!added && seconds < entry->second)
                entry->second = seconds;
        }
    }

    void PrintSummary() const
    {
        std::printf("\nCBlowfish against OpenSSL (OpenSSL time / CBlowfish time; above 1 means CBlowfish is faster)\n");
        Compare("Decrypt 16 KiB", "DecryptVelFlash/16384", "DecryptOpenSsl/16384", 16 << 10);
        Compare("Decrypt 1 MiB", "DecryptVelFlash/1048576", "DecryptOpenSsl/1048576", 1 << 20);
        Compare("SetKey", "SetKeyVelFlash", "SetKeyOpenSsl", 0);
    }

private:
    // bytes of zero selects the time-per-call line. ratio is theirs over ours: OpenSSL at 2 ms and
    // CBlowfish at 1 ms give 2.00, and 1 MiB in 1 ms prints 1048.6 MB/s.
    void Compare(const char* what, const std::string& ours, const std::string& theirs, double bytes) const
    {
        const auto a = m_best.find(ours);
        const auto b = m_best.find(theirs);
        // A benchmark left out by a filter, or one that failed, is missing from m_best, and its
        // line is then skipped.
        if (a == m_best.end() || b == m_best.end())
            return;
        if (bytes > 0)
            std::printf("  %-15s CBlowfish %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %.2f\n", what,
                        bytes / a->second / 1e6, bytes / b->second / 1e6, b->second / a->second);
        else
            std::printf("  %-15s CBlowfish %8.2f us     OpenSSL %8.2f us     ratio %.2f\n", what, a->second * 1e6,
                        b->second * 1e6, b->second / a->second);
    }

    std::map<std::string, double> m_best;
};

} // namespace

int main(int argc, char** argv)
{
    // Initialize removes the benchmark library's own flags from argv. Anything left over is
    // unrecognised and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after all runs, once m_best holds every result.
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
