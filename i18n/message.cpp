/*
 * Fills printf-style templates with text arguments. Split cuts a template into pieces, each
 * holding literal text and at most one argument index. TemplateFilled walks those pieces, sending
 * literals and arguments through separate filters, and gives up when an index has no argument.
 * EnglishText builds on TemplateFilled and falls back to the template itself.
 */
#include "i18n/message.h"

namespace {

struct Piece {
    std::string_view text; // literal text before the placeholder
    int argument;          // -1: none (the end, or a per cent sign), else the argument's index
};

std::vector<Piece> Split(std::string_view format)
{
    std::vector<Piece> pieces;
    std::size_t start = 0;
    int next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size())
            continue;
        if (format[i + 1] == '%') {
            // The piece's text runs through the first '%', so "50%%" yields "50%" and the second
            // sign is skipped.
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
        // The number < 100 test stops after three digits, so a long digit run cannot overflow int;
        // "%1234$s" then fails the '$' test and stays text.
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

std::string Filtered(std::string_view text, TextFilter filter)
{
    return filter ? filter(text) : std::string(text);
}

} // namespace

std::optional<std::string> TemplateFilled(std::string_view format, const std::vector<std::string_view>& args,
                                          TextFilter own, TextFilter arg)
{
    std::string out;
    for (const Piece& piece : Split(format)) {
        out += Filtered(piece.text, own);
        if (piece.argument < 0)
            continue;
        // Numbered and unnumbered placeholders are counted apart, so "%2$s" with one argument ends
        // here with nullopt.
        if (static_cast<std::size_t>(piece.argument) >= args.size())
            return std::nullopt;
        out += Filtered(args[static_cast<std::size_t>(piece.argument)], arg);
    }
    return out;
}

std::string EnglishText(const Message& message)
{
    // Without arguments the id is returned raw, so "100%%" keeps both signs.
    if (message.args.empty())
        return message.id;
    std::vector<std::string_view> args;
    for (const MessageArg& arg : message.args)
        args.emplace_back(arg.text);
    return TemplateFilled(message.id, args).value_or(message.id);
}
