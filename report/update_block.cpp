/*
 * Builds the JSON block for one update from its history line, its kept call record or both, and
 * renders text from that block alone. UpdateBlockJson takes each field from the history line first
 * and falls back to the call record's header. AddRecord then adds the record's facts,
 * OutcomeAdvice picks the advice from the outcome and error code, and the text helpers read only
 * the finished block. The lookups accept null pointers and values of the wrong JSON type and turn
 * them into null, so a block can still be made from partial or malformed sources.
 */
#include "report/update_block.h"

#include "catalogue/catalogue_load.h"
#include "report/result_codes.h"
#include "session/recorded_update.h"
#include "signing/image_admission.h"

#include <algorithm>
#include <iterator>

namespace {

using Json = nlohmann::ordered_json;

// Shown in place of any value the sources do not give.
constexpr const char* kUnknown = "unknown";
// The error codes of an image refused before the adapter was written.
const std::string kRefusalCodes[] = {kErrorSignatureMissing,  kErrorSignatureInvalid,  kErrorKeyUntrusted,
                                     kErrorPolicyRefused,     kErrorSha256Mismatch,    kErrorCatalogueExpired,
                                     kErrorCatalogueRollback, kErrorCatalogueMismatch, kErrorImageMismatch};

// The string at key of object, or null when it is missing or no string.
Json StringAt(const Json* object, const char* key)
{
    // A null pointer or a non-object gives null, so a chain such as StringAt(ObjectAt(line,
    // "before"), "version") is null when any level is missing.
    if (object == nullptr || !object->is_object())
        return nullptr;
    const auto found = object->find(key);
    // A present value that is not a string, such as a number, counts as missing.
    return found != object->end() && found->is_string() ? *found : Json();
}

const Json* ObjectAt(const Json* object, const char* key)
{
    if (object == nullptr || !object->is_object())
        return nullptr;
    const auto found = object->find(key);
    // The pointer points into object and stays valid only while object lives unchanged.
    return found != object->end() && found->is_object() ? &*found : nullptr;
}

std::string TextOr(const Json& value, const std::string& otherwise = kUnknown)
{
    // A null or numeric value gives "unknown", or the otherwise text when one is passed.
    return value.is_string() ? value.get<std::string>() : otherwise;
}

Json BooleanAt(const Json* object, const char* key)
{
    if (object == nullptr || !object->is_object())
        return nullptr;
    const auto found = object->find(key);
    // Works like StringAt but for booleans, so "simulated": "yes" gives null.
    return found != object->end() && found->is_boolean() ? *found : Json();
}

// The first of the values that is not null.
Json FirstOf(std::initializer_list<Json> values)
{
    // The order of values is the order of preference: {null, "x"} gives "x", and all nulls give
    // null.
    for (const Json& value : values)
        if (!value.is_null())
            return value;
    return nullptr;
}

Json TextOrNull(const std::string& text)
{
    // An empty header field means the record did not say, so it becomes null and FirstOf moves on
    // to the next value.
    return text.empty() ? Json() : Json(text);
}

Json UserJson(const Json* line)
{
    const Json* user = ObjectAt(line, "user");
    // The whole user is null unless uid is an unsigned number, which lets UserText read it as
    // uint64 without a check; name may still be null.
    if (user == nullptr || !user->contains("uid") || !(*user)["uid"].is_number_unsigned())
        return nullptr;
    return {{"uid", (*user)["uid"]}, {"name", StringAt(user, "name")}};
}

Json SignerJson(const Json* line)
{
    // With no signature object the signer is null; with one, each of the three keys is a string or
    // null.
    const Json* signature = ObjectAt(line, "signature");
    if (signature == nullptr)
        return nullptr;
    return {{"keyId", StringAt(signature, "keyId")},
            {"keyComment", StringAt(signature, "keyComment")},
            {"trustedComment", StringAt(signature, "trustedComment")}};
}

} // namespace

nlohmann::ordered_json FirstFailedJson(const FailedCall& call)
{
    // The request text goes under "register" for a register call and under "request" otherwise.
    // For example, registerCall true with request "0x10" gives request null and register "0x10";
    // an empty non-register request gives null.
    const ResultCode& code = ResultCodeOf(call.result);
    return {{"number", call.number},
            {"call", call.call},
            {"request", call.request.empty() || call.registerCall ? Json() : Json(call.request)},
            {"register", call.registerCall ? Json(call.request) : Json()},
            {"address", TextOrNull(call.address)},
            {"result", call.result},
            {"resultName", code.name},
            {"resultMeaning", code.meaning}};
}

namespace {

// Why an update that did not succeed shows no failed call: what its history says it ended on.
Json NoFailedCallReason(const Json& block)
{
    // Needs block to already hold "lastError" and "error", which UpdateBlockJson sets before
    // AddRecord. The update's own last error is named before an error from before the run.
    if (block["lastError"].is_string())
        return "no driver call failed; the update stopped on: " + block["lastError"].get<std::string>();
    if (block["error"].is_string())
        return "no driver call failed; the program stopped before the update ran: " + block["error"].get<std::string>();
    return "no driver call failed, and the history names no error for it";
}

bool Succeeded(const Json& outcome)
{
    // Outcomes that need no reason for the missing failed call.
    static const char* const kQuiet[] = {"updated", "already-current", "declined", "would-update"};
    for (const char* word : kQuiet)
        if (outcome == word)
            return true;
    return false;
}

void AddRecord(Json& block, const KeptRecordFacts* record)
{
    // Every record's member name is given, even for a record that could not be read.
    block["callRecord"] = record != nullptr ? Json(record->member) : Json();
    // Every block has every key, null where nothing says it.
    for (const char* key : {"callRecordError", "shownLeftOut", "calls", "firstFailed", "after", "laterCalls",
                            "laterFailed", "noFailedCall"})
        block[key] = nullptr;
    Json shown = Json::array();
    // With no record, or one that was not read, only lastError can show what the user saw, and the
    // call keys stay null. callRecordError is null without a record and holds the unread reason
    // for an unread one.
    if (record == nullptr || !record->read) {
        block["callRecordError"] = record != nullptr ? Json(record->unread) : Json();
        if (block["lastError"].is_string())
            shown.push_back("error: " + block["lastError"].get<std::string>());
        block["shown"] = shown;
        return;
    }
    const CallRecordSummary& summary = record->summary;
    for (const std::string& line : summary.shown)
        shown.push_back(line);
    block["shown"] = shown;
    block["shownLeftOut"] = summary.shownLeftOut;
    block["calls"] = summary.calls;
    if (summary.firstFailed) {
        block["firstFailed"] = FirstFailedJson(*summary.firstFailed);
        // after, laterCalls and laterFailed are set only together with firstFailed, and
        // AfterFailureText reads all three.
        block["after"] = AfterFailureName(summary.After());
        block["laterCalls"] = summary.laterCalls;
        block["laterFailed"] = summary.laterFailed;
    } else {
        block["firstFailed"] = nullptr;
        // Reads block["outcome"], so the outcome must already be set. A succeeded outcome leaves
        // noFailedCall null.
        block["noFailedCall"] = Succeeded(block["outcome"]) ? Json() : NoFailedCallReason(block);
    }
}

} // namespace

nlohmann::ordered_json UpdateBlockJson(const UpdateBlockSources& sources)
{
    const Json* line = sources.line;
    // The summary is used only when the record was read. Otherwise a default header is used, and
    // its empty fields turn to null through TextOrNull.
    const CallRecordSummary* summary =
        sources.record != nullptr && sources.record->read ? &sources.record->summary : nullptr;
    const CallRecordHeader header = summary != nullptr ? summary->header : CallRecordHeader{};
    Json block;
    // The history line wins and the record header fills in.
    block["time"] = FirstOf({StringAt(line, "time"), TextOrNull(header.date)});
    block["program"] = FirstOf({StringAt(line, "program"), TextOrNull(header.program)});
    block["programVersion"] = FirstOf({StringAt(line, "version"), TextOrNull(header.version)});
    block["host"] = StringAt(line, "host");
    block["user"] = UserJson(line);
    // The adapter number comes from the line when it is an unsigned number. Otherwise it comes
    // from the header only when the summary says the header named one (headerAdapter), and it is
    // null else.
    block["adapter"] = line != nullptr && line->value("adapter", Json()).is_number_unsigned() ? (*line)["adapter"]
                       : summary != nullptr && summary->headerAdapter                         ? Json(header.adapter)
                                                                                              : Json();
    const Json* image = ObjectAt(line, "image");
    block["image"] = {{"file", FirstOf({StringAt(image, "file"), TextOrNull(header.image.name)})},
                      {"version", StringAt(image, "version")},
                      {"sha256", FirstOf({StringAt(image, "sha256"), TextOrNull(header.image.sha256)})}};
    block["signer"] = SignerJson(line);
    block["versionBefore"] = StringAt(ObjectAt(line, "before"), "version");
    block["versionAfter"] = StringAt(ObjectAt(line, "after"), "version");
    // A record's outcome is empty when the update never ended, which becomes null.
    const std::string recordOutcome = sources.record != nullptr ? sources.record->outcome : std::string();
    block["outcome"] = FirstOf({StringAt(line, "outcome"), TextOrNull(recordOutcome)});
    block["error"] = StringAt(line, "error");
    block["lastError"] = StringAt(line, "lastError");
    // Must come after outcome, error and lastError are set, since AddRecord reads them.
    AddRecord(block, sources.record);
    const Json* driver = ObjectAt(line, "driver");
    const Json path = FirstOf({StringAt(driver, "path"), TextOrNull(header.library)});
    // The hash is asked for only when the path is a string and a callback is given. An empty
    // answer makes sha256Now null.
    const std::string sha256 = path.is_string() && sources.driverSha256 ? sources.driverSha256(path) : std::string();
    block["driver"] = {
        {"path", path}, {"simulated", BooleanAt(driver, "simulated")}, {"sha256Now", TextOrNull(sha256)}};
    block["kernelNow"] = TextOrNull(sources.kernel);
    // An unknown outcome or version becomes an empty string, which OutcomeAdvice handles.
    const std::string outcome = block["outcome"].is_string() ? block["outcome"].get<std::string>() : std::string();
    const std::string after =
        block["versionAfter"].is_string() ? block["versionAfter"].get<std::string>() : std::string();
    block["advice"] = OutcomeAdvice(outcome, TextOr(block["error"], ""), after);
    return block;
}

namespace {

std::string UserText(const Json& user)
{
    // By UserJson's rule, user is either null or has an unsigned uid.
    if (user.is_null())
        return kUnknown;
    // For example, {"uid": 1000, "name": null} gives "uid 1000".
    return "uid " + std::to_string(user["uid"].get<std::uint64_t>())
           + (user["name"].is_string() ? " (" + user["name"].get<std::string>() + ")" : std::string());
}

std::string SignerText(const Json& signer)
{
    if (signer.is_null())
        return "none recorded (no valid signature, or a history line from before signers were kept)";
    return "key " + TextOr(signer["keyId"]) + " (" + TextOr(signer["keyComment"], "no comment")
           + "), trusted comment: " + TextOr(signer["trustedComment"], "none");
}

std::string DriverText(const Json& driver)
{
    std::string text = TextOr(driver["path"]);
    // Three cases: simulated, not simulated, or no boolean recorded.
    text += driver["simulated"].is_boolean() ? (driver["simulated"].get<bool>() ? ", simulated" : ", not simulated")
                                             : ", simulated or not: unknown";
    return text + ", SHA-256 of the file now: " + TextOr(driver["sha256Now"], "not readable");
}

std::string RecordLines(const Json& block)
{
    if (block["callRecord"].is_null())
        return "  call record: none kept\n";
    std::string text = "  call record: " + block["callRecord"].get<std::string>();
    // An unread record has its calls and firstFailed left null, so the text stops at the reason.
    if (block["callRecordError"].is_string())
        return text + ", not read: " + block["callRecordError"].get<std::string>() + "\n";
    // calls is a number whenever the record was read, because AddRecord sets it on that path.
    text += ", " + std::to_string(block["calls"].get<std::size_t>()) + " calls\n";
    // noFailedCall is null for a succeeded outcome, so such an update adds no line here.
    if (!block["firstFailed"].is_null())
        text += "  first failed call: " + FailedCallText(block["firstFailed"])
                + "\n  after it: " + AfterFailureText(block) + "\n";
    else if (block["noFailedCall"].is_string())
        text += "  " + block["noFailedCall"].get<std::string>() + "\n";
    return text;
}

} // namespace

std::string FailedCallText(const nlohmann::ordered_json& call)
{
    // Expects the shape FirstFailedJson makes: number and call must be present.
    std::string text = std::to_string(call["number"].get<std::size_t>()) + ", " + call["call"].get<std::string>();
    if (call["request"].is_string())
        text += " request " + call["request"].get<std::string>();
    if (call["register"].is_string())
        text += " register " + call["register"].get<std::string>();
    if (call["address"].is_string())
        text += " at address " + call["address"].get<std::string>();
    return text + ", result " + NamedResult(call["result"].get<std::string>());
}

std::string AfterFailureText(const nlohmann::ordered_json& entry)
{
    const std::string later = std::to_string(entry["laterCalls"].get<std::size_t>());
    const std::string after = entry["after"].get<std::string>();
    // after holds one of AfterFailureName's names. Any name other than the two compared here is
    // taken as no call following.
    if (after == AfterFailureName(AfterFailure::AdapterStopped))
        return "every later call failed (" + later + " calls): the adapter stopped answering";
    if (after == AfterFailureName(AfterFailure::IsolatedRefusal))
        return std::to_string(entry["laterFailed"].get<std::size_t>()) + " of " + later
               + " later calls failed: the adapter went on answering (isolated refusals)";
    return "no call to the adapter followed";
}

std::string UpdateBlockText(const nlohmann::ordered_json& block, const std::string& title)
{
    const Json& image = block["image"];
    std::string text =
        title + ": " + TextOr(block["time"]) + ", adapter "
        + (block["adapter"].is_number() ? std::to_string(block["adapter"].get<std::uint32_t>()) : std::string(kUnknown))
        + ": " + TextOr(block["outcome"]) + "\n";
    // A missing programVersion gives an empty string, leaving a double space before "on".
    text += "  program: " + TextOr(block["program"]) + " " + TextOr(block["programVersion"], "") + " on "
            + TextOr(block["host"]) + ", run by " + UserText(block["user"]) + "\n";
    text += "  image file: " + TextOr(image["file"]) + ", version " + TextOr(image["version"]) + ", SHA-256 "
            + TextOr(image["sha256"]) + "\n";
    text += "  signed by: " + SignerText(block["signer"]) + "\n";
    text += "  version: " + TextOr(block["versionBefore"]) + " before, " + TextOr(block["versionAfter"]) + " after\n";
    text += "  outcome: " + TextOr(block["outcome"]);
    if (block["error"].is_string())
        text += ", error code " + block["error"].get<std::string>();
    // shown is always an array, because AddRecord sets it on every path.
    text += "\n  the user saw:" + std::string(block["shown"].empty() ? " no line kept\n" : "\n");
    for (const Json& line : block["shown"])
        text += "    " + line.get<std::string>() + "\n";
    // shownLeftOut is null unless the record was read.
    if (block["shownLeftOut"].is_number() && block["shownLeftOut"].get<std::size_t>() > 0)
        text += "    (" + std::to_string(block["shownLeftOut"].get<std::size_t>()) + " more lines in the record)\n";
    text += RecordLines(block);
    text += "  driver: " + DriverText(block["driver"]) + "\n";
    text += "  kernel now: " + TextOr(block["kernelNow"]) + "\n";
    return text + "  advice: " + block["advice"].get<std::string>() + "\n";
}

std::string OutcomeAdvice(const std::string& outcome, const std::string& errorCode, const std::string& after)
{
    // Named in the advice for a cancelled or failed run.
    const std::string runs = after.empty() ? "the version under \"Flash now\"" : after;
    // A line written before refusals had an outcome of their own says failed with the code.
    if (outcome == "refused"
        || std::find(std::begin(kRefusalCodes), std::end(kRefusalCodes), errorCode) != std::end(kRefusalCodes))
        return "Nothing was written: the image was refused before the update (error code " + errorCode
               + "); give the user an image the trusted keys and the install policy admit, or have the "
                 "administrator change them.";
    // Reached only when no refusal code matched, so "failed" with a refusal code such as
    // kErrorSha256Mismatch already got the refusal advice above.
    if (outcome == "failed" && !errorCode.empty())
        return "Nothing was written: the program stopped before the update ran (error code " + errorCode
               + "); the error line above says why, and the user may try again once it is mended.";
    if (outcome == "updated")
        return "Nothing to do: the new image runs once the adapter has been powered off and on.";
    if (outcome == "already-current")
        return "Nothing to do: the adapter already ran this image and nothing was written.";
    if (outcome == "declined")
        return "Nothing was written: the user answered no to the question.";
    if (outcome == "would-update")
        return "Nothing was written: it was a dry run.";
    if (outcome == "cancelled")
        return "Nothing is lost: the update was cancelled and the adapter runs " + runs
               + "; the user may run it again when ready.";
    // A failed outcome with an empty error code means the update itself ran and failed.
    if (outcome == "failed")
        return "The adapter runs " + runs
               + ": have the user check the cable and the power, run velflash-cli info and update again; if it "
                 "fails again, the first failed call and the driver above say where.";
    if (outcome == "unconfirmed")
        return "The new image was written but not confirmed: have the user power the adapter off and on, run "
               "velflash-cli info, and update again if it does not run the new version.";
    if (outcome == "interrupted")
        return "The program was ended during the update: have the user run velflash-cli info to see which image "
               "the adapter runs, and update again.";
    // Any other outcome, including an empty one.
    return "The outcome is not known: read the call record and the journal in this bundle.";
}
