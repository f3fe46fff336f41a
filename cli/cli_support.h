#pragma once
// Small pieces the commands share: argument checks, opening the adapter, output helpers.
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
inline constexpr const char* kTextAdapterBusy = "The adapter is in use by another program.";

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

// After a command other than update: the exit status, made a failure when standard output or
// standard error could not be written (a closed pipe, say), which is then said on standard error.
// A call log that could not be written whole is said last; the status stays.
int CheckedOutput(const char* command, int status);
