#include "history/history_record.h"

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
    out["outcome"] = r.outcome;
    out["error"] = OrNull(r.errorCode);
    out["lastError"] = OrNull(r.errorLine);
    out["durationMs"] = r.durationMs;
    out["callRecord"] = OrNull(r.callRecord);
    // Bytes of a file name that are no UTF-8 are replaced: the line stays valid JSON.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<nlohmann::ordered_json> ParseHistoryLine(const std::string& line)
{
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("time") || !parsed.contains("adapter"))
        return std::nullopt;
    return parsed;
}
