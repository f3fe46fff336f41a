#pragma once
// How velflash-cli answers an update's questions: asked on the terminal, or answered by the
// command line. --yes answers Yes, except to the older-image question, which takes Yes only
// with --allow-older as well, and to the loader question (a missing, unreadable or too old
// loader), which takes Yes only with --force as well; --no answers No.
#include "i18n/message.h"
#include "supervisor/question_relay.h"
#include "update/update_event.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class CFlashUpdate;
struct CliOptions;
struct InstallPolicy;

struct AnswerPolicy {
    enum class Mode { Ask, Yes, No };
    Mode mode = Mode::Ask;
    bool allowOlder = false;
    bool force = false;
    // The install policy whose allow-older = false forbids an older image: the older-image
    // question is then answered No whatever the command line or the terminal would say.
    std::string olderForbiddenBy;

    // The answer the command line or the policy gives, or none when the user is to be asked.
    std::optional<bool> Preset(QuestionId question) const;
    // The line shown after a question answered without asking: "Yes (--yes)", "No (--no)", ...
    Message PresetWords(QuestionId question, bool canAsk) const;
};

// Whether an older image would be installed but for the policy: --allow-older, or a person asked.
[[nodiscard]] bool OlderWanted(const CliOptions& options);

// The answers a command line gives under the install policy in force: allow-older = false there
// answers the older-image question itself, whatever --allow-older or a Yes at the terminal says.
AnswerPolicy CommandLineAnswers(const CliOptions& options, const InstallPolicy& policy);

// What the prompt of a Yes/No question offers; No is the default.
inline constexpr const char* kYesNoPrompt = "[y/N] ";

// An answer as typed, in any case, blanks around it ignored: "y" or "yes" Yes, "a" or "all" All
// (which only update --all offers; elsewhere it counts as No), anything else No.
TypedAnswer ParseAnswer(std::string_view typed);

// An answer typed on standard input, read a byte at a time, so that nothing after its line is
// taken from whoever reads next. A line longer than kMaxAnswerBytes keeps its beginning.
class AnswerLineReader {
public:
    static constexpr std::size_t kMaxAnswerBytes = 256;
    struct Line {
        std::string typed;
        bool ended = false; // the input ended (or failed) before a line feed: no answer
    };
    // Standard input is readable: reads one byte. The line once its line feed (or the input's
    // end) has come, else none.
    std::optional<Line> ReadByte();

private:
    std::string m_typed;
};

// Reads one line from standard input, looking every 50 ms whether the update was cancelled.
// None after Cancel or at the end of the input.
std::optional<std::string> ReadAnswerLine(const CFlashUpdate& update);
