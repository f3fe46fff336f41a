#pragma once
// A text for a person, kept as data until someone reads it: the English template it was marked
// with (its message id, N_ from i18n/mark.h) and the arguments that fill the template's %s
// placeholders. Machine output and the call log take its English text; a front end shows it in
// the user's language (TranslateMessage in i18n/i18n.h), escaping what came from outside. Nothing
// here translates: the core builds messages without gettext.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MessageArg {
    std::string text;
    // A word of the program's own, marked for translation and translated with the template (the
    // verb of "Failed to %s file %s\n"); otherwise text from outside (a path, a version, a
    // reason from the system), shown as it is once made safe.
    bool ours = false;

    bool operator==(const MessageArg&) const = default;
};

struct Message {
    std::string id;
    std::vector<MessageArg> args;

    Message() = default;
    // A message without arguments, or a template with arguments from outside.
    Message(const char* english) : id(english ? english : "") {}
    Message(std::string english) : id(std::move(english)) {}
    Message(std::string format, std::vector<MessageArg> arguments) : id(std::move(format)), args(std::move(arguments))
    {
    }

    [[nodiscard]] bool empty() const { return id.empty(); }
    bool operator==(const Message&) const = default;
};

// A template filled with arguments from outside: Message(kFormatDecodeFailed, {path}) reads as
// MessageWith(kFormatDecodeFailed, path).
template <class... Texts>
Message MessageWith(const char* format, Texts&&... texts)
{
    return Message(format, {MessageArg{std::string(std::forward<Texts>(texts))}...});
}

// A text filter for TemplateFilled: null leaves the text as it is.
using TextFilter = std::string (*)(std::string_view);

// Fills a printf-style template with text arguments: %s takes the next argument, %1$s, %2$s, ...
// a numbered one (so a translation may reorder them), %% is a per cent sign; every other %
// sequence is text. The template's own text passes through own, each argument through arg.
// Nullopt when the template asks for an argument it is not given.
std::optional<std::string> TemplateFilled(std::string_view format, const std::vector<std::string_view>& args,
                                          TextFilter own = nullptr, TextFilter arg = nullptr);

// The message in English, as machine output and the call log carry it. A message without
// arguments is its id word for word (a per cent sign in it is no placeholder); a template that
// asks for an argument it is not given stands as it is.
std::string EnglishText(const Message& message);
