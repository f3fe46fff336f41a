#pragma once
// The commands of velflash-cli. Each takes the parsed command line and returns the exit status.
#include "program/exit_status.h"
#include "terminal/cli_options.h"

int RunInspect(const CliOptions& options);
int RunPack(const CliOptions& options);
int RunInfo(const CliOptions& options);
int RunList(const CliOptions& options);
int RunUpdateCommand(const CliOptions& options);
int RunBackup(const CliOptions& options);
int RunHistory(const CliOptions& options);
int RunReport(const CliOptions& options);
int RunCheckDriver(const CliOptions& options);
// Installs the kit's driver table before the call log's layer goes over it, so that this
// process never loads the library it checks.
void PrepareCheckDriver();
int RunVerify(const CliOptions& options);
int RunCatalogue(const CliOptions& options);
