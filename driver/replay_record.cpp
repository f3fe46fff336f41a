#include "driver/replay_record.h"

#include <fstream>
#include <sstream>

namespace sim {

namespace {

constexpr const char* kExports[] = {
    "VelOpen", "VelGetNumAvailAdapters", "VelAdapterGetHandle", "VelAdapterGetUsbRequest", "SysDriverHwRegisterSet",
    "VelClose"};

bool KnownExport(const std::string& name)
{
    for (const char* known : kExports)
        if (name == known)
            return true;
    return false;
}

// "0.001778 Name key=value key=value": the time, the export and its fields, none of them quoted.
bool ParseCall(const std::string& text, ReplayCall& call, std::string& why)
{
    std::istringstream in(text);
    std::string time;
    if (!(in >> time >> call.name)) {
        why = "a call line holds the time and the export's name";
        return false;
    }
    if (time.find_first_not_of("0123456789.") != std::string::npos) {
        why = "'" + time + "' is not a time";
        return false;
    }
    if (!KnownExport(call.name)) {
        why = "'" + call.name + "' is not an export of the library";
        return false;
    }
    for (std::string field; in >> field;) {
        const std::size_t equals = field.find('=');
        if (equals == std::string::npos || equals == 0) {
            why = "'" + field + "' is not key=value";
            return false;
        }
        call.fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
    }
    if (!call.Has("result")) {
        why = "the call has no result";
        return false;
    }
    return true;
}

} // namespace

std::string ReplayCall::Field(const std::string& key) const
{
    for (const auto& [k, v] : fields)
        if (k == key)
            return v;
    return {};
}

bool ReplayCall::Has(const std::string& key) const
{
    for (const auto& field : fields)
        if (field.first == key)
            return true;
    return false;
}

bool ReplayRecord::Load(const std::string& path, ReplayRecord& record, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the call record " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "cannot read the call record " + path;
        return false;
    }
    return Parse(text.str(), path, record, error);
}

bool ReplayRecord::Parse(const std::string& text, const std::string& name, ReplayRecord& record, std::string& error)
{
    record.calls.clear();
    std::istringstream in(text);
    std::size_t number = 0;
    bool headerSeen = false;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (!headerSeen) {
            std::istringstream head(line);
            std::string format, version;
            head >> format >> version;
            if (format != kReplayFormat) {
                error = name + ": not a call record (its first line does not begin with " + kReplayFormat + ")";
                return false;
            }
            if (version != kReplayVersion) {
                error = name + ": call record version " + version + " is not known; this library replays version "
                        + kReplayVersion;
                return false;
            }
            headerSeen = true;
            continue;
        }
        ReplayCall call;
        call.line = number;
        std::string why;
        if (!ParseCall(line, call, why)) {
            error = name + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        record.calls.push_back(std::move(call));
    }
    if (!headerSeen) {
        error = name + ": not a call record (it is empty)";
        return false;
    }
    return true;
}

} // namespace sim
