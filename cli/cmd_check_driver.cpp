// velflash-cli check-driver: the conformance kit for a driver library, as text, JSON and JUnit XML.
#include "cli/commands.h"
#include "device/raw_request.h"
#include "i18n/i18n.h"
#include "kit/driver_checks.h"
#include "kit/junit_report.h"
#include "kit/remote_driver.h"
#include "report/driver_identity.h"
#include "sys/atomic_file.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"
#include "terminal/cancel_signals.h"
#include "terminal/cli_support.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

// The suite name handed to JunitXml in RunCheckDriver, so every JUnit file from this command
// carries the same suite name.
constexpr const char* kJunitSuite = "velflash-cli check-driver";
// The width of the check names' column in the text report.
constexpr int kNameColumn = 16;
// Marked with N_ so a catalogue can carry a translation; TranslateFormat looks it up when the line
// is built, and PrintText picks this one or the next by report.library.simulated.
constexpr const char* kFormatDriverLibrary = N_("Driver library: %s");
constexpr const char* kFormatSimulatedDriverLibrary = N_("Driver library: %s (simulated adapters)");

// Tallies of check verdicts, one counter per verdict kind, filled by CountVerdicts and read by the
// exit status, the text summary and the JSON totals.
struct Counts {
    std::size_t passed = 0;
    std::size_t warned = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
};

// Each comparison converts to 0 or 1, so a check adds one only to the counter of its own verdict;
// for verdicts Pass, Fail, Pass the result is passed 2, failed 1, warned 0, skipped 0.
Counts CountVerdicts(const std::vector<CheckResult>& checks)
{
    Counts counts;
    for (const CheckResult& check : checks) {
        counts.passed += check.verdict == Verdict::Pass;
        counts.warned += check.verdict == Verdict::Warn;
        counts.failed += check.verdict == Verdict::Fail;
        counts.skipped += check.verdict == Verdict::Skip;
    }
    return counts;
}

// No adapter outranks everything else; otherwise any failed check or a cut report gives
// kExitFailed. Warnings and skips alone still give kExitOk, so 3 passes and 1 warning exit with
// kExitOk.
int ExitStatus(const DriverCheckReport& report)
{
    if (report.noAdapter)
        return kExitNoDriver;
    return CountVerdicts(report.checks).failed > 0 || report.cut ? kExitFailed : kExitOk;
}

// The library's file, for tying a result to a build: its size, SHA-256 and soname.
struct LibraryFacts {
    // Set only when IdentifyDriverLibrary succeeded; the fields of file are read only when this is
    // true.
    bool read = false;
    DriverLibraryFile file;
    std::string why; // when it could not be read
};

// A path without a '/', including an empty one, is never opened: why becomes "not found" and read
// stays false. Only a path with a '/' reaches IdentifyDriverLibrary, which fills file or why.
LibraryFacts ReadLibraryFacts(const DriverCheckReport& report)
{
    LibraryFacts facts;
    if (report.library.path.find('/') == std::string::npos)
        facts.why = "not found";
    else
        facts.read = IdentifyDriverLibrary(report.library.path, &facts.file, &facts.why);
    return facts;
}

void PrintText(const DriverCheckReport& report, const LibraryFacts& facts, std::uint32_t adapter)
{
    // The path comes from the report, so the whole line goes through TerminalSafe before it
    // reaches standard output.
    const std::string line = TranslateFormat(
        report.library.simulated ? kFormatSimulatedDriverLibrary : kFormatDriverLibrary, report.library.path);
    std::fputs((TerminalSafe(line) + "\n").c_str(), stdout);
    // Without readable library facts this line is left out entirely; an empty soname is shown as
    // "-".
    if (facts.read)
        std::fputs(TerminalSafe(TranslateFormat(N_("Library file: %s bytes, SHA-256 %s, soname %s\n"),
                                                std::to_string(facts.file.size), facts.file.sha256,
                                                facts.file.soname.empty() ? "-" : facts.file.soname),
                                true)
                       .c_str(),
                   stdout);
    // The adapter number comes from the options, not from the report.
    std::fputs(TranslateFormat(N_("Adapter %s\n"), std::to_string(adapter)).c_str(), stdout);
    for (const CheckResult& check : report.checks) {
        std::string verdict = VerdictName(check.verdict);
        // The cast to unsigned char keeps std::toupper away from negative char values, whose
        // result is undefined.
        for (char& c : verdict)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // %-5s pads the verdict to five columns and %-*s pads the name to kNameColumn (16); a
        // longer name is not cut, so it pushes the evidence to the right. Only the evidence goes
        // through TerminalSafe.
        std::printf("%-5s %-*s %s\n", verdict.c_str(), kNameColumn, check.name.c_str(),
                    TerminalSafe(check.evidence).c_str());
    }
    const Counts counts = CountVerdicts(report.checks);
    const std::string total = std::to_string(report.checks.size());
    // The warned count appears only when nonzero; 4 checks with 3 passes and 1 skip print "4
    // checks: 3 passed, 0 failed, 1 skipped".
    if (counts.warned == 0)
        std::fputs(TranslateFormat(N_("%s checks: %s passed, %s failed, %s skipped\n"), total,
                                   std::to_string(counts.passed), std::to_string(counts.failed),
                                   std::to_string(counts.skipped))
                       .c_str(),
                   stdout);
    else
        std::fputs(TranslateFormat(N_("%s checks: %s passed, %s warned, %s failed, %s skipped\n"), total,
                                   std::to_string(counts.passed), std::to_string(counts.warned),
                                   std::to_string(counts.failed), std::to_string(counts.skipped))
                       .c_str(),
                   stdout);
    // Flushed so the text report is out before any JUnit write error that RunCheckDriver prints to
    // standard error.
    std::fflush(stdout);
}

// The JSON keys keep this order because ordered_json keeps insertion order. An empty path becomes
// null; size and sha256 are null unless the file was read; soname is null when unread or empty.
nlohmann::ordered_json DriverFacts(const DriverCheckReport& report, const LibraryFacts& facts)
{
    using Json = nlohmann::ordered_json;
    return {{"path", report.library.path.empty() ? Json() : Json(report.library.path)},
            {"simulated", report.library.simulated},
            {"size", facts.read ? Json(facts.file.size) : Json()},
            {"sha256", facts.read ? Json(facts.file.sha256) : Json()},
            {"soname", facts.read && !facts.file.soname.empty() ? Json(facts.file.soname) : Json()}};
}

// The details key is added only when a check has details, so it is absent rather than null
// otherwise. status is the same value RunCheckDriver returns.
nlohmann::ordered_json ReportJson(const DriverCheckReport& report, const LibraryFacts& facts, const CliOptions& options,
                                  int status)
{
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (const CheckResult& check : report.checks) {
        nlohmann::ordered_json item{{"name", check.name},
                                    {"verdict", VerdictName(check.verdict)},
                                    {"kind", CheckKindName(check.kind)},
                                    {"evidence", check.evidence},
                                    {"seconds", check.seconds}};
        if (!check.details.is_null())
            item["details"] = check.details;
        checks.push_back(std::move(item));
    }
    const Counts counts = CountVerdicts(report.checks);
    return {{"driver", DriverFacts(report, facts)},
            {"adapter", options.adapter},
            {"writeFreeSlot", options.writeFreeSlot},
            {"checks", checks},
            {"passed", counts.passed},
            {"warned", counts.warned},
            {"failed", counts.failed},
            {"skipped", counts.skipped},
            {"status", status}};
}

// driver.path always comes first, even when empty. Size, SHA-256 and soname follow only when the
// file was read, and the soname may be an empty string here, unlike the null in the JSON.
std::vector<std::pair<std::string, std::string>> JunitProperties(const DriverCheckReport& report,
                                                                 const LibraryFacts& facts)
{
    std::vector<std::pair<std::string, std::string>> properties{{"driver.path", report.library.path}};
    if (facts.read) {
        properties.emplace_back("driver.size", std::to_string(facts.file.size));
        properties.emplace_back("driver.sha256", facts.file.sha256);
        properties.emplace_back("driver.soname", facts.file.soname);
    }
    properties.emplace_back("driver.simulated", report.library.simulated ? "true" : "false");
    return properties;
}

} // namespace

// Installing here is optional: RunCheckDriver installs the remote driver itself when
// RemoteDriverInstalled reports it missing.
void PrepareCheckDriver()
{
    InstallRemoteDriver();
}

int RunCheckDriver(const CliOptions& options)
{
    std::string error;
    // The JUnit target is checked before any check runs, so a bad path fails before the adapter is
    // touched.
    if (!options.junitPath.empty() && !CheckOutputTarget(options.junitPath, &error))
        return Fail(options.json, kErrorOutput, kExitFailed, "velflash-cli check-driver: %s\n", error);
    // The report holds standard output; a refused request's line goes to standard error.
    SetRequestFailureStream(stderr);
    if (!RemoteDriverInstalled())
        InstallRemoteDriver();
    // The flag starts at 1 and lives in this frame. It outlives both CancelSignals, which is given
    // it, and RunDriverChecks, which reads it through settings.running.
    RunningFlag running{1};
    DriverCheckSettings settings;
    settings.adapter = options.adapter;
    settings.writeFreeSlot = options.writeFreeSlot;
    settings.running = &running;
    DriverCheckReport report;
    {
        // Ctrl-C stops the checks; a write in progress erases the slot again before the report.
        const CancelSignals signals(running);
        report = RunDriverChecks(settings);
    }
    // The status is decided from the report alone: whether the library file can be read never
    // changes the exit code.
    const int status = ExitStatus(report);
    const LibraryFacts facts = ReadLibraryFacts(report);
    if (options.json)
        PrintJson(ReportJson(report, facts, options, status));
    else
        PrintText(report, facts, options.adapter);
    if (!options.junitPath.empty()) {
        // The XML uses the same checks as the report on standard output, plus the library
        // properties.
        const std::string xml = JunitXml(kJunitSuite, report.checks, JunitProperties(report, facts));
        // Standard output holds the report already: the failure goes to standard error alone.
        if (!WriteFileAtomically(options.junitPath, reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size(),
                                 &error))
            return Fail(false, kErrorOutput, kExitFailed, "velflash-cli check-driver: %s\n", error);
    }
    return status;
}
