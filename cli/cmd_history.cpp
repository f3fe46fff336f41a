// velflash-cli history: the updates recorded in the state folder, newest first.
#include "cli/commands.h"
#include "console/cli_support.h"
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/state_folder.h"
#include "i18n/i18n.h"
#include "sys/terminal_text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kUnknown = "?";
constexpr const char* kFormatRecord = N_("%s  adapter %s  %s  %s -> %s  %s");
constexpr const char* kFormatSkipped = N_("velflash-cli history: %s lines skipped: they are not update records");
constexpr const char* kFormatEmpty = N_("No update is recorded in %s.");
constexpr const char* kFormatNotRead = N_("velflash-cli history: %s was not read: %s");
constexpr const char* kFormatOversized =
    N_("velflash-cli history: %s lines skipped: they are longer than the %s bytes a record may take");

std::string TextOf(const Json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || found->is_null())
        return kUnknown;
    return found->is_string() ? found->get<std::string>() : found->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string VersionOf(const Json& record, const char* side)
{
    const auto found = record.find(side);
    return found != record.end() && found->is_object() ? TextOf(*found, "version") : kUnknown;
}

// Once standard output's reader has gone, the program ends as a program that does not ignore
// SIGPIPE would: at once, without a word, by that signal.
void EndIfReaderGone()
{
    if (errno != EPIPE)
        return;
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
}

[[nodiscard]] bool Print(const std::string& text)
{
    if (PrintLine(stdout, text))
        return true;
    EndIfReaderGone();
    return false;
}

// One record as a line, and its error line below it when it has one.
[[nodiscard]] bool PrintRecord(const Json& record)
{
    const auto image = record.find("image");
    const std::string file = image != record.end() && image->is_object() ? TextOf(*image, "file") : kUnknown;
    if (!Print(TerminalSafe(TranslateFormat(kFormatRecord, TextOf(record, "time"), TextOf(record, "adapter"),
                                            TextOf(record, "outcome"), VersionOf(record, "before"),
                                            VersionOf(record, "after"), file))))
        return false;
    if (const auto error = record.find("lastError"); error != record.end() && error->is_string())
        return Print("    " + TerminalSafe(error->get<std::string>()));
    return true;
}

[[nodiscard]] bool ForAdapter(const Json& record, const CliOptions& options)
{
    const auto adapter = record.find("adapter");
    return !options.adapterGiven
           || (adapter != record.end() && adapter->is_number_unsigned()
               && adapter->get<std::uint64_t>() == options.adapter);
}

// Prints records as they are read: as lines, or as the elements of one JSON array.
class RecordPrinter {
public:
    explicit RecordPrinter(bool json) : m_json(json) {}
    [[nodiscard]] bool Add(const Json& record)
    {
        ++m_printed;
        if (!m_json)
            return PrintRecord(record);
        const std::string text =
            (m_printed == 1 ? "[" : ",") + record.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (std::fputs(text.c_str(), stdout) >= 0)
            return true;
        EndIfReaderGone();
        return false;
    }
    // unread: a file could not be read, so that no record shown does not mean none is recorded.
    [[nodiscard]] bool Finish(const std::string& historyFile, bool unread)
    {
        if (m_json)
            return Print(m_printed == 0 ? "[]" : "]");
        return m_printed > 0 || unread || Print(TranslateFormat(kFormatEmpty, TerminalSafe(historyFile)));
    }
    std::uint64_t Printed() const { return m_printed; }

private:
    bool m_json;
    std::uint64_t m_printed = 0;
};

// The reader's error without the path it begins with.
std::string ReasonOnly(const std::string& error, const std::string& path)
{
    const std::string prefix = path + ": ";
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

} // namespace

int RunHistory(const CliOptions& options)
{
    const std::string folder = StateFolder();
    if (folder.empty())
        return Fail(options.json, kErrorInput, kExitFailed, "velflash-cli history: %s", kNoStateFolder);
    const std::string path = folder + "/" + kHistoryFileName;
    // Both are opened before either is read, so that a rotation meanwhile cannot show a file twice.
    HistoryLineReader readers[2];
    const std::string names[2] = {path, path + kHistoryOlderSuffix};
    std::string errors[2];
    bool opened[2];
    for (int i = 0; i < 2; ++i)
        opened[i] = readers[i].Open(names[i], &errors[i]);
    if (!opened[0] && !opened[1])
        return Fail(options.json, kErrorInput, kExitFailed, "velflash-cli history: %s", TerminalSafe(errors[0]));
    const bool sameFile = readers[0].SameFile(readers[1]);
    RecordPrinter printer(options.json);
    std::uint64_t skipped = 0;
    std::uint64_t oversized = 0;
    bool full = options.limit && *options.limit == 0;
    for (int i = 0; i < 2 && !full; ++i) {
        if (i == 1 && sameFile)
            break;
        std::optional<std::string> line;
        while (!full && readers[i].Previous(&line, &errors[i]) && line) {
            if (line->empty())
                continue;
            // A damaged line is counted, not described: the count is all the user is shown.
            Json record;
            if (std::string damage; !ParseHistoryLine(*line, &record, &damage)) {
                ++skipped;
                continue;
            }
            if (!ForAdapter(record, options))
                continue;
            if (!printer.Add(record))
                return kExitFailed;
            full = options.limit && printer.Printed() >= *options.limit;
        }
        oversized += readers[i].Oversized();
    }
    bool allRead = true;
    if (!printer.Finish(path, !errors[0].empty() || !errors[1].empty()))
        return kExitFailed;
    // Damaged lines do not hide the good ones; they are counted once, after them.
    if (skipped > 0)
        PrintLine(stderr, TranslateFormat(kFormatSkipped, std::to_string(skipped)));
    if (oversized > 0)
        PrintLine(stderr,
                  TranslateFormat(kFormatOversized, std::to_string(oversized), std::to_string(kMaxHistoryLineBytes)));
    // A file that could not be read is named; what the other held was shown all the same.
    for (int i = 0; i < 2; ++i)
        if (!errors[i].empty()) {
            allRead = false;
            PrintLine(stderr, TranslateFormat(kFormatNotRead, TerminalSafe(names[i]),
                                              TerminalSafe(ReasonOnly(errors[i], names[i]))));
        }
    return allRead ? kExitOk : kExitFailed;
}
