#pragma once
// velflash-cli update FILE --all: every adapter updated at once, one velflash-cli process per
// adapter, so that the driver library is never called from two threads of one process.
#include "cli/terminal_view.h"

#include <string>

// A child update is started with the hidden option --for-all: it prints a percentage line for
// every percent, and ends with a line for its parent: "versions", then the version current
// before and after the update, separated by tabs (empty when unknown). Not shown to the user.
inline constexpr const char* kVersionsLine = "versions\t";

// Returns the exit status: 0 when every adapter ends with the new image current or already
// held it, 1 otherwise, 3 when there is no adapter.
int RunUpdateAll(const std::string& file, TerminalView::Answer answer);
