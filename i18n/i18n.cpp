#include "i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libintl.h>
#include <vector>

namespace {

constexpr const char* kTextDomain = "velflash";

std::atomic<bool> g_ready{false};

[[nodiscard]] bool IsCLocale(const char* name)
{
    return !name || !std::strcmp(name, "C") || !std::strcmp(name, "POSIX");
}

// The value of the first of the variables that is set and not empty, or null.
const char* FirstSet(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return nullptr;
}

// The C library looks a catalogue up as <folder>/<language>/LC_MESSAGES/velflash.mo, so a
// language holding a '/', or "." or "..", would reach a catalogue outside the folder.
[[nodiscard]] bool LeavesTheFolder(std::string_view language)
{
    return language.find('/') != std::string_view::npos || language == "." || language == "..";
}

// Drops the entries of LANGUAGE that leave the catalogue folder and keeps the others in their
// order; with none left, LANGUAGE is unset. A value without such an entry is left as it is.
void DropPathsFromLanguage()
{
    const char* value = std::getenv("LANGUAGE");
    if (!value)
        return;
    const std::string_view list(value);
    std::vector<std::string_view> kept;
    bool dropped = false;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        start = end + 1;
        if (LeavesTheFolder(entry))
            dropped = true;
        else
            kept.push_back(entry);
    }
    if (!dropped)
        return;
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i)
        joined += (i ? ":" : "") + std::string(kept[i]);
    if (std::all_of(kept.begin(), kept.end(), [](std::string_view entry) { return entry.empty(); }))
        unsetenv("LANGUAGE");
    else
        setenv("LANGUAGE", joined.c_str(), 1);
}

std::string LocaleFolder()
{
    if (const char* folder = std::getenv("VELFLASH_LOCALEDIR"); folder && *folder)
        return folder;
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return (program.parent_path().parent_path() / "share" / "locale").string();
}

} // namespace

void InitTranslations()
{
    if (g_ready.load())
        return;
    DropPathsFromLanguage();
    // The messages' locale from the environment; a program that already set it (Qt's
    // application object sets them all) keeps its setting.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (IsCLocale(messages))
        messages = std::setlocale(LC_MESSAGES, "");
    if (IsCLocale(messages)) {
        // The C library ignores LANGUAGE in the C locale. A language asked for through LANGUAGE,
        // or through a locale this system lacks (LANG=de_DE.UTF-8 without that locale made),
        // is still honoured for the messages in the C.UTF-8 locale, which takes LANGUAGE.
        const char* language = FirstSet({"LANGUAGE"});
        if (!language) {
            const char* wanted = FirstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
            const std::string name = wanted ? std::string(wanted, std::strcspn(wanted, ".@")) : "";
            if (wanted && !IsCLocale(wanted) && std::strncmp(wanted, "C.", 2) != 0 && !LeavesTheFolder(name)) {
                setenv("LANGUAGE", name.c_str(), 0);
                language = wanted;
            }
        }
        if (language)
            std::setlocale(LC_MESSAGES, "C.UTF-8");
    }
    const std::string folder = LocaleFolder();
    if (!folder.empty())
        bindtextdomain(kTextDomain, folder.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
    g_ready.store(true);
}

const char* Translate(const char* english)
{
    if (!english || !*english || !g_ready.load())
        return english;
    return dgettext(kTextDomain, english);
}

std::string Translate(const std::string& english)
{
    return Translate(english.c_str());
}

std::string FormatTemplate(std::string_view format, std::initializer_list<std::string_view> args)
{
    return TemplateFilled(format, std::vector<std::string_view>(args)).value_or(std::string(format));
}

std::string TranslateFormatList(const char* format, std::initializer_list<std::string_view> args)
{
    const std::vector<std::string_view> texts(args);
    if (std::optional<std::string> filled = TemplateFilled(Translate(format), texts))
        return *filled;
    return TemplateFilled(format, texts).value_or(format);
}

std::string TranslateMessage(const Message& message, TextFilter own, TextFilter outside)
{
    if (message.args.empty()) {
        const char* shown = Translate(message.id.c_str());
        return own ? own(shown) : std::string(shown);
    }
    std::vector<std::string> words;
    words.reserve(message.args.size());
    for (const MessageArg& arg : message.args)
        words.push_back(arg.ours ? std::string(Translate(arg.text.c_str())) : arg.text);
    const std::vector<std::string_view> args(words.begin(), words.end());
    // Text from outside and a catalogue's words alike pass the outside filter: neither may add
    // a line of its own to what the template says.
    if (std::optional<std::string> shown = TemplateFilled(Translate(message.id.c_str()), args, own, outside))
        return *shown;
    if (std::optional<std::string> shown = TemplateFilled(message.id, args, own, outside))
        return *shown;
    return own ? own(message.id) : message.id;
}
