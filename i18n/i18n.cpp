#include "i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libintl.h>
#include <optional>
#include <vector>

namespace {

constexpr const char* kTextDomain = "velflash";

std::atomic<bool> g_ready{false};

bool IsCLocale(const char* name)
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
bool LeavesTheFolder(std::string_view language)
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

// The argument indices a template refers to, in order; nullopt for a malformed placeholder.
// Sequences other than %s, %N$s and %% are text.
struct Piece {
    std::string_view text; // literal text before the placeholder
    int argument;          // -1: none (the end), else the argument's index
};

std::vector<Piece> Split(std::string_view format)
{
    std::vector<Piece> pieces;
    std::string literal;
    std::size_t start = 0;
    int next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size())
            continue;
        if (format[i + 1] == '%') {
            pieces.push_back({format.substr(start, i + 1 - start), -1});
            start = i + 2;
            ++i;
            continue;
        }
        if (format[i + 1] == 's') {
            pieces.push_back({format.substr(start, i - start), next++});
            start = i + 2;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int number = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && number < 100)
            number = number * 10 + (format[j++] - '0');
        if (j > i + 1 && number > 0 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == 's') {
            pieces.push_back({format.substr(start, i - start), number - 1});
            start = j + 2;
            i = j + 1;
        }
    }
    pieces.push_back({format.substr(start), -1});
    return pieces;
}

// The template filled, or nullopt when it refers to an argument it is not given.
std::optional<std::string> Fill(std::string_view format, std::initializer_list<std::string_view> args)
{
    std::string out;
    for (const Piece& piece : Split(format)) {
        out += piece.text;
        if (piece.argument < 0)
            continue;
        if (static_cast<std::size_t>(piece.argument) >= args.size())
            return std::nullopt;
        out += args.begin()[piece.argument];
    }
    return out;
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
    if (std::optional<std::string> filled = Fill(format, args))
        return *filled;
    return std::string(format);
}

std::string TranslateFormatList(const char* format, std::initializer_list<std::string_view> args)
{
    if (std::optional<std::string> filled = Fill(Translate(format), args))
        return *filled;
    return FormatTemplate(format, args);
}
