#pragma once
// What an update tells the world, as typed events: its lines, its percentages, its questions and
// their answers, the front ends' notes, and one result at the end. The dialogs, the terminal,
// JSON output and update --all all take the same events; nothing downstream reads a line's words
// to learn what happened.
#include "i18n/message.h"
#include "update/update_outcome.h"

#include <string>
#include <vector>

enum class UpdateEventKind {
    Status,         // message: a status line
    Error,          // message: an error line (loadError: the image file could not be loaded)
    StepPercent,    // percent: the share of the erase, write or read in progress; restarts at 0
    OverallPercent, // percent: the share of the whole update; never goes back
    Question,       // question, message: a Yes/No question, answered through UpdateView::Answer
    Answer,         // question, yes: how a question was answered
    Note,           // message: a line of the front end's own (the sleep inhibitor, Cancel)
    Committed,      // the new image's first byte is written and read back: it is the one that starts
    Complete,       // the update succeeded: OK becomes the way to close
    Result,         // outcome: how the update ended; exactly one, always the last
};

// The questions an update can ask, by a name that never changes with the wording.
enum class QuestionId {
    None,
    Loader, // the loader is missing or too old: go on?
    Older,  // the new image is older than the current one: update anyway?
    Write,  // before the first write, where the front end asks for it: write the new image now?
};

struct UpdateEvent {
    UpdateEventKind kind = UpdateEventKind::Status;
    // The line, question or note, as data: each front end words it for its reader.
    Message message{};
    bool loadError = false;
    // An Error line that says why the step before it failed, where the dialogs show no line of
    // their own: the command line and machine output show it, the dialogs leave it out.
    bool detail = false;
    int percent = 0;
    QuestionId question = QuestionId::None;
    bool yes = false;
    UpdateOutcome outcome{};

    // The message in English, as machine output and the call log carry it.
    std::string Text() const { return EnglishText(message); }
};

// The stable names of the kinds, questions and outcome classes, as machine output spells them.
const char* EventKindName(UpdateEventKind kind);
const char* QuestionName(QuestionId question);
const char* OutcomeClassName(OutcomeClass outcome);

// The Result as one line of the call log: "result: outcome=updated committed=yes ...".
std::string ResultNote(const UpdateOutcome& outcome);
