#pragma once
// A small file read whole, refused past a bound: signature, key and policy files.
#include <cstddef>
#include <string>

// Reads the regular file path whole into text. False, with the reason, when it cannot be opened
// or read, is no regular file or holds more than maxBytes; *missing says the file is not there (a link to nothing is
// there).
[[nodiscard]] bool ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string* text, bool* missing,
                                   std::string* err);
