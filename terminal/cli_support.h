#pragma once
// Small pieces the commands share: argument checks, opening the adapter, output helpers.
#include "i18n/mark.h"

#include "device/adapter.h"
#include "i18n/i18n.h"
#include "program/command_line_texts.h"
#include "program/error_codes.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A command's failure: with --json (json true) one object {"error": code, "message": english} on
// standard output, otherwise shown (the same in the user's language) as a line on standard error.
// Returns status.
int FailWith(bool json, const char* code, int status, const std::string& english, const std::string& shown);
// The same for a file a check refused before any adapter was opened: its JSON object also says
// "outcome": "refused".
int RefuseWith(bool json, const char* code, int status, const std::string& english, const std::string& shown);
// The same with the message made from a template and text arguments: JSON takes it in English.
template <class... Args>
int Fail(bool json, const char* code, int status, const char* format, const Args&... args)
{
    return FailWith(json, code, status, FormatTemplate(format, {std::string_view(args)...}),
                    TranslateFormat(format, args...));
}
// A usage error: "velflash-cli[ <command>]: <message>" and a pointer to --help; returns 2.
int UsageError(bool json, const std::string& command, const std::string& message);

// Why the adapter could not be opened: the driver failure line, and a second line that says
// why when that is known; with the JSON error code.
struct OpenFailureText {
    const char* code;
    std::string english; // for JSON
    std::string shown;   // in the user's language
};
OpenFailureText ExplainOpenFailure(const OpenError& error);
// Opens the chosen adapter through libVelDll.so into adapter, which closes it. On failure reports
// ExplainOpenFailure through FailWith; false.
[[nodiscard]] bool OpenAdapterOrExplain(bool json, std::optional<AdapterGuard>& adapter);

// Prints a text as one line: a text that already ends in a line feed gets no second one.
// False when the stream could not be written (a closed pipe, say). A caller that goes on printing
// may drop it: a command's streams are judged once, as it ends (CheckedOutput).
bool PrintLine(std::FILE* stream, const std::string& text);

std::string Hex(std::uint32_t value, int digits);

// Prints one JSON value as a line on standard output. Texts that are not valid UTF-8 get U+FFFD
// for their invalid bytes, so the output always parses.
void PrintJson(const nlohmann::ordered_json& value);

// After a command other than update: the exit status, made a failure when standard output or
// standard error could not be written (a closed pipe, say), which is then said on standard error.
// A call log that could not be written whole is said last; the status stays.
int CheckedOutput(const char* command, int status);
