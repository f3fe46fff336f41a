// The conformance kit's run: loading the library, its lifecycle, a second program, the reading
// checks, the optional write of the free slot and the timing of every call made.
#include "cli/driver_checks.h"

#include "cli/call_timing.h"
#include "cli/driver_check_steps.h"
#include "cli/second_program.h"
#include "device/adapter.h"
#include "device/driver_api.h"
#include "device/driver_library_path.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"

#include <chrono>
#include <cstdio>
#include <sstream>

namespace {

// A handle value no library hands out in these checks, to see whether a refusal left it alone.
constexpr std::int32_t kUntouchedHandle = 0x7E57;
// The value a caller sets before asking for a handle, which a refused VelAdapterGetHandle must
// leave in place; OpenAdapter's failure is compared with it too.
constexpr std::int32_t kNoHandle = -1;

std::string Result(std::int32_t result)
{
    return std::to_string(result);
}

// The documented order, with what each step must give; empty when all held.
std::string LifecycleFault(const DriverApi& api, std::uint32_t adapter, std::string& evidence)
{
    // The open block is zero-filled and of the size the driver API defines. The first step that
    // returns a nonzero result ends the check with that step's message, so later steps never run.
    std::vector<std::uint8_t> block(kDriverOpenBlockSize, 0);
    if (const std::int32_t result = api.VelOpen(block.data()); result != 0)
        return "VelOpen returned " + Result(result) + "; 0 was expected";
    std::uint32_t count = 0;
    if (const std::int32_t result = api.VelGetNumAvailAdapters(&count); result != 0)
        return "VelGetNumAvailAdapters returned " + Result(result) + "; 0 was expected";
    // Adapters are numbered from 0, so the count must exceed the index: with a count of 2, adapter
    // 1 is the last that exists.
    if (count <= adapter)
        return "VelGetNumAvailAdapters counted " + std::to_string(count) + " adapters: adapter "
               + std::to_string(adapter) + " is not among them";
    const auto index = static_cast<std::int32_t>(adapter);
    std::int32_t handle = kNoHandle;
    const std::int32_t got = api.VelAdapterGetHandle(index, &handle);
    // The busy result gets its own message, which names another program as the holder, instead of
    // the general mismatch message below.
    if (got == kDriverResultBusy)
        return "VelAdapterGetHandle(" + std::to_string(adapter) + ") returned 16: another program holds the adapter";
    if (got != 0 || handle == kNoHandle)
        return "VelAdapterGetHandle(" + std::to_string(adapter) + ") returned " + Result(got) + " with handle "
               + std::to_string(handle) + "; 0 and a handle other than -1 were expected";
    // Asking a second time from the same process must succeed and give back the same handle; a
    // refusal or a new handle fails here.
    std::int32_t again = kNoHandle;
    if (const std::int32_t result = api.VelAdapterGetHandle(index, &again); result != 0 || again != handle)
        return "asked again, VelAdapterGetHandle(" + std::to_string(adapter) + ") returned " + Result(result)
               + " with handle " + std::to_string(again) + "; 0 with the same handle " + std::to_string(handle)
               + " was expected";
    // Index count is one past the last adapter. The handle starts as kUntouchedHandle so that any
    // write by a refusing library shows up; passing needs a nonzero result and the handle
    // unchanged.
    std::int32_t past = kUntouchedHandle;
    const std::int32_t pastResult = api.VelAdapterGetHandle(static_cast<std::int32_t>(count), &past);
    if (pastResult == 0 || past != kUntouchedHandle)
        return "VelAdapterGetHandle(" + std::to_string(count) + "), past the count, returned " + Result(pastResult)
               + (past != kUntouchedHandle ? " and changed the handle" : "")
               + "; a refusal that leaves it alone was expected";
    // Two closes in a row: the second, on a library that is already closed, must also return 0.
    if (const std::int32_t result = api.VelClose(); result != 0)
        return "VelClose returned " + Result(result) + "; 0 was expected";
    if (const std::int32_t result = api.VelClose(); result != 0)
        return "VelClose of the closed library returned " + Result(result) + "; 0 was expected";
    // Evidence is written only when every step held, so a failed run leaves it empty and the
    // caller reports the fault instead.
    evidence = "VelOpen 0; VelGetNumAvailAdapters 0 with " + std::to_string(count)
               + (count == 1 ? " adapter" : " adapters") + "; VelAdapterGetHandle(" + std::to_string(adapter)
               + ") 0 with handle " + std::to_string(handle)
               + ", the same handle when asked again; VelAdapterGetHandle(" + std::to_string(count)
               + "), past the count, refused with " + Result(pastResult)
               + " and the handle left alone; VelClose 0, and 0 again on the closed library";
    return {};
}

CheckResult CheckLifecycle(std::uint32_t adapter)
{
    const DriverApi& api = *GetDriverApi();
    std::string evidence;
    const std::string fault = LifecycleFault(api, adapter, evidence);
    if (fault.empty())
        return Passed(kCheckLifecycle, evidence);
    // The steps may have stopped before VelClose, so the library is closed here and the result is
    // ignored; the run then does not leave it open for OpenAdapter.
    api.VelClose();
    return Failed(kCheckLifecycle, fault);
}

CheckResult CheckSecondProgram(const DriverCheckSettings& settings)
{
    // The child is this program's own file, started with the loaded library's path and the same
    // adapter. RunDriverChecks calls this only between OpenAdapter and CloseAdapter, so the child
    // asks while this process holds the adapter.
    const SecondProgramRun run = RunSecondProgram(settings.program, LoadedDriverLibraryPath(), settings.adapter);
    if (!run.ran)
        return Failed(kCheckSecondProgram, run.why);
    std::istringstream words(run.output);
    std::string step;
    std::int32_t result = 0;
    std::int32_t handle = kNoHandle;
    // The child prints "handle RESULT HANDLE" (see ProbeSecondProgram). If the first word is
    // missing or different, for example "open" or "count", the child stopped before asking, and
    // its whole output becomes the evidence.
    words >> step >> result >> handle;
    if (step != "handle")
        return Failed(kCheckSecondProgram, "a second program could not ask for the adapter: "
                                               + (run.output.empty() ? std::string("it printed nothing") : run.output));
    const std::string asked = "while this program held adapter " + std::to_string(settings.adapter)
                              + ", a second program's VelAdapterGetHandle returned " + Result(result);
    // A pass needs both the busy result and the handle still at -1. A result of 0 means both
    // processes hold the adapter. Any other result, or a changed handle, fails with the general
    // message.
    if (result == kDriverResultBusy && handle == kNoHandle)
        return Passed(kCheckSecondProgram, asked + " (busy) and left its handle alone");
    if (result == 0)
        return Failed(kCheckSecondProgram, asked + " with handle " + std::to_string(handle)
                                               + ": both programs hold the adapter; the busy result 16 was expected");
    return Failed(kCheckSecondProgram, asked + (handle != kNoHandle ? " and changed its handle" : "")
                                           + "; the busy result 16, with the handle left alone, was expected");
}

// The median of one call kind's timed latencies, in milliseconds.
double Ms(CallKind kind)
{
    return CallLatency(kind).medianMs;
}

// An update of an image that fills a slot, from the median latencies: identification, the
// erase of the new slot, the program and read-back of the image, and the erase of the previous.
double UpdateSecondsEstimate(bool& programMeasured)
{
    // The slot size is the gap between two neighbouring slot offsets. When no program call was
    // timed, programming is costed as a small read, and programMeasured tells the caller to say
    // so.
    constexpr std::uint32_t kSlotBytes = kSlotHigh - kSlotMiddle;
    constexpr double kMsPerSecond = 1000.0;
    programMeasured = CallLatency(CallKind::Program).calls > 0;
    const double program = programMeasured ? Ms(CallKind::Program) : Ms(CallKind::SmallRead);
    const double reg = Ms(CallKind::Register);
    // Identification and each sector erase are sequences of flash calls: the register writes among
    // them use the register median, the reads use the small-read median, and fixed waits are
    // added. The erase is doubled because two slots are erased, the new one and the previous one.
    const double identify = (kFlashReadIdCalls - 2) * reg + 2 * Ms(CallKind::SmallRead) + 2.0 * kIdModeWaitMs;
    const double sector = (kFlashEraseSectorCalls - 1) * reg + Ms(CallKind::SmallRead) + kEraseWaitMs;
    const double erase = 2.0 * (kSlotBytes / kSectorSize) * sector;
    const double write = double(kSlotBytes / kWriteFlashChunk) * program;
    const double verify = double(kSlotBytes / kReadChunk) * Ms(CallKind::LargeRead);
    // Milliseconds to seconds: a total of 45000 ms gives 45.0 s.
    return (identify + erase + write + verify) / kMsPerSecond;
}

CheckResult CheckTiming()
{
    // An update that takes longer than this is taken for a fault of the library.
    constexpr double kSlowestUpdateSeconds = 60.0;
    // The estimate rests on the LargeRead, SmallRead and Register medians, so it needs at least
    // one timed call of each; Program may be missing, because it has a fallback.
    if (CallLatency(CallKind::LargeRead).calls == 0 || CallLatency(CallKind::SmallRead).calls == 0
        || CallLatency(CallKind::Register).calls == 0)
        return Skipped(kCheckTiming, "needs timed reads and register writes");
    CheckResult result;
    std::string lines;
    nlohmann::ordered_json latencies = nlohmann::ordered_json::array();
    // Each kind with at least one timed call adds one sentence and one JSON object, in CallKind
    // order; kinds that were never called are left out of both.
    for (int i = 0; i < static_cast<int>(CallKind::kCount); ++i) {
        const auto kind = static_cast<CallKind>(i);
        const LatencyFigures figures = CallLatency(kind);
        if (figures.calls == 0)
            continue;
        // snprintf stops at the buffer's 160 bytes, so an overlong line is cut, not overflowed.
        char line[160];
        std::snprintf(line, sizeof line, "%s: median %.3f ms, 99th percentile %.3f ms over %zu calls; ",
                      CallKindName(kind), figures.medianMs, figures.p99Ms, figures.calls);
        lines += line;
        latencies.push_back({{"call", CallKindName(kind)},
                             {"calls", figures.calls},
                             {"medianMs", figures.medianMs},
                             {"p99Ms", figures.p99Ms}});
    }
    bool programMeasured = false;
    const double seconds = UpdateSecondsEstimate(programMeasured);
    char estimate[200];
    std::snprintf(estimate, sizeof estimate, "an update of a full slot would take about %.1f s%s", seconds,
                  programMeasured ? "" : " (programming taken as long as a small read)");
    // Pass or fail depends only on the estimate against 60 s; the per-kind latencies appear in the
    // evidence either way.
    result = seconds > kSlowestUpdateSeconds ? Failed(
                 kCheckTiming, lines + estimate + ", more than " + std::to_string(int(kSlowestUpdateSeconds)) + " s")
                                             : Passed(kCheckTiming, lines + estimate);
    // Assigned after Passed or Failed, so these figures replace anything those set in details.
    result.details = {{"latencies", latencies}, {"updateSeconds", seconds}};
    return result;
}

// Runs one check and times it.
template <typename Check>
void Run(DriverCheckReport& report, Check check)
{
    // A steady clock, so that a change of the wall clock during a check does not distort its
    // seconds.
    const auto begin = std::chrono::steady_clock::now();
    CheckResult result = check();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    report.checks.push_back(std::move(result));
}

void SkipAll(DriverCheckReport& report, std::initializer_list<const char*> names, const std::string& why)
{
    for (const char* name : names)
        report.checks.push_back(Skipped(name, why));
}

void RunAdapterChecks(DriverCheckReport& report, CheckContext& context)
{
    // The order matches the header's list of check names. CheckFreeSlot reads context.flash and
    // context.chipSupported, and it skips itself when the flash is empty or the chip is
    // unsupported.
    Run(report, [&] { return CheckSecondProgram(context.settings); });
    Run(report, [&] { return CheckIdentification(context); });
    Run(report, [&] { return CheckStatus(context); });
    Run(report, [&] { return CheckWholeFlash(context); });
    Run(report, [&] { return CheckEdges(context); });
    Run(report, [&] { return CheckRecordSizes(context); });
    Run(report, [&] { return CheckWorkerThread(context); });
    // The free slot is written only when asked; otherwise it still gets a skipped row, so each
    // check name appears in the report.
    if (context.settings.writeFreeSlot)
        Run(report, [&] { return CheckFreeSlot(context); });
    else
        report.checks.push_back(Skipped(kCheckFreeSlot, "not asked for: --write-free-slot writes the free slot"));
}

} // namespace

const char* VerdictName(Verdict verdict)
{
    // Skip breaks to the shared return, so a value outside the enum also reads as "skip".
    switch (verdict) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Fail:
        return "fail";
    case Verdict::Skip:
        break;
    }
    return "skip";
}

DriverCheckReport RunDriverChecks(const DriverCheckSettings& settings)
{
    DriverCheckReport report;
    std::string error;
    // Without the library no later check can run: exports fails and the other ten are listed as
    // skipped, in run order, so the report still holds every name.
    if (!LoadDriverLibrary(&error)) {
        report.noAdapter = true;
        report.checks.push_back(Failed(kCheckExports, "the library cannot be loaded: " + error));
        SkipAll(report,
                {kCheckLifecycle, kCheckSecondProgram, kCheckIdentification, kCheckStatus, kCheckWholeFlash,
                 kCheckEdges, kCheckRecordSizes, kCheckWorkerThread, kCheckFreeSlot, kCheckTiming},
                "needs the library");
        return report;
    }
    report.checks.push_back(Passed(kCheckExports, "the six exports are in " + LoadedDriverLibraryPath()
                                                      + (DriverIsSimulated() ? ", with the simulator's extra" : "")));
    // Timing starts after the load and stops after the timing check, so the figures cover the
    // lifecycle and adapter checks.
    StartCallTiming();
    Run(report, [&] { return CheckLifecycle(settings.adapter); });
    CheckContext context;
    context.settings = settings;
    // The lifecycle check closes the library itself, so OpenAdapter starts again from a closed
    // library. If OpenAdapter fails, the adapter checks skip, but timing still runs and skips
    // itself when reads were never timed.
    if (OpenAdapter() == kNoHandle) {
        report.noAdapter = true;
        SkipAll(report,
                {kCheckSecondProgram, kCheckIdentification, kCheckStatus, kCheckWholeFlash, kCheckEdges,
                 kCheckRecordSizes, kCheckWorkerThread, kCheckFreeSlot},
                "needs an open adapter, and adapter " + std::to_string(settings.adapter) + " could not be opened");
    } else {
        RunAdapterChecks(report, context);
        CloseAdapter();
    }
    Run(report, [] { return CheckTiming(); });
    StopCallTiming();
    return report;
}

int ProbeSecondProgram(std::uint32_t adapter)
{
    // 3 tells the parent that the library could not be loaded or opened. Any result of the request
    // itself, busy included, exits 0 and is reported only in the printed line.
    constexpr int kNoLibrary = 3;
    std::string error;
    if (!LoadDriverLibrary(&error))
        return kNoLibrary;
    const DriverApi& api = *GetDriverApi();
    std::vector<std::uint8_t> block(kDriverOpenBlockSize, 0);
    if (const std::int32_t result = api.VelOpen(block.data()); result != 0) {
        std::printf("open %d\n", result);
        return kNoLibrary;
    }
    std::uint32_t count = 0;
    // These failures print a first word other than "handle", which the parent's check reports as
    // failing to ask, with this output as the reason.
    if (const std::int32_t result = api.VelGetNumAvailAdapters(&count); result != 0 || count <= adapter) {
        std::printf("count %d %u\n", result, count);
        return kNoLibrary;
    }
    std::int32_t handle = kNoHandle;
    const std::int32_t result = api.VelAdapterGetHandle(static_cast<std::int32_t>(adapter), &handle);
    std::printf("handle %d %d\n", result, handle);
    // Flushed at once, so the line is on standard output before the library is closed and the
    // child returns.
    std::fflush(stdout);
    // As the programs do: the library is closed only when an adapter was opened.
    if (handle != kNoHandle)
        api.VelClose();
    return 0;
}
