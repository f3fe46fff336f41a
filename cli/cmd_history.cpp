// velflash-cli history: the updates recorded in the state folder, newest first.
#include "cli/commands.h"
#include "console/cli_support.h"
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/state_folder.h"
#include "i18n/i18n.h"
#include "sys/terminal_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kUnknown = "?";
constexpr const char* kFormatRecord = N_("%s  adapter %s  %s  %s -> %s  %s");
constexpr const char* kFormatSkipped = N_("velflash-cli history: %s lines skipped: they are not update records");
constexpr const char* kFormatEmpty = N_("No update is recorded in %s.");

std::string TextOf(const Json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || found->is_null())
        return kUnknown;
    return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string VersionOf(const Json& record, const char* side)
{
    const auto found = record.find(side);
    return found != record.end() && found->is_object() ? TextOf(*found, "version") : kUnknown;
}

// One record as a line, and its error line below it when it has one.
void PrintRecord(const Json& record)
{
    const auto image = record.find("image");
    const std::string file = image != record.end() && image->is_object() ? TextOf(*image, "file") : kUnknown;
    PrintLine(stdout, TerminalSafe(TranslateFormat(kFormatRecord, TextOf(record, "time"), TextOf(record, "adapter"),
                                                   TextOf(record, "outcome"), VersionOf(record, "before"),
                                                   VersionOf(record, "after"), file)));
    if (const auto error = record.find("lastError"); error != record.end() && error->is_string())
        PrintLine(stdout, "    " + TerminalSafe(error->get<std::string>()));
}

bool ForAdapter(const Json& record, const CliOptions& options)
{
    const auto adapter = record.find("adapter");
    return !options.adapterGiven
           || (adapter != record.end() && adapter->is_number_unsigned()
               && adapter->get<std::uint64_t>() == options.adapter);
}

} // namespace

int RunHistory(const CliOptions& options)
{
    const std::string folder = StateFolder();
    std::vector<std::string> lines;
    std::string error;
    if (folder.empty() || !ReadHistoryLines(folder, lines, error))
        return Fail(options.json, kErrorInput, kExitFailed, "velflash-cli history: %s",
                    folder.empty() ? kNoStateFolder : TerminalSafe(error));
    Json records = Json::array();
    std::size_t skipped = 0;
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        std::optional<Json> record = ParseHistoryLine(line);
        if (!record)
            ++skipped;
        else if (ForAdapter(*record, options))
            records.push_back(std::move(*record));
    }
    // Damaged lines do not hide the good ones; they are counted once.
    if (skipped > 0)
        PrintLine(stderr, TranslateFormat(kFormatSkipped, std::to_string(skipped)));
    if (options.json) {
        PrintJson(records);
        return kExitOk;
    }
    if (records.empty())
        PrintLine(stdout, TranslateFormat(kFormatEmpty, TerminalSafe(folder + "/" + kHistoryFileName)));
    for (const Json& record : records)
        PrintRecord(record);
    return kExitOk;
}
