// What the journal entry and the report's summary cost beside the update they tell of: a whole
// 16 KB update at 125 us per call, the journal entry it sends (to a datagram socket of the
// bench's own at the journal's path, in a mount namespace of its own, when run as root; else to
// the machine as it is), and the summary of that update's call record.
#include "bench/update/update_rig.h"
#include "device/call_log.h"
#include "report/call_record_summary.h"
#include "session/journal_entry.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint32_t kLatencyMicros = 125;
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

double g_updateSeconds = 0;
std::string g_record;
std::string g_journalWhere = "the machine's journal socket, as it is";

// A journal socket of the bench's own, drained as entries are sent so that none waits.
int OwnJournalSocket()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return -1;
    std::filesystem::create_directories("/run/systemd/journal");
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    g_journalWhere = "a datagram socket of the bench's own at " + std::string(kJournalSocket);
    return fd;
}

// One whole update with its call record written, once; the median of a few plain runs.
void UpdateAndRecord()
{
    Rig rig(kLatencyMicros, false);
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        rig.Reset();
        const auto start = std::chrono::steady_clock::now();
        if (!rig.Run())
            throw std::runtime_error("the update failed");
        runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        CloseAdapter();
    }
    std::sort(runs.begin(), runs.end());
    g_updateSeconds = runs[runs.size() / 2];
    const std::string path = rig.Dir() + "/record.log";
    LogOutputError error;
    if (!StartCallLog(path, {}, &error))
        throw std::runtime_error(error.reason);
    rig.Reset();
    if (!rig.Run())
        throw std::runtime_error("the logged update failed");
    CloseAdapter();
    StopCallLog();
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    g_record = text.str();
}

void JournalEntryOfOneUpdate(benchmark::State& state)
{
    static const int socket = OwnJournalSocket();
    JournalEntry entry{.program = "velflash-cli",
                       .adapter = 0,
                       .outcome = OutcomeClass::Updated,
                       .versionBefore = "1.1",
                       .versionAfter = "1.2",
                       .imageSha256 = std::string(64, 'a'),
                       .callRecord = "/var/lib/velflash/call-records/20261213T221907Z-adapter0-25153-1-updated.log",
                       .error = {},
                       .errorCode = {},
                       .signerKeyId = {},
                       .signerComment = {},
                       .uid = 0,
                       .userName = {}};
    char sink[65536];
    for (auto _ : state) {
        std::string reason;
        bool unanswered = false;
        benchmark::DoNotOptimize(SendJournalEntry(entry, &unanswered, &reason));
        if (socket >= 0)
            while (recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
    }
}

void SummaryOfOneUpdatesRecord(benchmark::State& state)
{
    for (auto _ : state) {
        CallRecordSummary summary;
        std::string error;
        benchmark::DoNotOptimize(SummarizeCallRecord(g_record, &summary, &error));
        benchmark::DoNotOptimize(summary.calls);
    }
}

BENCHMARK(JournalEntryOfOneUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(SummaryOfOneUpdatesRecord)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e6; // microseconds
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    UpdateAndRecord();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    const double journal = collector.seconds["JournalEntryOfOneUpdate"];
    const double summary = collector.seconds["SummaryOfOneUpdatesRecord"];
    std::size_t calls = 0;
    for (std::size_t at = g_record.find('\n'); at != std::string::npos; at = g_record.find('\n', at + 1))
        calls += at + 1 < g_record.size() && g_record[at + 1] != '#';
    std::printf("\nA whole 16 KB update at %u us per call (%zu calls): median %.1f ms\n", kLatencyMicros, calls,
                g_updateSeconds * 1e3);
    std::printf("  journal entry (%s): %.1f us\n", g_journalWhere.c_str(), journal * 1e6);
    std::printf("  summary of its call record (%zu bytes): %.1f us\n", g_record.size(), summary * 1e6);
    const double share = (journal + summary) / g_updateSeconds * 100;
    std::printf("  both together: %.3f %% of the update (goal under 1 %%: %s)\n", share, share < 1 ? "met" : "missed");
    return 0;
}
