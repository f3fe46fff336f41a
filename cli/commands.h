#pragma once
// The commands of velflash-cli. Each takes the parsed command line and returns the exit status.
#include "cli/cli_options.h"
#include "cli/exit_status.h"

int RunInspect(const CliOptions& options);
int RunPack(const CliOptions& options);
int RunInfo(const CliOptions& options);
int RunList(const CliOptions& options);
int RunUpdateCommand(const CliOptions& options);
int RunBackup(const CliOptions& options);

// What "velflash-cli COMMAND --help" prints.
extern const char* const kInspectHelp;
extern const char* const kPackHelp;
extern const char* const kInfoHelp;
extern const char* const kListHelp;
extern const char* const kUpdateHelp;
extern const char* const kBackupHelp;
