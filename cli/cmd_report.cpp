// velflash-cli report: the support bundle written to a file or to standard output, and what it holds.
#include "cli/commands.h"
#include "i18n/i18n.h"
#include "report/support_bundle.h"
#include "sys/atomic_file.h"
#include "sys/output_target.h"
#include "sys/terminal_text.h"
#include "sys/utc_time.h"
#include "terminal/cli_support.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDefaultNameFormat = "velflash-report-%Y%m%dT%H%M%SZ.tar.gz";
// The operand that sends the archive to standard output.
constexpr const char* kStandardOutputName = "-";
// The archive holds what the user's adapters and records hold: the user's alone.
constexpr mode_t kArchiveMode = 0600;
constexpr const char* kFormatWritten = N_("Wrote the support bundle %s (%s bytes), holding:");
constexpr const char* kFormatMember = N_("  %s (%s bytes)");
constexpr const char* kFormatCancelled = N_("velflash-cli report: cancelled; %s was not written");
constexpr const char* kFormatFailed = N_("velflash-cli report: %s");
constexpr const char* kTextTerminal =
    N_("velflash-cli report: refusing to write the archive to a terminal; redirect standard output or name a FILE");
constexpr const char* kFormatStandardOutputFailed = N_("velflash-cli report: cannot write standard output: %s");

std::string DefaultName()
{
    const std::string name = UtcText(std::time(nullptr), kDefaultNameFormat);
    return name.empty() ? "velflash-report.tar.gz" : name;
}

// True when path reaches the file standard output is already open on (/dev/stdout, a redirected
// file): the archive is then written there as it is made.
[[nodiscard]] bool NamesStandardOutput(const std::string& path)
{
    if (path == kStandardOutputName)
        return true;
    struct stat named {};
    struct stat output {};
    return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &output) == 0 && named.st_dev == output.st_dev
           && named.st_ino == output.st_ino && named.st_rdev == output.st_rdev;
}

void PrintWritten(bool json, std::FILE* stream, const std::string& file, const BundleWritten& bundle)
{
    if (json) {
        Json entries = Json::array();
        for (const BundleMember& member : bundle.members)
            entries.push_back({{"name", member.name}, {"bytes", member.bytes}});
        const Json summary = {
            {"file", file}, {"bytes", bundle.bytes}, {"entries", entries}, {"updates", bundle.updates}};
        if (stream == stdout)
            PrintJson(summary);
        else
            PrintLine(stream, summary.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    PrintLine(stream, TranslateFormat(kFormatWritten, TerminalSafe(file), std::to_string(bundle.bytes)));
    for (const BundleMember& member : bundle.members)
        PrintLine(stream, TranslateFormat(kFormatMember, TerminalSafe(member.name), std::to_string(member.bytes)));
}

} // namespace

int RunReport(const CliOptions& options)
{
    const std::string file = options.operands.empty() ? DefaultName() : options.operands[0];
    const bool toStandardOutput = NamesStandardOutput(file);
    std::string error;
    if (toStandardOutput && isatty(STDOUT_FILENO))
        return Fail(options.json, kErrorOutput, kExitFailed, kTextTerminal);
    if (!toStandardOutput && !CheckOutputTarget(file, &error))
        return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    BundleWritten bundle;
    bool cancelled = false;
    if (toStandardOutput) {
        if (!WriteSupportBundle(STDOUT_FILENO, &bundle, &cancelled, &error) && !cancelled)
            return Fail(options.json, kErrorOutput, kExitFailed, kFormatStandardOutputFailed, error);
    } else {
        const FileWriter write = [&](int fd, std::string* reason) {
            return WriteSupportBundle(fd, &bundle, &cancelled, reason);
        };
        if (!WriteFileAtomicallyWith(file, kArchiveMode, write, &error) && !cancelled)
            return Fail(options.json, kErrorOutput, kExitFailed, kFormatFailed, error);
    }
    if (cancelled)
        return Fail(options.json, kErrorCancelled, kExitFailed, kFormatCancelled, TerminalSafe(file));
    // Standard output holds the archive: what it holds is said on standard error.
    PrintWritten(options.json, toStandardOutput ? stderr : stdout, file, bundle);
    return kExitOk;
}
