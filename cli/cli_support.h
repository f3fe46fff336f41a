#pragma once
// Small pieces the commands share: argument checks, opening the adapter, output helpers.
#include <cstdint>
#include <string>
#include <vector>

// True when args holds exactly one of the given flag spellings (e.g. "-h", "--help").
bool HasFlag(const std::vector<std::string>& args, const char* flag);
bool WantsHelp(const std::vector<std::string>& args);
std::vector<std::string> Arguments(int argc, char** argv);
// Prints "velflash-cli <command>: <message>" and a pointer to --help on standard error; returns 2.
int UsageError(const char* command, const std::string& message);

// Opens adapter 0 through libVelDll.so. On failure prints the driver failure (and, when
// another program holds the adapter, a second line saying so) on standard error; false.
bool OpenAdapterOrExplain();

// Prints a text as one line: a text that already ends in a line feed gets no second one.
void PrintLine(std::FILE* stream, const std::string& text);

std::string Hex(std::uint32_t value, int digits);

// Writes bytes to path through a temporary file in the same folder, renamed into place only
// when everything was written, so a failed write never leaves a partial file under the name.
bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size, std::string& error);
