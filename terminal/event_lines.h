#pragma once
// An update's events as the lines a terminal shows, in the user's language, with text from outside
// escaped: the same for update and for each adapter of update --all, which only puts [N] before
// each line.
#include "update/update_event.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A message as a person reads it on a terminal: translated, the template's own line feeds kept,
// text from outside (file names, versions) escaped whole, line feeds included, so that a name
// cannot start a line of its own.
std::string ShownText(const Message& message);

struct ShownLines {
    std::FILE* stream = stdout;
    std::string text; // one line or several; a last line feed ends the last, and starts no other
};

// What a status line, error line, note or result shows, and where; empty for every other event.
// adapter: the adapter the final lines name.
std::vector<ShownLines> EventLines(const UpdateEvent& event, std::uint32_t adapter);
