// What a child of update --all tells its parent, read back as it was sent; and the relay that
// asks the children's questions on one terminal.
#include "supervisor/event_json.h"
#include "supervisor/question_relay.h"
#include "terminal/answer_policy.h"
#include "update/update_texts.h"

#include <gtest/gtest.h>

namespace {

// Turns the event and an optional error code into one JSON line, parses that line back and returns
// the event read; when codeBack is given it receives the error code that came back, so a Result
// can be checked with its command's failure code beside it.
UpdateEvent RoundTrip(const UpdateEvent& event, const std::string& errorCode = {}, std::string* codeBack = nullptr)
{
    // Through text, as it crosses the pipe.
    const std::string line = EventToJson(event, errorCode).dump();
    // Events cross the pipe one per line, so a line feed in the dump would split one event in two;
    // compact nlohmann dump escapes the line feeds inside strings, which is why messages holding
    // "\n" still pass.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "an event must stay on one line";
    ParsedEvent parsed;
    EXPECT_TRUE(EventFromJson(nlohmann::json::parse(line), parsed)) << line;
    if (codeBack)
        *codeBack = parsed.errorCode;
    return parsed.event;
}

TEST(EventProtocol, EveryKindComesBackAsItWasSent)
{
    UpdateOutcome outcome;
    outcome.outcome = OutcomeClass::Updated;
    // All five flags are set to true and dryRun is left as it starts, so the check after the round
    // trip shows each flag comes back on its own and none is set by mistake.
    outcome.loaded = outcome.committed = outcome.newImageCurrent = outcome.flashWritten = outcome.cancelled = true;
    outcome.lastError = "Failed to erase old flash image";
    outcome.newVersion = "1.1";
    // A line feed and an escape character in a version string must come back byte for byte, not
    // cut or changed.
    outcome.previousVersion = "1.0\n\x1b[2J";
    outcome.targetSlot = 0x10000;
    outcome.eraseSlot = 0x18000;
    outcome.eraseSlots = {0x10000, 0x18000};
    outcome.headerOnlyVersion = "2.1";
    outcome.headerOnlySlot = 0x18000;
    // One event of each kind, each filling only the fields that kind uses.
    const UpdateEvent events[] = {
        {.kind = UpdateEventKind::Status, .message = "Writing new image into flash"},
        {.kind = UpdateEventKind::Error, .message = "Failed to open file a\nb\n", .loadError = true},
        // The verb of a load error comes back marked as the update's own word.
        {.kind = UpdateEventKind::Error,
         .message = Message(kFormatFileFailed, {{kVerbRead, true}, {"%s\n"}}),
         .loadError = true},
        {.kind = UpdateEventKind::StepPercent, .percent = 42},
        {.kind = UpdateEventKind::OverallPercent, .percent = 100},
        {.kind = UpdateEventKind::Question,
         .message = MessageWith("older %s\nsure?", "0.9"),
         .question = QuestionId::Older},
        {.kind = UpdateEventKind::Answer, .question = QuestionId::Loader, .yes = true},
        {.kind = UpdateEventKind::Note, .message = MessageWith("not blocked: %s", "no bus")},
        {.kind = UpdateEventKind::Committed},
        {.kind = UpdateEventKind::Complete},
        {.kind = UpdateEventKind::Result, .outcome = outcome},
    };
    // Fields every kind has are compared for all events; the outcome fields are compared only for
    // the Result event.
    for (const UpdateEvent& sent : events) {
        SCOPED_TRACE(EventKindName(sent.kind));
        const UpdateEvent back = RoundTrip(sent);
        EXPECT_EQ(back.kind, sent.kind);
        EXPECT_EQ(back.message, sent.message);
        // Text() is compared as well as message, so a formatted message renders the same after the
        // trip.
        EXPECT_EQ(back.Text(), sent.Text());
        EXPECT_EQ(back.loadError, sent.loadError);
        EXPECT_EQ(back.percent, sent.percent);
        EXPECT_EQ(back.question, sent.question);
        EXPECT_EQ(back.yes, sent.yes);
        if (sent.kind != UpdateEventKind::Result)
            continue;
        const UpdateOutcome& o = back.outcome;
        EXPECT_EQ(o.outcome, outcome.outcome);
        // dryRun was never set, so it must come back false while the five set flags come back
        // true.
        EXPECT_TRUE(o.loaded && o.committed && o.newImageCurrent && o.flashWritten && o.cancelled && !o.dryRun);
        EXPECT_EQ(o.lastError, outcome.lastError);
        EXPECT_EQ(o.newVersion, outcome.newVersion);
        EXPECT_EQ(o.previousVersion, outcome.previousVersion);
        EXPECT_EQ(o.targetSlot, outcome.targetSlot);
        EXPECT_EQ(o.eraseSlot, outcome.eraseSlot);
        EXPECT_EQ(o.eraseSlots, outcome.eraseSlots);
        EXPECT_EQ(o.headerOnlyVersion, outcome.headerOnlyVersion);
        EXPECT_EQ(o.headerOnlySlot, outcome.headerOnlySlot);
    }
    // Every outcome class by its name, and the command's failure code beside it.
    for (const OutcomeClass c : {OutcomeClass::Updated, OutcomeClass::AlreadyCurrent, OutcomeClass::Declined,
                                 OutcomeClass::Cancelled, OutcomeClass::Failed, OutcomeClass::WouldUpdate}) {
        SCOPED_TRACE(OutcomeClassName(c));
        // A Result holding only its outcome class, sent with the code "adapter-busy", which must
        // come back through codeBack.
        UpdateEvent result{.kind = UpdateEventKind::Result};
        result.outcome.outcome = c;
        std::string code;
        EXPECT_EQ(RoundTrip(result, "adapter-busy", &code).outcome.outcome, c);
        EXPECT_EQ(code, "adapter-busy");
    }
}

// A line the update words with a line feed at its end reaches JSON without it, and still comes
// back as the same message (so that a reader finds its translation).
TEST(EventProtocol, JsonTextsEndWithoutALineFeed)
{
    UpdateEvent result{.kind = UpdateEventKind::Result};
    result.outcome.lastError = "Error: Flash device not support\n";
    // The JSON field holds the text without its trailing line feed.
    EXPECT_EQ(EventToJson(result)["lastError"], "Error: Flash device not support");
    const UpdateEvent lines[] = {
        {.kind = UpdateEventKind::Error, .message = kTextDeviceNotSupported},
        {.kind = UpdateEventKind::Error, .message = MessageWith("Failed %s\n", "x")},
        {.kind = UpdateEventKind::Question, .message = "Sure?\n", .question = QuestionId::Loader},
    };
    // Each Text() here ends in a line feed, which this check depends on: for "Sure?\n" (size 6),
    // substr(0, 5) is "Sure?", the text JSON must hold.
    for (const UpdateEvent& sent : lines) {
        SCOPED_TRACE(sent.Text());
        EXPECT_EQ(EventToJson(sent)["text"], sent.Text().substr(0, sent.Text().size() - 1));
        // Even without the line feed in JSON, the message read back equals the one sent.
        EXPECT_EQ(RoundTrip(sent).message, sent.message);
    }
}

TEST(EventProtocol, WhatIsNoEventIsRefused)
{
    // Every line parses as JSON, so parse does not throw; each must still be refused: an unknown
    // event name, an unknown outcome, no event field, an array, a bare string and a number as the
    // event.
    const char* const lines[] = {
        R"({"event":"start","schema":1})",
        R"({"event":"result","outcome":"maybe"})",
        R"({"text":"x"})",
        R"(["status"])",
        R"("status")",
        R"({"event":7})",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        ParsedEvent parsed;
        EXPECT_FALSE(EventFromJson(nlohmann::json::parse(line), parsed));
    }
}

TEST(QuestionRelay, AsksOneAtATimeAndAllAnswersTheSameQuestionEverywhere)
{
    QuestionRelay relay;
    // Ask returns nullopt while the answer is still to come; the first child to ask becomes
    // Current and the others wait in order.
    EXPECT_EQ(relay.Ask(0, QuestionId::Older, "older 0"), std::nullopt);
    EXPECT_EQ(relay.Ask(1, QuestionId::Loader, "loader 1"), std::nullopt);
    EXPECT_EQ(relay.Ask(2, QuestionId::Older, "older 2"), std::nullopt);
    ASSERT_NE(relay.Current(), nullptr);
    EXPECT_EQ(relay.Current()->child, 0u);

    // 'a' answers adapter 0 and the waiting adapter 2 (same question), not adapter 1's loader question.
    const auto decisions = relay.AnswerCurrent(ParseAnswer(" a"));
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0].child, 0u);
    EXPECT_TRUE(decisions[0].yes);
    EXPECT_EQ(decisions[1].child, 2u);
    EXPECT_TRUE(decisions[1].yes);
    ASSERT_NE(relay.Current(), nullptr);
    EXPECT_EQ(relay.Current()->child, 1u);
    // A later adapter asking the same question gets the answer without asking.
    EXPECT_EQ(relay.Ask(3, QuestionId::Older, "older 3"), std::optional<bool>(true));

    // Anything but yes or all is No, for that adapter alone.
    EXPECT_EQ(relay.Ask(4, QuestionId::Loader, "loader 4"), std::nullopt);
    // A No covers only the current child 1; child 4, which asked later, becomes Current.
    const auto no = relay.AnswerCurrent(ParseAnswer("nope"));
    ASSERT_EQ(no.size(), 1u);
    EXPECT_EQ(no[0].child, 1u);
    EXPECT_FALSE(no[0].yes);
    EXPECT_EQ(relay.Current()->child, 4u);
    EXPECT_EQ(relay.AnswerCurrent(ParseAnswer("yes")).at(0).yes, true);
    EXPECT_EQ(relay.Current(), nullptr);
    // With no question on the terminal, an answer decides nothing and returns an empty list.
    EXPECT_TRUE(relay.AnswerCurrent(ParseAnswer("y")).empty());
}

TEST(QuestionRelay, AChildThatEndsTakesItsQuestionAlong)
{
    QuestionRelay relay;
    relay.Ask(0, QuestionId::Loader, "loader 0");
    relay.Ask(1, QuestionId::Loader, "loader 1");
    relay.Ask(2, QuestionId::Older, "older 2");
    // Drop returns true only when the child's question was the one on the terminal; after dropping
    // child 0, child 1 moves up.
    EXPECT_FALSE(relay.Drop(2)) << "a waiting question is not the one on the terminal";
    EXPECT_TRUE(relay.Drop(0)) << "the question on the terminal was its";
    ASSERT_NE(relay.Current(), nullptr);
    EXPECT_EQ(relay.Current()->child, 1u);
    // DropAll leaves no question on the terminal.
    relay.DropAll();
    EXPECT_EQ(relay.Current(), nullptr);
}

} // namespace

TEST(ParseAnswer, OneGrammarForEveryPrompt)
{
    // Blanks around the word are ignored and case does not matter; only a whole y/yes or a/all
    // counts, so an empty line, a repeated word, extra letters or spaced letters all read as No.
    const std::pair<const char*, TypedAnswer> cases[] = {
        {"y", TypedAnswer::Yes},    {"YES", TypedAnswer::Yes},   {" yEs \t", TypedAnswer::Yes},
        {"a", TypedAnswer::All},    {" All ", TypedAnswer::All}, {"", TypedAnswer::No},
        {"n", TypedAnswer::No},     {"y y", TypedAnswer::No},    {"yess", TypedAnswer::No},
        {"a l l", TypedAnswer::No},
    };
    for (const auto& [typed, answer] : cases)
        EXPECT_EQ(ParseAnswer(typed), answer) << '"' << typed << '"';
}
