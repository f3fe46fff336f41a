#pragma once
// How velflash-cli answers an update's questions: asked on the terminal, or answered by the
// command line. --yes answers Yes, except to the older-image question, which takes Yes only
// with --allow-older as well; --no answers No.
#include "update/update_event.h"

#include <optional>
#include <string>

class CFlashUpdate;

struct AnswerPolicy {
    enum class Mode { Ask, Yes, No };
    Mode mode = Mode::Ask;
    bool allowOlder = false;

    // The answer the command line gives, or none when the user is to be asked.
    std::optional<bool> Preset(QuestionId question) const;
    // The line shown after a question answered without asking: "Yes (--yes)", "No (--no)", ...
    std::string PresetWords(QuestionId question, bool canAsk) const;
};

// Reads one line from standard input, looking every 50 ms whether the update was cancelled.
// None after Cancel or at the end of the input.
std::optional<std::string> ReadAnswerLine(const CFlashUpdate& update);
// "y", "yes" (any case of the first letter or all) with blanks before: Yes.
bool IsYesAnswer(const std::string& line);
