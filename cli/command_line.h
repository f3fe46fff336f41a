#pragma once
// velflash-cli's command line, parsed with CLI11: global options before or after the command,
// "--" ends the options, -y is --yes.
#include "cli/command_table.h"
#include "terminal/cli_options.h"

#include <optional>
#include <string>

struct ParsedCommandLine {
    CliOptions options;
    // The command to run; null when the program ends at once.
    const CliCommand* command = nullptr;
    // Set when the program ends at once: help or version (status 0, text on standard output) or
    // a usage error (status 2, the message in error).
    std::optional<int> exitNow;
    std::string text;         // help or version, to print on standard output
    std::string error;        // a usage error's message, without the program's name
    std::string errorCommand; // the command the error is about; empty for the global line
};

ParsedCommandLine ParseCliCommandLine(int argc, const char* const* argv);
