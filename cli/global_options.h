#pragma once
// The options that stand before velflash-cli's command: which adapter, and a log of the calls.
#include <cstdint>
#include <string>

struct GlobalOptions {
    std::uint32_t adapter = 0;
    bool adapterGiven = false;
    std::string logPath; // empty: no log
};

// Takes the global options from the front of argv and leaves argv's index at the command.
// Returns -1 to go on, or the exit status to end with at once (2 after a usage error).
int ParseGlobalOptions(int argc, char** argv, int& next, GlobalOptions& options);

// The options as the program was started with them; set once by main.
const GlobalOptions& Options();
void SetOptions(const GlobalOptions& options);
