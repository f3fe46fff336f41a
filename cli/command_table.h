#pragma once
// The commands of velflash-cli, one row each: what the command line takes for it, its help and
// the function that runs it.
#include "terminal/cli_options.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

struct CliCommand {
    const char* name;
    const char* help;         // what "velflash-cli NAME --help" prints, marked for translation
    std::size_t operands;     // how many operands it takes
    const char* operandNames; // as a usage error names them: "expects one FILE"
    // Adds the command's own options to its subcommand, each filling its field of options; null
    // when it has none.
    void (*addOptions)(CLI::App& command, CliOptions& options);
    // The usage error for options it takes only apart, or null; null when any combination goes.
    const char* (*conflict)(const CliOptions& options);
    // Returns the exit status.
    int (*run)(const CliOptions& options);
    // True when the exit status says only what the adapter runs (update, where a closed output
    // cancels); otherwise a failed write to standard output or error makes it 1.
    bool statusFromAdapter;
    // How many more operands it may take after those it needs.
    std::size_t optionalOperands;
};

std::span<const CliCommand> CliCommands();
// Null when no command has that name.
const CliCommand* FindCliCommand(std::string_view name);

// The help texts, as "velflash-cli --help" and "velflash-cli COMMAND --help" print them, in the
// user's language or (translated false) in English; an unknown command gets the program's help,
// which ends with the exit statuses.
std::string ProgramHelp(bool translated = true);
std::string CommandHelp(std::string_view name, bool translated = true);
