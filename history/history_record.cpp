#include "history/history_record.h"

#include "update/update_event.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

Json OrNull(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

Json OrNull(std::uint32_t number)
{
    return number == 0 ? Json(nullptr) : Json(number);
}

Json Side(const HistoryImageSide& side)
{
    return {{"version", OrNull(side.version)}, {"slot", OrNull(side.slot)}};
}

// Whether the line's arrays and objects nest at most kMaxHistoryLineDepth deep, counted outside
// strings; a deeper line is refused before the parser builds it, so that nothing that later
// walks the value (printing it, freeing it) can run out of stack.
[[nodiscard]] bool ShallowEnough(const std::string& line)
{
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxHistoryLineDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The update's last error line as it is shown: a line without its line feed.
std::string WithoutLineFeed(const std::string& text)
{
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

} // namespace

std::string HistoryLine(const HistoryRecord& r)
{
    Json out;
    out["time"] = r.time;
    out["host"] = r.host;
    out["program"] = r.program;
    out["version"] = r.programVersion;
    out["adapter"] = r.adapter;
    out["driver"] = {{"path", OrNull(r.driverPath)},
                     {"simulated", r.driverSimulated ? Json(*r.driverSimulated) : Json(nullptr)}};
    out["chip"] = r.chip ? Json{{"manufacturer", *r.chip >> 8}, {"device", *r.chip & 0xFF}} : Json(nullptr);
    out["loader"] = OrNull(r.loaderVersion);
    out["before"] = Side(r.before);
    out["after"] = Side(r.after);
    out["image"] = {{"file", r.imageFile}, {"sha256", OrNull(r.imageSha256)}, {"version", OrNull(r.newVersion)}};
    if (r.signature)
        out["signature"] = {{"keyId", r.signature->keyId},
                            {"keyComment", r.signature->keyComment},
                            {"trustedComment", r.signature->trustedComment}};
    out["outcome"] = OutcomeClassName(r.outcome);
    out["error"] = OrNull(r.errorCode);
    out["lastError"] = OrNull(WithoutLineFeed(r.errorLine));
    out["durationMs"] = r.durationMs;
    out["callRecord"] = OrNull(r.callRecord);
    out["user"] = {{"uid", r.user.uid}, {"name", r.user.name ? Json(*r.user.name) : Json(nullptr)}};
    // Bytes of a file name that are no UTF-8 are replaced: the line stays valid JSON.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

[[nodiscard]] bool ParseHistoryLine(const std::string& line, nlohmann::ordered_json* record, std::string* err)
{
    if (!ShallowEnough(line)) {
        *err = "it nests deeper than " + std::to_string(kMaxHistoryLineDepth) + " levels";
        return false;
    }
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded())
        *err = "it is not JSON in UTF-8";
    else if (!parsed.is_object())
        *err = "it is not a JSON object";
    else if (!parsed.contains("time") || !parsed.contains("adapter"))
        *err = "it has no time or no adapter";
    else {
        *record = std::move(parsed);
        return true;
    }
    return false;
}
