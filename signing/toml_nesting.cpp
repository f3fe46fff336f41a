#include "signing/toml_nesting.h"

#include <vector>

namespace {

// The index just past the string that begins at `at` (a quote), counting the line feeds it holds;
// the end of the text for a string that does not end, which the parser then refuses.
std::size_t SkipString(std::string_view text, std::size_t at, std::size_t* line)
{
    const char quote = text[at];
    const bool multiLine = text.substr(at, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    const bool escapes = quote == '"';
    std::size_t i = at + (multiLine ? 3 : 1);
    while (i < text.size()) {
        const char c = text[i];
        if (escapes && c == '\\') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++*line;
            i += 2;
            continue;
        }
        if (c == '\n') {
            if (!multiLine)
                return i;
            ++*line;
        }
        if (c == quote && (!multiLine || text.substr(i, 3) == text.substr(at, 3)))
            return i + (multiLine ? 3 : 1);
        ++i;
    }
    return text.size();
}

} // namespace

[[nodiscard]] bool TomlNestingWithin(std::string_view text, std::size_t maxDepth, std::size_t* line)
{
    *line = 1;
    // The depth at each open list or table, counting the dotted key that opened it.
    std::vector<std::size_t> open;
    std::size_t dots = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t base = open.empty() ? 0 : open.back();
        if (c == '"' || c == '\'') {
            i = SkipString(text, i, line);
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '[' || c == '{') {
            open.push_back(base + dots + 1);
            dots = 0;
            if (open.back() > maxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            if (!open.empty())
                open.pop_back();
            dots = 0;
        } else if (c == '.') {
            if (base + ++dots > maxDepth)
                return false;
        } else if (c == '=' || c == ',' || c == '\n') {
            dots = 0;
        }
        if (c == '\n')
            ++*line;
        ++i;
    }
    return true;
}
