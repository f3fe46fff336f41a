// The conformance kit's run: loading the library, its lifecycle, a second program, the reading
// checks, the optional write of the free slot and the timing of every call made.
#include "kit/driver_checks.h"

#include "device/adapter.h"
#include "device/call_log.h"
#include "device/driver_api.h"
#include "device/flash_commands.h"
#include "device/flash_layout.h"
#include "device/raw_request.h"
#include "kit/call_timing.h"
#include "kit/driver_check_steps.h"
#include "kit/remote_driver.h"
#include "kit/second_program.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// A handle value no library hands out in these checks, to see whether a refusal left it alone.
constexpr std::int32_t kUntouchedHandle = 0x7E57;
// Handles are set to this before each request, so a call that answers 0 without writing a handle
// shows up as -1.
constexpr std::int32_t kNoHandle = -1;

std::string Result(std::int32_t result)
{
    return std::to_string(result);
}

// A count as the library gave it: a value with the top bit set is shown as the negative number a
// library that returned -1 or so meant.
std::string CountText(std::uint32_t count)
{
    // For example 0xFFFFFFFF is shown as -1.
    return std::to_string(static_cast<std::int32_t>(count));
}

// The documented order, with what each step must give; empty when all held.
std::string LifecycleFault(const DriverApi& api, std::uint32_t adapter, std::string& evidence)
{
    // Steps run in order and the first that fails returns its fault, so no later step is tried;
    // evidence is written only when every step held. The open block is handed over zero-filled.
    std::vector<std::uint8_t> block(kDriverOpenBlockSize, 0);
    if (const std::int32_t result = api.VelOpen(block.data()); result != 0)
        return "VelOpen returned " + Result(result) + "; 0 was expected";
    std::uint32_t count = 0;
    if (const std::int32_t result = api.VelGetNumAvailAdapters(&count); result != 0)
        return "VelGetNumAvailAdapters returned " + Result(result) + "; 0 was expected";
    // Checked before the comparison with the adapter: a count of -1 read unsigned is 4294967295
    // and would pass the next test.
    if (static_cast<std::int32_t>(count) < 0)
        return "VelGetNumAvailAdapters counted " + CountText(count) + " adapters; a count of 0 or more was expected";
    if (count <= adapter)
        return "VelGetNumAvailAdapters counted " + CountText(count) + " adapters: adapter " + std::to_string(adapter)
               + " is not among them";
    const auto index = static_cast<std::int32_t>(adapter);
    std::int32_t handle = kNoHandle;
    const std::int32_t got = api.VelAdapterGetHandle(index, &handle);
    // The busy result is told apart from other failures, since it means another program holds the
    // adapter, not that the library refused it.
    if (got == kDriverResultBusy)
        return "VelAdapterGetHandle(" + std::to_string(adapter) + ") returned 16: another program holds the adapter";
    // A nonzero result fails, and so does a 0 that leaves the handle at -1.
    if (got != 0 || handle == kNoHandle)
        return "VelAdapterGetHandle(" + std::to_string(adapter) + ") returned " + Result(got) + " with handle "
               + std::to_string(handle) + "; 0 and a handle other than -1 were expected";
    // Asking again for the same adapter must give 0 and the very same handle.
    std::int32_t again = kNoHandle;
    if (const std::int32_t result = api.VelAdapterGetHandle(index, &again); result != 0 || again != handle)
        return "asked again, VelAdapterGetHandle(" + std::to_string(adapter) + ") returned " + Result(result)
               + " with handle " + std::to_string(again) + "; 0 with the same handle " + std::to_string(handle)
               + " was expected";
    // The index equal to the count is one past the last adapter; the handle starts at
    // kUntouchedHandle so that any write to it shows.
    std::int32_t past = kUntouchedHandle;
    const std::int32_t pastResult = api.VelAdapterGetHandle(static_cast<std::int32_t>(count), &past);
    if (pastResult == 0 || past != kUntouchedHandle)
        return "VelAdapterGetHandle(" + CountText(count) + "), past the count, returned " + Result(pastResult)
               + (past != kUntouchedHandle ? " and changed the handle" : "")
               + "; a refusal that leaves it alone was expected";
    if (const std::int32_t result = api.VelClose(); result != 0)
        return "VelClose returned " + Result(result) + "; 0 was expected";
    // Closing twice: the second close, of a library already closed, must also give 0.
    if (const std::int32_t result = api.VelClose(); result != 0)
        return "VelClose of the closed library returned " + Result(result) + "; 0 was expected";
    // The count picks the word, so a count of 1 reads "1 adapter" and any other count "adapters".
    evidence = "VelOpen 0; VelGetNumAvailAdapters 0 with " + CountText(count) + (count == 1 ? " adapter" : " adapters")
               + "; VelAdapterGetHandle(" + std::to_string(adapter) + ") 0 with handle " + std::to_string(handle)
               + ", the same handle when asked again; VelAdapterGetHandle(" + CountText(count)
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
    // After a failure the library may still be open from the steps that held, so it is closed;
    // that close's result is not looked at.
    api.VelClose();
    return Failed(kCheckLifecycle, fault);
}

CheckResult CheckSecondProgram(const DriverCheckSettings& settings)
{
    const SecondProgramRun run = RunSecondProgram(settings.adapter);
    // Not asked means the second program could not be started or could not put its question; that
    // fails with its reason.
    if (!run.asked)
        return Failed(kCheckSecondProgram, run.why);
    // The record of the session says what the second program was told, so that a replay tells it
    // the same.
    LogCallNote("second program: VelAdapterGetHandle result=" + Result(run.result)
                + " handle=" + std::to_string(run.handle));
    const std::string asked = "while this program held adapter " + std::to_string(settings.adapter)
                              + ", a second program's VelAdapterGetHandle returned " + Result(run.result);
    // Three outcomes: busy with the handle left at -1 passes; a 0, or any handle written, fails
    // since both programs would hold the adapter; any other refusal only warns, as a
    // recommendation.
    if (run.result == kDriverResultBusy && run.handle == kNoHandle)
        return Passed(kCheckSecondProgram, asked + " (busy) and left its handle alone");
    if (run.result == 0 || run.handle != kNoHandle)
        return Failed(kCheckSecondProgram, asked + " with handle " + std::to_string(run.handle)
                                               + ": both programs hold the adapter; a refusal that leaves the "
                                                 "handle alone was expected");
    CheckResult result = Verdicted(kCheckSecondProgram, Verdict::Warn,
                                   asked
                                       + " and left its handle alone: refused, but not with the busy result 16 the "
                                         "programs recommend; they then say that the adapter could not be "
                                         "opened, not that another program holds it");
    result.kind = CheckKind::Recommendation;
    return result;
}

double Ms(CallKind kind)
{
    return CallLatency(kind).medianMs;
}

// An update of an image that fills a slot, from the median latencies: identification, the
// erase of the new slot, the program and read-back of the image, and the erase of the previous.
double UpdateSecondsEstimate(bool& programMeasured)
{
    // The bytes of one slot, which bounds both the erase and the write of a full image.
    constexpr std::uint32_t kSlotBytes = kSlotHigh - kSlotMiddle;
    constexpr double kMsPerSecond = 1000.0;
    programMeasured = CallLatency(CallKind::Program).calls > 0;
    // With no program request timed, a small read's median stands in for it, and programMeasured
    // says so to the caller.
    const double program = programMeasured ? Ms(CallKind::Program) : Ms(CallKind::SmallRead);
    const double reg = Ms(CallKind::Register);
    const double identify = (kFlashReadIdCalls - 2) * reg + 2 * Ms(CallKind::SmallRead) + 2.0 * kIdModeWaitMs;
    const double sector = (kFlashEraseSectorCalls - 1) * reg + Ms(CallKind::SmallRead) + kEraseWaitMs;
    // Two slots' worth of sectors are erased: the new slot before the write and the previous slot
    // after it.
    const double erase = 2.0 * (kSlotBytes / kSectorSize) * sector;
    const double write = double(kSlotBytes / kWriteFlashChunk) * program;
    // The read-back of the written slot, one large read per read chunk.
    const double verify = double(kSlotBytes / kReadChunk) * Ms(CallKind::LargeRead);
    return (identify + erase + write + verify) / kMsPerSecond;
}

CheckResult CheckTiming()
{
    // An update that takes longer than this is taken for a fault of the library.
    constexpr double kSlowestUpdateSeconds = 60.0;
    // The estimate rests on the medians of these three kinds; with no calls their median is 0, so
    // the check is skipped rather than giving an estimate made of zeros.
    if (CallLatency(CallKind::LargeRead).calls == 0 || CallLatency(CallKind::SmallRead).calls == 0
        || CallLatency(CallKind::Register).calls == 0)
        return Skipped(kCheckTiming, "needs timed reads and register writes");
    CheckResult result;
    std::string lines;
    nlohmann::ordered_json latencies = nlohmann::ordered_json::array();
    // Kinds are listed in the enum's order, and only those with at least one timed call, both in
    // the text and in the JSON details.
    for (int i = 0; i < static_cast<int>(CallKind::kCount); ++i) {
        const auto kind = static_cast<CallKind>(i);
        const LatencyFigures figures = CallLatency(kind);
        if (figures.calls == 0)
            continue;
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
    // Either outcome is a recommendation, not an interface fault: a slow library only warns, and
    // only when the estimate is over 60 s.
    result = seconds > kSlowestUpdateSeconds
                 ? Verdicted(kCheckTiming, Verdict::Warn,
                             lines + estimate + ", more than the " + std::to_string(int(kSlowestUpdateSeconds))
                                 + " s the programs recommend; an update then keeps the adapter and the user "
                                   "waiting that long")
                 : Passed(kCheckTiming, lines + estimate);
    result.kind = CheckKind::Recommendation;
    result.details = {{"latencies", latencies}, {"updateSeconds", seconds}};
    return result;
}

// Whether the checks may go on: no Ctrl-C, and a host with the adapter open; why not when not.
std::string Blocked(const CheckContext& context)
{
    // A null running flag means nothing watches for Ctrl-C. Ctrl-C is tested first, so its reason
    // wins over a host's.
    if (context.settings.running && context.settings.running->load() == 0)
        return "Ctrl-C stopped the kit before this check";
    return context.hostWhy;
}

// Runs one check and times it. A check in which the library gave no answer fails, whatever it
// concluded from the refusals that followed, and the next check gets a fresh host.
template <typename Check>
void Run(DriverCheckReport& report, CheckContext& context, const char* name, Check check)
{
    // Once blocked, every later check is skipped as well, since a cleared running flag or a set
    // hostWhy never changes back in this run.
    if (const std::string blocked = Blocked(context); !blocked.empty()) {
        report.cut = true;
        report.checks.push_back(Skipped(name, blocked));
        return;
    }
    const auto begin = std::chrono::steady_clock::now();
    CheckResult result = check();
    // The time covers the check alone, not the reopening after a fault.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // A host fault overrides whatever the check concluded, and the report is marked cut.
    if (const std::string fault = DriverHostFault(); !fault.empty()) {
        report.cut = true;
        result.verdict = Verdict::Fail;
        result.kind = CheckKind::Interface;
        result.evidence = "the library gave no answer: " + fault;
        std::string why;
        // When no fresh host with the adapter can be had, hostWhy is set, and every later Run
        // skips with that reason.
        if (!ReopenAdapter(context, &why))
            context.hostWhy = "needs the library, and after the fault in " + std::string(name) + " " + why;
    }
    report.checks.push_back(std::move(result));
}

void SkipAll(DriverCheckReport& report, std::initializer_list<const char*> names, const std::string& why)
{
    for (const char* name : names)
        report.checks.push_back(Skipped(name, why));
}

void RunAdapterChecks(DriverCheckReport& report, CheckContext& context)
{
    // Later checks read what earlier ones left in the context, such as the chip's identification
    // and the whole flash, so this order must be kept.
    Run(report, context, kCheckSecondProgram, [&] { return CheckSecondProgram(context.settings); });
    Run(report, context, kCheckIdentification, [&] { return CheckIdentification(context); });
    Run(report, context, kCheckStatus, [&] { return CheckStatus(context); });
    Run(report, context, kCheckWholeFlash, [&] { return CheckWholeFlash(context); });
    Run(report, context, kCheckEdges, [&] { return CheckEdges(context); });
    Run(report, context, kCheckRecordSizes, [&] { return CheckRecordSizes(context); });
    Run(report, context, kCheckWorkerThread, [&] { return CheckWorkerThread(context); });
    if (!context.settings.writeFreeSlot)
        report.checks.push_back(Skipped(kCheckFreeSlot, "not asked for: --write-free-slot writes the free slot"));
    else if (report.cut || std::any_of(report.checks.begin(), report.checks.end(), [](const CheckResult& check) {
                 return check.verdict != Verdict::Pass;
             }))
        report.checks.push_back(
            Skipped(kCheckFreeSlot, "refused: nothing is written unless every check before it passed"));
    else
        Run(report, context, kCheckFreeSlot, [&] { return CheckFreeSlot(context); });
}

} // namespace

const char* VerdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Fail:
        return "fail";
    case Verdict::Warn:
        return "warn";
    case Verdict::Skip:
        break;
    }
    return "skip";
}

const char* CheckKindName(CheckKind kind)
{
    return kind == CheckKind::Recommendation ? "recommendation" : "interface";
}

[[nodiscard]] bool ReopenAdapter(CheckContext& context, std::string* why)
{
    // The old adapter is closed first, before a fresh host is started.
    CloseAdapter();
    HostLibrary library;
    if (!StartDriverHost(&library, why))
        return false;
    // A host can start yet fail to load the library; that counts as a failure with the library's
    // own error.
    if (!library.loaded) {
        *why = "a fresh host could not load the library: " + library.error;
        return false;
    }
    if (OpenError openError; OpenAdapter(&openError) == kNoHandle) {
        // A host fault, when there is one, is a better reason than the open's own detail.
        const std::string fault = DriverHostFault();
        *why = "adapter " + std::to_string(context.settings.adapter)
               + " could not be opened again: " + (fault.empty() ? openError.detail : fault);
        return false;
    }
    return true;
}

DriverCheckReport RunDriverChecks(const DriverCheckSettings& settings)
{
    DriverCheckReport report;
    CheckContext context;
    context.settings = settings;
    std::string error;
    // Whether the library loads is the exports check itself. When it does not, every other check
    // is skipped, the timing check among them, and the host is stopped before returning.
    if (!StartDriverHost(&report.library, &error) || !report.library.loaded) {
        report.noAdapter = true;
        report.checks.push_back(
            Failed(kCheckExports, "the library cannot be loaded: " + (error.empty() ? report.library.error : error)));
        SkipAll(report,
                {kCheckLifecycle, kCheckSecondProgram, kCheckIdentification, kCheckStatus, kCheckWholeFlash,
                 kCheckEdges, kCheckRecordSizes, kCheckWorkerThread, kCheckFreeSlot, kCheckTiming},
                "needs the library");
        StopDriverHost();
        return report;
    }
    report.checks.push_back(
        Passed(kCheckExports, "the six exports are in " + report.library.path
                                  + (report.library.simulated ? ", with the simulator's extra" : "")));
    // The library's table is installed, as the exports just checked show: timing starts.
    [[maybe_unused]] const bool timed = StartCallTiming();
    // The lifecycle runs through the timed table, so its calls count in the latency figures.
    Run(report, context, kCheckLifecycle, [&] { return CheckLifecycle(settings.adapter); });
    // After a fault in the lifecycle the fresh host has the adapter open already.
    const bool reopened = report.cut;
    OpenError openError;
    // A set hostWhy means that reopening after the fault failed; otherwise the adapter is opened
    // here unless it already was.
    if (!context.hostWhy.empty() || (!reopened && OpenAdapter(&openError) == kNoHandle)) {
        report.noAdapter = true;
        const std::string fault = DriverHostFault();
        const std::string& why = fault.empty() ? openError.detail : fault;
        SkipAll(report,
                {kCheckSecondProgram, kCheckIdentification, kCheckStatus, kCheckWholeFlash, kCheckEdges,
                 kCheckRecordSizes, kCheckWorkerThread, kCheckFreeSlot},
                "needs an open adapter, and adapter " + std::to_string(settings.adapter) + " could not be opened"
                    + (why.empty() ? std::string() : ": " + why));
        // Only a host fault cuts the report; an adapter that merely refused to open does not.
        if (!fault.empty())
            report.cut = true;
    } else {
        RunAdapterChecks(report, context);
        // The adapter is closed before the host is stopped.
        CloseAdapter();
    }
    // The host is stopped before the timing check, which only reads the samples already taken and
    // calls no driver entry.
    StopDriverHost();
    const auto begin = std::chrono::steady_clock::now();
    CheckResult timing = CheckTiming();
    timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    report.checks.push_back(std::move(timing));
    // Timing stops last, after every timed call has been made.
    StopCallTiming();
    return report;
}
