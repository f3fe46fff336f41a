/*
 * Converts update events to JSON objects and back. EventToJson writes the kind's name first, since
 * ordered_json keeps insertion order, followed only by the fields that kind uses. EventFromJson
 * matches names against the fixed value arrays below and leaves any field that is absent or of the
 * wrong type at its default. Empty texts and zero slots are written as null and read back as empty
 * and zero, so those values survive the round trip.
 */
#include "supervisor/event_json.h"

#include "update/update_rules.h"
#include "velflash_version.h"

#include <array>

namespace {

using Json = nlohmann::ordered_json;

// Only kinds listed here are searched by FromName, so a line naming any other kind makes
// EventFromJson return false.
constexpr std::array kKinds = {
    UpdateEventKind::Status,   UpdateEventKind::Error,  UpdateEventKind::StepPercent, UpdateEventKind::OverallPercent,
    UpdateEventKind::Question, UpdateEventKind::Answer, UpdateEventKind::Note,        UpdateEventKind::Committed,
    UpdateEventKind::Complete, UpdateEventKind::Result,
};
// An id not listed here leaves the event's question at its default rather than rejecting the line.
constexpr std::array kQuestions = {QuestionId::Loader, QuestionId::Older, QuestionId::Write};
// A Result whose outcome is not listed here is rejected as a whole.
constexpr std::array kOutcomes = {OutcomeClass::Updated,     OutcomeClass::AlreadyCurrent, OutcomeClass::Declined,
                                  OutcomeClass::Cancelled,   OutcomeClass::Failed,         OutcomeClass::WouldUpdate,
                                  OutcomeClass::Unconfirmed, OutcomeClass::Refused,        OutcomeClass::Interrupted};

// Linear search comparing text with each value's name; on no match value is left untouched and
// false is returned.
template <typename Enum, std::size_t N>
bool FromName(const std::array<Enum, N>& values, const char* (*name)(Enum), const std::string& text, Enum& value)
{
    for (Enum candidate : values) {
        if (text == name(candidate)) {
            value = candidate;
            return true;
        }
    }
    return false;
}

// An empty text becomes JSON null; TextOf turns that null back into an empty string because null
// is not a string.
Json OrNull(const std::string& text)
{
    return text.empty() ? Json() : Json(text);
}

// A line as JSON carries it: some of the update's lines end in a line feed of their own.
std::string JsonLine(std::string text)
{
    // Every trailing line feed goes, so "done\n\n" becomes "done".
    while (text.ends_with('\n'))
        text.pop_back();
    return text;
}

// Slot 0 means no slot and is written as null; SlotOf maps null and absence back to 0.
Json OrNull(std::uint32_t slot)
{
    return slot == 0 ? Json() : Json(slot);
}

// A missing key or a value of another type, null included, yields an empty string.
std::string TextOf(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// False unless the key holds the boolean true; a missing key or a value such as 1 or "true" gives
// false.
[[nodiscard]] bool FlagOf(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Only unsigned integers count, so a negative, fractional or string value reads as slot 0.
std::uint32_t SlotOf(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() ? found->get<std::uint32_t>() : 0;
}

// The message an event's text, template and arguments carry. The template is taken where every
// argument came with it; the update's own words among the arguments are marked again, since the
// stream gives them as plain text.
Message MessageFromJson(const nlohmann::json& object)
{
    const std::string format = TextOf(object, "template");
    const auto args = object.find("args");
    // A template without args is the case EventToJson writes for an argument-less id ending in a
    // line feed. For example, id "Done.\n" gives text "Done." plus template "Done.\n", and the
    // template alone becomes the message here.
    if (!format.empty() && args == object.end())
        return Message(format);
    // Without a template, or with args that are not a non-empty array, the plain text is used
    // instead.
    if (format.empty() || args == object.end() || !args->is_array() || args->empty())
        return Message(TextOf(object, "text"));
    Message message(format, {});
    for (const auto& arg : *args) {
        // One non-string argument makes the whole template unusable, so the plain text is used
        // instead.
        if (!arg.is_string())
            return Message(TextOf(object, "text"));
        message.args.push_back({arg.get<std::string>()});
    }
    MarkOwnWords(message);
    return message;
}

} // namespace

Json StartEventJson(std::uint32_t adapter, const std::string& file, bool dryRun, const Json& driver,
                    const ImageFileDigests& digests)
{
    Json out = {
        {"event", "start"},   {"schema", kEventSchema}, {"program", "velflash-cli"}, {"version", kVelFlashVersion},
        {"adapter", adapter}, {"file", file},           {"dryRun", dryRun},          {"driver", driver}};
    AddDigestsJson(out, digests);
    return out;
}

void AddDigestsJson(Json& out, const ImageFileDigests& digests)
{
    // An unknown digest is written as null under its key, not left out.
    out["fileSha256"] = digests.file ? Json(*digests.file) : Json();
    out["imageSha256"] = digests.image ? Json(*digests.image) : Json();
}

Json EventToJson(const UpdateEvent& event, const std::string& errorCode)
{
    Json out = {{"event", EventKindName(event.kind)}};
    // A line made from a template carries it and its arguments too, so that a reader can show
    // it in another language and escape the arguments alone.
    // A line whose text lost its line feed names its template too, so that a reader finds it in
    // the catalogue as it is.
    const auto addTemplate = [&] {
        // Lines without arguments normally carry only text, because the template would repeat it.
        if (event.message.args.empty()) {
            if (event.message.id.ends_with('\n'))
                out["template"] = event.message.id;
            return;
        }
        out["template"] = event.message.id;
        out["args"] = Json::array();
        for (const MessageArg& arg : event.message.args)
            out["args"].push_back(arg.text);
    };
    // Committed and Complete carry only their name; both percent kinds carry only the number.
    switch (event.kind) {
    case UpdateEventKind::Status:
    case UpdateEventKind::Note:
        out["text"] = JsonLine(event.Text());
        addTemplate();
        break;
    case UpdateEventKind::Error:
        out["text"] = JsonLine(event.Text());
        if (event.loadError)
            out["stage"] = "load";
        addTemplate();
        break;
    case UpdateEventKind::StepPercent:
    case UpdateEventKind::OverallPercent:
        out["percent"] = event.percent;
        break;
    case UpdateEventKind::Question:
        out["id"] = QuestionName(event.question);
        out["text"] = JsonLine(event.Text());
        addTemplate();
        break;
    case UpdateEventKind::Answer:
        out["id"] = QuestionName(event.question);
        out["yes"] = event.yes;
        break;
    case UpdateEventKind::Committed:
    case UpdateEventKind::Complete:
        break;
    case UpdateEventKind::Result: {
        const UpdateOutcome& o = event.outcome;
        out["outcome"] = OutcomeClassName(o.outcome);
        out["committed"] = o.committed;
        out["newImageCurrent"] = o.newImageCurrent;
        out["flashWritten"] = o.flashWritten;
        out["cancelled"] = o.cancelled;
        out["dryRun"] = o.dryRun;
        out["loaded"] = o.loaded;
        // Versions that are empty become null; "after" is computed by VersionAfter and read back
        // as afterVersion.
        out["before"] = OrNull(o.previousVersion);
        out["after"] = OrNull(o.VersionAfter());
        // What a loader that checks header and tag block only started, where it was another image.
        out["beforeHeaderOnly"] =
            o.headerOnlySlot == 0 ? Json() : Json{{"version", o.headerOnlyVersion}, {"slot", o.headerOnlySlot}};
        out["newVersion"] = OrNull(o.newVersion);
        out["targetSlot"] = OrNull(o.targetSlot);
        out["eraseSlot"] = OrNull(o.eraseSlot);
        out["eraseSlots"] = o.eraseSlots;
        // Trimmed first, so a lastError of just "\n" also becomes null.
        out["lastError"] = OrNull(JsonLine(o.lastError));
        out["error"] = OrNull(errorCode);
        // The digest of the image the update built and wrote (or would write).
        out["imageSha256"] = OrNull(o.imageSha256);
        break;
    }
    }
    return out;
}

[[nodiscard]] bool EventFromJson(const nlohmann::json& object, ParsedEvent& parsed)
{
    // Anything other than an object, an array or a number for instance, is not an event.
    if (!object.is_object())
        return false;
    UpdateEvent& event = parsed.event;
    // The event and the errorCode are reset so that nothing from an earlier parse into the same
    // ParsedEvent is carried over.
    event = {};
    parsed.errorCode.clear();
    if (!FromName(kKinds, EventKindName, TextOf(object, "event"), event.kind))
        return false;
    // Message, stage, percent, question and yes are read for every kind; whatever a kind does not
    // carry stays at its default.
    event.message = MessageFromJson(object);
    event.loadError = TextOf(object, "stage") == "load";
    // The percent is taken only when it is an integer; 42.5 would leave it at its default.
    if (const auto percent = object.find("percent"); percent != object.end() && percent->is_number_integer())
        event.percent = percent->get<int>();
    // The result is ignored on purpose, because an unknown or absent id must not reject the line.
    FromName(kQuestions, QuestionName, TextOf(object, "id"), event.question);
    event.yes = FlagOf(object, "yes");
    if (event.kind == UpdateEventKind::Result) {
        UpdateOutcome& o = event.outcome;
        if (!FromName(kOutcomes, OutcomeClassName, TextOf(object, "outcome"), o.outcome))
            return false;
        o.committed = FlagOf(object, "committed");
        o.newImageCurrent = FlagOf(object, "newImageCurrent");
        o.flashWritten = FlagOf(object, "flashWritten");
        o.cancelled = FlagOf(object, "cancelled");
        o.dryRun = FlagOf(object, "dryRun");
        o.loaded = FlagOf(object, "loaded");
        o.previousVersion = TextOf(object, "before");
        o.afterVersion = TextOf(object, "after");
        // A null or missing beforeHeaderOnly leaves headerOnlySlot at 0, matching how it was
        // written.
        if (const auto headerOnly = object.find("beforeHeaderOnly");
            headerOnly != object.end() && headerOnly->is_object()) {
            o.headerOnlyVersion = TextOf(*headerOnly, "version");
            o.headerOnlySlot = SlotOf(*headerOnly, "slot");
        }
        o.newVersion = TextOf(object, "newVersion");
        o.targetSlot = SlotOf(object, "targetSlot");
        o.eraseSlot = SlotOf(object, "eraseSlot");
        // Entries that are not unsigned are skipped, so [1, -2, 3] reads as 1 and 3.
        if (const auto slots = object.find("eraseSlots"); slots != object.end() && slots->is_array())
            for (const nlohmann::json& slot : *slots)
                if (slot.is_number_unsigned())
                    o.eraseSlots.push_back(slot.get<std::uint32_t>());
        o.lastError = TextOf(object, "lastError");
        o.imageSha256 = TextOf(object, "imageSha256");
        // The errorCode is read only for a Result, mirroring EventToJson, which writes "error"
        // only there.
        parsed.errorCode = TextOf(object, "error");
    }
    return true;
}
