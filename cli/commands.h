#pragma once
// The commands of velflash-cli. Each takes the arguments after its name and returns the exit status.

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDriver = 3;

int RunInspect(int argc, char** argv);
int RunPack(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunList(int argc, char** argv);
int RunUpdateCommand(int argc, char** argv);
int RunBackup(int argc, char** argv);
