/*
 * Translates finished English update lines. TranslateUpdateText first looks a line up whole. It
 * then recovers arguments from a few known templates with Unfill and hands them to
 * TranslateUpdateTemplate, which translates the own verb through TranslateUpdateArguments before
 * filling. Lines that match nothing, or have no translation, come back unchanged.
 */
#include "i18n/update_text.h"

#include "i18n/i18n.h"
#include "update/update_texts.h"

#include <optional>
#include <string_view>
#include <vector>

namespace {

// The arguments that fill a template of %s placeholders to give text; nullopt when text is not
// that template filled. The first match wins when an argument holds the literal that follows it.
std::optional<std::vector<std::string>> Unfill(std::string_view format, std::string_view text)
{
    std::vector<std::string_view> literals;
    for (std::size_t start = 0;;) {
        const std::size_t at = format.find("%s", start);
        literals.push_back(format.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            break;
        start = at + 2;
    }
    // The size test keeps the leading and trailing literals from overlapping; with format "A %s B
    // %s C", "A x B y C" gives {"x", "y"} and "A x B y B z C" gives {"x", "y B z"}.
    if (!text.starts_with(literals.front()) || !text.ends_with(literals.back())
        || text.size() < literals.front().size() + literals.back().size())
        return std::nullopt;
    std::vector<std::string> args;
    std::size_t pos = literals.front().size();
    const std::size_t end = text.size() - literals.back().size();
    for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
        const std::size_t at = text.find(literals[i], pos);
        if (at == std::string_view::npos || at > end)
            return std::nullopt;
        args.emplace_back(text.substr(pos, at - pos));
        pos = at + literals[i].size();
    }
    if (literals.size() > 1)
        args.emplace_back(text.substr(pos, end - pos));
    return args;
}

} // namespace

std::vector<std::string> TranslateUpdateArguments(const std::string& format, std::vector<std::string> args)
{
    // The verb is one of the update's own words, translated with the template.
    if (format == kFormatFileFailed && !args.empty())
        for (const char* verb : {kVerbOpen, kVerbRead})
            if (args[0] == verb)
                args[0] = Translate(verb);
    return args;
}

std::string TranslateUpdateTemplate(const std::string& format, std::vector<std::string> args)
{
    args = TranslateUpdateArguments(format, std::move(args));
    // TranslateFormat needs a fixed argument pack, so only one and two arguments are spelled out;
    // any other count gets the template translated but unfilled.
    switch (args.size()) {
    case 1:
        return TranslateFormat(format.c_str(), args[0]);
    case 2:
        return TranslateFormat(format.c_str(), args[0], args[1]);
    default:
        return Translate(format);
    }
}

std::string TranslateUpdateText(const std::string& english)
{
    // A returned pointer other than english's own buffer is taken as a found translation.
    const char* whole = Translate(english.c_str());
    if (whole != english.c_str())
        return whole;
    if (auto args = Unfill(kFormatOlderQuestion, english))
        return TranslateUpdateTemplate(kFormatOlderQuestion, *args);
    if (auto args = Unfill(kFormatDecodeFailed, english))
        return TranslateUpdateTemplate(kFormatDecodeFailed, *args);
    if (auto args = Unfill(kFormatFileFailed, english)) {
        const bool ownVerb = (*args)[0] == kVerbOpen || (*args)[0] == kVerbRead;
        // A file-failed line whose verb is not one of the update's own words is returned as it
        // stands.
        return ownVerb ? TranslateUpdateTemplate(kFormatFileFailed, *args) : english;
    }
    const std::string_view question = kTextContinueQuestion;
    // The strict size test leaves a non-empty first part; only when that part has its own
    // translation is the translated question appended.
    if (english.size() > question.size() && std::string_view(english).ends_with(question)) {
        const std::string first = english.substr(0, english.size() - question.size());
        const char* translated = Translate(first.c_str());
        if (translated != first.c_str())
            return translated + std::string(Translate(kTextContinueQuestion));
    }
    return english;
}
