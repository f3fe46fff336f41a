/*
 * Formats one or two text arguments with snprintf, measuring first; if measuring fails, the format
 * comes back unchanged.
 */
#include "update/text_format.h"

#include <cstdio>

std::string FormatText(const char* format, const char* a, const char* b)
{
    const int size = b ? std::snprintf(nullptr, 0, format, a, b) : std::snprintf(nullptr, 0, format, a);
    if (size < 0)
        return format;
    // One byte more for the terminator, which pop_back removes.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    if (b)
        std::snprintf(text.data(), text.size(), format, a, b);
    else
        std::snprintf(text.data(), text.size(), format, a);
    text.pop_back();
    return text;
}
