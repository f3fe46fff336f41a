// velflash-cli check-driver: the conformance kit for a driver library, as text, JSON and JUnit XML.
#include "cli/commands.h"
#include "cli/driver_checks.h"
#include "cli/junit_report.h"
#include "console/cli_support.h"
#include "console/driver_line.h"
#include "device/raw_request.h"
#include "i18n/i18n.h"
#include "sys/atomic_file.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

namespace {

constexpr const char* kJunitSuite = "velflash-cli check-driver";
// The width of the check names' column in the text report.
constexpr int kNameColumn = 16;

struct Counts {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
};

Counts CountVerdicts(const std::vector<CheckResult>& checks)
{
    Counts counts;
    for (const CheckResult& check : checks) {
        counts.passed += check.verdict == Verdict::Pass;
        counts.failed += check.verdict == Verdict::Fail;
        counts.skipped += check.verdict == Verdict::Skip;
    }
    return counts;
}

int ExitStatus(const DriverCheckReport& report)
{
    if (report.noAdapter)
        return kExitNoDriver;
    return CountVerdicts(report.checks).failed > 0 ? kExitFailed : kExitOk;
}

void PrintText(const DriverCheckReport& report, std::uint32_t adapter)
{
    std::fputs((DriverLine() + "\n").c_str(), stdout);
    std::fputs(TranslateFormat(N_("Adapter %s\n"), std::to_string(adapter)).c_str(), stdout);
    for (const CheckResult& check : report.checks) {
        std::string verdict = VerdictName(check.verdict);
        for (char& c : verdict)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::printf("%-5s %-*s %s\n", verdict.c_str(), kNameColumn, check.name.c_str(),
                    TerminalSafe(check.evidence).c_str());
    }
    const Counts counts = CountVerdicts(report.checks);
    std::fputs(TranslateFormat(N_("%s checks: %s passed, %s failed, %s skipped\n"),
                               std::to_string(report.checks.size()), std::to_string(counts.passed),
                               std::to_string(counts.failed), std::to_string(counts.skipped))
                   .c_str(),
               stdout);
    std::fflush(stdout);
}

nlohmann::ordered_json ReportJson(const DriverCheckReport& report, const CliOptions& options, int status)
{
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (const CheckResult& check : report.checks) {
        nlohmann::ordered_json item{{"name", check.name},
                                    {"verdict", VerdictName(check.verdict)},
                                    {"evidence", check.evidence},
                                    {"seconds", check.seconds}};
        if (!check.details.is_null())
            item["details"] = check.details;
        checks.push_back(std::move(item));
    }
    const Counts counts = CountVerdicts(report.checks);
    return {{"driver", DriverJson()},
            {"adapter", options.adapter},
            {"writeFreeSlot", options.writeFreeSlot},
            {"checks", checks},
            {"passed", counts.passed},
            {"failed", counts.failed},
            {"skipped", counts.skipped},
            {"status", status}};
}

std::string ThisProgram()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.string();
}

} // namespace

int RunCheckDriver(const CliOptions& options)
{
    if (options.probeSecondProgram)
        return ProbeSecondProgram(options.adapter);
    std::string error;
    if (!options.junitPath.empty() && !CheckOutputTarget(options.junitPath, &error))
        return Fail(options.json, kErrorOutput, kExitFailed, "velflash-cli check-driver: %s\n", error);
    // The report holds standard output; a refused request's line goes to standard error.
    SetRequestFailureStream(stderr);
    DriverCheckSettings settings;
    settings.adapter = options.adapter;
    settings.writeFreeSlot = options.writeFreeSlot;
    settings.program = ThisProgram();
    const DriverCheckReport report = RunDriverChecks(settings);
    const int status = ExitStatus(report);
    if (options.json)
        PrintJson(ReportJson(report, options, status));
    else
        PrintText(report, options.adapter);
    if (!options.junitPath.empty()) {
        const std::string xml = JunitXml(kJunitSuite, report.checks);
        // Standard output holds the report already: the failure goes to standard error alone.
        if (!WriteFileAtomically(options.junitPath, reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size(),
                                 &error))
            return Fail(false, kErrorOutput, kExitFailed, "velflash-cli check-driver: %s\n", error);
    }
    return status;
}
