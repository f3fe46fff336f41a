#pragma once
// Text from image files and file names, made safe to print on a terminal.
#include <string>
#include <string_view>

// Shows control characters as visible escapes so that bytes taken from a file cannot move the
// cursor, change colours or retitle the window: C0 bytes (all of them, or all but the line feed
// when keepLineFeeds) and DEL as \xNN, C1 controls as \xNN when they stand as raw bytes outside
// valid UTF-8 and as \uNNNN when UTF-8 encodes them; Unicode's invisible format characters (the
// bidirectional controls, zero-width characters, tags and the like) and the line and paragraph
// separators as \uNNNN or \UNNNNNNNN. A backslash is doubled, so that a text
// cannot hold what looks like an escape. Everything else, valid UTF-8 included, passes through
// unchanged.
std::string TerminalSafe(std::string_view text, bool keepLineFeeds = false);
