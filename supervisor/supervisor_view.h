#pragma once
// Where update --all shows itself and takes its answers: velflash-cli's terminal (and its JSON
// output), or any other front end that drives the supervisor. Every fact arrives as data (an
// event, a message); nothing here is worded or printed.
#include "i18n/message.h"
#include "supervisor/adapter_run.h"
#include "supervisor/question_relay.h"
#include "update/update_event.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// Every method is called on the thread that runs Supervisor::Run, one at a time, and only while
// it runs. After a cancel the children's events, lines and results still come until every child
// has ended; a question that waited is dropped (PromptEnded, then the cancel's notice) and no
// answer to it is read.
class SupervisorView {
public:
    virtual ~SupervisorView() = default;

    // An event of a child's update as it was sent (object: the event as read), except a second
    // Result, which is a protocol error. A Question is then settled or relayed through the
    // methods below.
    virtual void OnEvent(const AdapterRun& run, const ParsedEvent& event, const nlohmann::ordered_json& object) = 0;
    // A JSON object on the child's event stream that is no event of an update.
    virtual void OnOtherObject(const AdapterRun& run, const nlohmann::ordered_json& object) = 0;
    // A line the child printed on its standard output or error: shown, never read for meaning.
    virtual void OnChildLine(const AdapterRun& run, const std::string& line) = 0;
    // What the supervisor itself says of one adapter (a child that could not start, a protocol
    // error, a question dropped), or of every adapter (index none: the cancel).
    virtual void OnNotice(std::optional<std::uint32_t> index, const Message& message) = 0;
    // The one hold on sleep and shutdown said why it could not be taken.
    virtual void OnHoldNote(const Message& note) = 0;
    // Every child has ended.
    virtual void OnAllEnded() = 0;

    // A child's question that the child answers itself, as the front end's answers say (or No
    // where nobody is asked): true once it is shown with that answer. False: the supervisor
    // relays it. Never called for the Write question while questions are relayed.
    virtual bool ShowSettledQuestion(const AdapterRun& run, const UpdateEvent& question) = 0;
    // A relayed question of a child's answered without asking by an earlier answer for every
    // adapter: the question (whole, or only its first line for the Write question, whose answer
    // may come later) and then, when given, the answer.
    virtual void ShowAnsweredForAll(const AdapterRun& run, const UpdateEvent* question, std::optional<bool> yes) = 0;
    // The relayed question to answer now: one adapter's, or (run null) the Write question for
    // every adapter at once. At most one question is open at a time.
    virtual void Prompt(const AdapterRun* run, const Message& question) = 0;
    // The open question has ended: answered, or dropped (inputEnded: no answer came).
    virtual void PromptEnded(bool inputEnded) = 0;

    // Readable when an answer to the open question may be read, or -1.
    virtual int AnswerFd() const = 0;
    // Called once AnswerFd is readable: the answer, once it is whole; ended: the input ended
    // before an answer came, which is No.
    struct Answer {
        TypedAnswer answer = TypedAnswer::No;
        bool ended = false;
    };
    virtual std::optional<Answer> ReadAnswer() = 0;

    // Readable once a cancel has been asked for.
    virtual int CancelFd() const = 0;
    // The requests since the last call: a first one cancels every child, one after the cancel
    // insists (every child still running is to end at once).
    virtual int TakeCancelRequests() = 0;
    virtual bool Insisted() const = 0;
};
