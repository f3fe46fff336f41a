// velflash-cli: the command-line companion of the desktop program.
#include "cli/command_line.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "device/adapter.h"
#include "device/call_log.h"
#include "device/driver_api.h"
#include "device/driver_session.h"
#include "device/raw_request.h"
#include "i18n/i18n.h"
#include "i18n/mark.h"
#include "program/call_log_start.h"
#include "program/exit_status.h"
#include "signing/config_folder.h"
#include "signing/image_admission.h"
#include "sys/standard_descriptors.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kProgram = "velflash-cli";
// TRANSLATORS: the variable, the folder it names, then the system's configuration folder.
constexpr const char* kFormatConfigFolderOnlyAdds =
    N_("velflash-cli: %s names %s, whose policy applies on top of the system's in %s; its trusted keys are not "
       "used");

// A usage error is JSON too when --json stands anywhere on the line.
[[nodiscard]] bool AskedForJson(int argc, char** argv)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--"); ++i)
        if (!std::strcmp(argv[i], "--json"))
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (!OpenClosedStandardDescriptors())
        return kExitFailed;
    // The driver library, the chosen adapter, the call log: this run's, until main() returns.
    DriverSession session;
    InitTranslations();
    // A closed output is a failed write, not a signal death. The update turns it into a Cancel;
    // every other command ends with exit status 1.
    std::signal(SIGPIPE, SIG_IGN);
    // So is a file-size limit: the log says it cannot be written, and an output is not written,
    // where the signal's default would end the program in the middle of an update.
    std::signal(SIGXFSZ, SIG_IGN);
    const ParsedCommandLine parsed = ParseCliCommandLine(argc, argv);
    if (parsed.exitNow) {
        if (*parsed.exitNow != kExitOk) {
            // Without arguments at all, the whole help tells how to begin.
            if (argc <= 1) {
                std::fputs(ProgramHelp().c_str(), stderr);
                return kExitUsage;
            }
            return UsageError(AskedForJson(argc, argv), parsed.errorCommand, parsed.error);
        }
        std::fputs(parsed.text.c_str(), stdout);
        return CheckedOutput("help", kExitOk);
    }
    const CliOptions& options = parsed.options;
    SetAdapterIndex(options.adapter);
    // Under --json, and for a child of update --all, standard output holds no line of the
    // driver's: a refused request's line goes to standard error.
    if (options.json || options.eventsFd)
        SetRequestFailureStream(stderr);
    // A library named on the command line is loaded instead of the search, by the log's layer too.
    if (!options.driverPath.empty())
        setenv(kDriverPathVariable, options.driverPath.c_str(), 1);
    const CliCommand& command = *parsed.command;
    if (std::string_view(command.name) == "check-driver")
        PrepareCheckDriver();
    if (!options.logPath.empty()) {
        // The log must not take the place of a file the command reads or writes.
        std::vector<std::string> files = options.operands;
        for (const std::string* named : {&options.driverPath, &options.junitPath, &options.signatureFile})
            if (!named->empty())
                files.push_back(*named);
        // Nor the signature beside an image, which the check reads after the log is made.
        for (const std::string& operand : options.operands)
            files.push_back(operand + kSignatureSuffix);
        const CallLogStartResult start = StartNamedCallLog(kProgram, options.logPath, files);
        switch (start.result) {
        case CallLogStart::Started:
            break;
        case CallLogStart::Refused:
            return FailWith(options.json, kErrorUsage, kExitUsage, EnglishText(start.refusal),
                            TranslateMessage(start.refusal));
        case CallLogStart::NotOpened:
            return Fail(options.json, kErrorOutput, kExitFailed, "velflash-cli: --log: %s", start.reason);
        }
    }
    // The administrator's rules hold whatever a variable names: the run says what it does instead.
    const std::string_view name = command.name;
    if ((name == "update" || name == "verify") && !options.eventsFd && ConfigFolderOnlyAdds())
        PrintLine(stderr, TranslateFormat(kFormatConfigFolderOnlyAdds, kConfigFolderVariable, ConfigFolder(),
                                          SystemConfigFolder()));
    int status = command.run(options);
    if (!command.statusFromAdapter)
        status = CheckedOutput(command.name, status);
    StopCallLog();
    return status;
}
