#pragma once
// One update as the history keeps it: one JSON object on one line.
#include "update/update_outcome.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct HistoryImageSide {
    std::string version;    // empty when unknown
    std::uint32_t slot = 0; // 0 when unknown
};

// The image file's valid signature: its key and the comment it signs.
struct HistorySignature {
    std::string keyId;
    std::string keyComment;
    std::string trustedComment;
};

// Who ran the update: the real user ID, and its name where the user database knows one.
struct HistoryUser {
    std::uint32_t uid = 0;
    std::optional<std::string> name;
};

struct HistoryRecord {
    std::string time; // UTC, as 2026-01-31T12:00:00Z
    std::string host;
    std::string program;
    std::string programVersion;
    std::uint32_t adapter = 0;
    std::string driverPath;              // empty when unknown
    std::optional<bool> driverSimulated; // unknown until the library says what it is
    std::optional<std::uint16_t> chip;   // manufacturer << 8 | device, once read
    std::string loaderVersion;
    HistoryImageSide before;
    HistoryImageSide after;
    std::string imageFile;
    std::string imageSha256;
    std::string newVersion;
    std::optional<HistorySignature> signature; // only for a file with a valid signature
    OutcomeClass outcome = OutcomeClass::Failed;
    std::string errorCode; // why the command failed before the update ran, or empty
    std::string errorLine; // the update's last error line, or empty
    std::uint64_t durationMs = 0;
    std::string callRecord; // the kept call record's path, or empty
    HistoryUser user;
};

// The record as one line, ending in a line feed.
std::string HistoryLine(const HistoryRecord& record);
// How deep a line's arrays and objects may nest; a record nests two deep.
inline constexpr std::size_t kMaxHistoryLineDepth = 16;

// A line of the history as JSON, in *record; false with why in *err for a line that is not a
// record (a cut-off last line, a hand edit, bytes that are no UTF-8, nesting deeper than
// kMaxHistoryLineDepth).
[[nodiscard]] bool ParseHistoryLine(const std::string& line, nlohmann::ordered_json* record, std::string* err);
