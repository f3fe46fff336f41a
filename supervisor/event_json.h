#pragma once
// An update's events as JSON objects, one per line: what update --json prints and what each
// child of update --all sends its parent. The texts stay as the update words them.
#include "digest/sha256.h"
#include "update/update_event.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// The version of the event format; the first event of a stream carries it.
inline constexpr int kEventSchema = 1;

// {"event": "start", "schema": 1, "program", "version", "adapter", "file", "dryRun", "driver",
// "fileSha256", "imageSha256"}.
nlohmann::ordered_json StartEventJson(std::uint32_t adapter, const std::string& file, bool dryRun,
                                      const nlohmann::ordered_json& driver, const ImageFileDigests& digests);
// The file's and the image's digests under their keys, null where unknown.
void AddDigestsJson(nlohmann::ordered_json& out, const ImageFileDigests& digests);
// One event. errorCode: for a Result, the command's failure code (the adapter could not be
// opened, say), or empty.
nlohmann::ordered_json EventToJson(const UpdateEvent& event, const std::string& errorCode = {});

// An event read back; false for a line that is no event of an update (start, or anything else).
struct ParsedEvent {
    UpdateEvent event;
    std::string errorCode;
};
[[nodiscard]] bool EventFromJson(const nlohmann::json& object, ParsedEvent& parsed);
