#include "cli/update_all.h"

#include "program/exit_status.h"
#include "supervisor/event_json.h"
#include "supervisor/supervisor.h"
#include "sys/terminal_text.h"
#include "terminal/adapter_summary.h"
#include "terminal/all_view.h"
#include "terminal/cancel_signals.h"
#include "terminal/cli_support.h"
#include "terminal/driver_line.h"
#include "terminal/event_lines.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// What follows "update --events-fd 3" on each child's command line.
std::vector<std::string> UpdateArgs(const std::string& file, const AnswerPolicy& answers, const CliOptions& options,
                                    bool confirmWrite)
{
    std::vector<std::string> args;
    if (answers.mode == AnswerPolicy::Mode::Yes)
        args.push_back("--yes");
    else if (answers.mode == AnswerPolicy::Mode::No)
        args.push_back("--no");
    // Asked for though the policy forbids it, so that each child names the policy as the reason.
    if (answers.allowOlder || !answers.olderForbiddenBy.empty())
        args.push_back("--allow-older");
    if (answers.force)
        args.push_back("--force");
    if (options.dryRun)
        args.push_back("--dry-run");
    if (confirmWrite)
        args.push_back("--confirm-write");
    if (!options.sha256.empty())
        args.insert(args.end(), {"--sha256", options.sha256});
    if (options.requireSignature)
        args.push_back("--require-signature");
    if (!options.signatureFile.empty())
        args.insert(args.end(), {"--signature", options.signatureFile});
    // Each child asks the catalogue for its own adapter's image.
    if (options.newest)
        args.push_back("--newest");
    else
        args.insert(args.end(), {"--", file});
    return args;
}

// The "Before" or "After" column.
std::string VersionColumn(const AdapterRun& run, bool after)
{
    if (run.result && run.result->errorCode == kErrorAdapterBusy)
        return "busy";
    if (!run.result)
        return "-";
    const UpdateOutcome& o = run.result->event.outcome;
    const std::string& version = after ? o.VersionAfter() : o.previousVersion;
    return version.empty() ? "-" : TerminalSafe(version);
}

// The table, or the summary event, that ends update --all; the exit status.
int Summary(const std::vector<AdapterRun>& runs, bool json, const Json& signature)
{
    bool allCurrent = true;
    Json summary = Json::array();
    if (!json)
        std::printf("%-8s %-16s %-16s %s\n", "Adapter", "Before", "After", "Result");
    for (const AdapterRun& run : runs) {
        allCurrent = allCurrent && HoldsNewImage(run);
        if (json)
            summary.push_back(SummaryEntry(run));
        else
            std::printf("%-8u %-16s %-16s %s\n", run.index, VersionColumn(run, false).c_str(),
                        VersionColumn(run, true).c_str(), TerminalSafe(ResultWord(run)).c_str());
    }
    const int status = allCurrent ? kExitOk : kExitFailed;
    if (json) {
        Json out = {{"event", "summary"}, {"adapters", summary}, {"exitStatus", status}};
        if (!signature.is_null())
            out["signature"] = signature;
        PrintJson(out);
    }
    return status;
}

} // namespace

int RunUpdateAll(const std::string& file, const AnswerPolicy& answers, const CliOptions& options,
                 const ImageFileDigests& digests, const std::optional<AllSigner>& signer)
{
    // A Ctrl-C from the first instant is a cancel: no adapter is started after it.
    RunningFlag running{1};
    CancelSignals signals(running);
    // Only the count: each child reads its own adapter.
    std::uint32_t count = 0;
    OpenError error;
    if (!CountAdapters(options.json, count, &error)) {
        // Under --json, no adapter is a failure like any other (list alone shows an empty list).
        if (options.json && error.failure == OpenFailure::NoAdapter) {
            const OpenFailureText failure = ExplainOpenFailure(error);
            FailWith(options.json, failure.code, kExitNoDriver, failure.english, failure.shown);
        }
        return kExitNoDriver;
    }
    if (options.json) {
        Json start = {{"event", "start"}, {"schema", kEventSchema},   {"all", true},           {"adapters", count},
                      {"file", file},     {"dryRun", options.dryRun}, {"driver", DriverJson()}};
        AddDigestsJson(start, digests);
        if (signer)
            start["signature"] = signer->json;
        PrintJson(start);
    } else {
        if (signer)
            std::puts(ShownText(signer->line).c_str());
        std::puts(DriverLine().c_str());
    }

    // The children's questions come to this terminal, one at a time; without one each child
    // answers its own. Its Write question is asked once for every adapter.
    const bool relayQuestions = answers.mode == AnswerPolicy::Mode::Ask && isatty(STDIN_FILENO);
    SupervisorSetup setup{.adapters = count,
                          .logPath = options.logPath,
                          .updateArgs = UpdateArgs(file, answers, options, relayQuestions && !options.json),
                          .relayQuestions = relayQuestions,
                          .dryRun = options.dryRun};
    AllView view(count, answers, relayQuestions, options.json, signals);
    Supervisor supervisor(std::move(setup), view);
    supervisor.Run();
    const int status = Summary(supervisor.Runs(), options.json, signer ? signer->json : Json());
    std::fflush(stdout);
    return CheckedOutput("update", status);
}
