// velflash-cli history: the updates recorded in the state folder, newest first.
#include "cli/commands.h"
#include "history/history_file.h"
#include "history/history_record.h"
#include "history/state_folder.h"
#include "i18n/i18n.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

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

// One history (a file and its rotated part), read newest first, one record ahead.
class HistorySource {
public:
    explicit HistorySource(const std::string& folder)
        : m_names{folder + "/" + kHistoryFileName, folder + "/" + kHistoryFileName + kHistoryOlderSuffix}
    {
    }
    // Both are opened before either is read, so that a rotation meanwhile cannot show a file
    // twice; false when neither could be.
    bool Open()
    {
        bool opened = false;
        for (int i = 0; i < 2; ++i)
            opened = m_readers[i].Open(m_names[i], &m_errors[i]) || opened;
        m_sameFile = m_readers[0].SameFile(m_readers[1]);
        return opened;
    }
    // The next record for the adapters asked for, in Next(); none at the history's start.
    void Advance(const CliOptions& options)
    {
        m_next.reset();
        for (; m_file < 2 && !(m_file == 1 && m_sameFile); ++m_file) {
            std::optional<std::string> line;
            while (m_readers[m_file].Previous(&line, &m_errors[m_file]) && line) {
                if (line->empty())
                    continue;
                // A damaged line is counted, not described: the count is all the user is shown.
                Json record;
                if (std::string damage; !ParseHistoryLine(*line, &record, &damage))
                    ++m_skipped;
                else if (ForAdapter(record, options)) {
                    m_next = std::move(record);
                    return;
                }
            }
        }
    }
    const std::optional<Json>& Next() const { return m_next; }
    std::uint64_t Skipped() const { return m_skipped; }
    std::uint64_t Oversized() const { return m_readers[0].Oversized() + m_readers[1].Oversized(); }
    const std::string& Name() const { return m_names[0]; }
    // Names each file that could not be read; false when there was one.
    bool SayUnread() const
    {
        bool allRead = true;
        for (int i = 0; i < 2; ++i)
            if (!m_errors[i].empty()) {
                allRead = false;
                PrintLine(stderr, TranslateFormat(kFormatNotRead, TerminalSafe(m_names[i]),
                                                  TerminalSafe(ReasonOnly(m_errors[i], m_names[i]))));
            }
        return allRead;
    }
    bool Unread() const { return !m_errors[0].empty() || !m_errors[1].empty(); }
    const std::string& FirstError() const { return m_errors[0]; }

private:
    std::string m_names[2];
    HistoryLineReader m_readers[2];
    std::string m_errors[2];
    bool m_sameFile = false;
    int m_file = 0;
    std::optional<Json> m_next;
    std::uint64_t m_skipped = 0;
};

// The source whose next record is the newest; null when all are read. Times are UTC in one
// fixed format, so that their text sorts as they do.
HistorySource* Newest(std::vector<std::unique_ptr<HistorySource>>& sources)
{
    HistorySource* newest = nullptr;
    for (const auto& source : sources)
        if (source->Next() && (!newest || TextOf(*source->Next(), "time") > TextOf(*newest->Next(), "time")))
            newest = source.get();
    return newest;
}

// The histories to show: the state folder's; for root's machine folder also each user's own, so
// that the machine's history holds every update run on it.
std::vector<std::unique_ptr<HistorySource>> Sources(const std::string& folder)
{
    std::vector<std::unique_ptr<HistorySource>> sources;
    sources.push_back(std::make_unique<HistorySource>(folder));
    if (geteuid() != 0 || !IsMachineStateFolder(folder))
        return sources;
    for (const std::string& user : UsersStateFolders()) {
        // A user who never ran an update has no folder (nor a home, for many system users); one
        // that cannot be looked at is named as a history that could not be read.
        struct stat status {};
        const bool absent =
            stat(user.c_str(), &status) == 0 ? !S_ISDIR(status.st_mode) : errno == ENOENT || errno == ENOTDIR;
        if (!absent)
            sources.push_back(std::make_unique<HistorySource>(user));
    }
    return sources;
}

} // namespace

int RunHistory(const CliOptions& options)
{
    const std::string folder = StateFolder();
    if (folder.empty())
        return Fail(options.json, kErrorInput, kExitFailed, "velflash-cli history: %s", kNoStateFolder);
    std::vector<std::unique_ptr<HistorySource>> sources = Sources(folder);
    bool anyOpened = false;
    for (const auto& source : sources)
        anyOpened = source->Open() || anyOpened;
    if (!anyOpened)
        return Fail(options.json, kErrorInput, kExitFailed, "velflash-cli history: %s",
                    TerminalSafe(sources.front()->FirstError()));
    RecordPrinter printer(options.json);
    bool full = options.limit && *options.limit == 0;
    for (const auto& source : sources)
        if (!full)
            source->Advance(options);
    while (!full) {
        HistorySource* newest = Newest(sources);
        if (!newest)
            break;
        if (!printer.Add(*newest->Next()))
            return kExitFailed;
        full = options.limit && printer.Printed() >= *options.limit;
        newest->Advance(options);
    }
    std::uint64_t skipped = 0;
    std::uint64_t oversized = 0;
    bool unread = false;
    for (const auto& source : sources) {
        skipped += source->Skipped();
        oversized += source->Oversized();
        unread = unread || source->Unread();
    }
    if (!printer.Finish(sources.front()->Name(), unread))
        return kExitFailed;
    // Damaged lines do not hide the good ones; they are counted once, after them.
    if (skipped > 0)
        PrintLine(stderr, TranslateFormat(kFormatSkipped, std::to_string(skipped)));
    if (oversized > 0)
        PrintLine(stderr,
                  TranslateFormat(kFormatOversized, std::to_string(oversized), std::to_string(kMaxHistoryLineBytes)));
    // A file that could not be read is named; what the others held was shown all the same.
    bool allRead = true;
    for (const auto& source : sources)
        allRead = source->SayUnread() && allRead;
    return allRead ? kExitOk : kExitFailed;
}
