#pragma once
// Small pieces the commands share: argument checks, opening the adapter, output helpers.
#include "i18n/mark.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

struct CommandLine {
    std::vector<std::string> operands;
    std::set<std::string> flags;
    bool Has(const char* flag) const { return flags.count(flag) != 0; }
};

// Splits a command's arguments into the allowed flags and exactly `operands` operands (named
// in operandNames for the error message). Returns -1 to go on; otherwise the exit status the
// command returns at once: 0 after printing help for -h/--help, 2 after a usage error.
int ParseCommandLine(int argc, char** argv, const char* command, const char* help,
                     std::initializer_list<const char*> allowedFlags, std::size_t operands, const char* operandNames,
                     CommandLine& out);
// Prints "velflash-cli <command>: <message>" and a pointer to --help on standard error; returns 2.
int UsageError(const char* command, const std::string& message);

// The second line when another program holds the adapter.
inline constexpr const char* kTextAdapterBusy = N_("The adapter is in use by another program.");

// Opens adapter 0 through libVelDll.so. On failure prints the driver failure (and, when
// another program holds the adapter, a second line saying so) on standard error; false.
bool OpenAdapterOrExplain();

// Prints a text as one line: a text that already ends in a line feed gets no second one.
// False when the stream could not be written (a closed pipe, say).
bool PrintLine(std::FILE* stream, const std::string& text);

std::string Hex(std::uint32_t value, int digits);

// Prints one JSON value as a line on standard output. Texts that are not valid UTF-8 get U+FFFD
// for their invalid bytes, so the output always parses.
void PrintJson(const nlohmann::ordered_json& value);

// An input file read whole. It is opened without waiting, so a FIFO cannot block, and only a
// regular file is taken.
struct InputFile {
    bool opened = false;    // a regular file was opened
    std::uint64_t size = 0; // its size
    bool complete = false;  // bytes holds all of it (only when size <= the limit)
    std::vector<std::uint8_t> bytes;
};
InputFile ReadInputFile(const std::string& path, std::uint64_t maxSize);

// Output files are written as cp writes them, but whole or not at all. A target that does not
// exist becomes a new file (0666 less the umask). An existing regular file, or the regular file
// a symbolic link leads to, is replaced and keeps its mode (and, where allowed, its owner); the
// link stays. A target that is a folder, FIFO, socket or device, a dangling symbolic link, or a
// file the user may not write is refused and left as it is.
// Checks the target without writing; false with the reason in error.
bool CheckOutputTarget(const std::string& path, std::string& error);
// Writes bytes to a temporary file in the target's folder, syncs it, renames it over the target
// and syncs the folder; a failed write never leaves a partial file under the name.
bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size, std::string& error);

// After a command other than update: the exit status, made a failure when standard output or
// standard error could not be written (a closed pipe, say), which is then said on standard error.
int CheckedOutput(const char* command, int status);
