#pragma once
// How deep a TOML text nests, judged from its characters before a parser builds it: a parser that
// recurses once for each part of a dotted key or each level of a list or table runs out of stack
// on a small file that nests thousands deep.
#include <cstddef>
#include <string_view>

// Levels counted: each part of a dotted key or table name and each list or inline table it sits in.
inline constexpr std::size_t kMaxTomlNesting = 16;

// True when nothing in text nests deeper than maxDepth, counted outside strings and comments;
// else false with the 1-based line where it first does.
[[nodiscard]] bool TomlNestingWithin(std::string_view text, std::size_t maxDepth, std::size_t* line);
