/*
 * Turns an update's questions into answers. AnswerPolicy gives the answer the command line fixes,
 * and ReadAnswerLine with IsYesAnswer reads and judges one typed at the terminal.
 */
#include "cli/answer_policy.h"

#include "i18n/mark.h"
#include "update/flash_update.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>

namespace {
// How often a question waiting for its answer looks whether the update was cancelled.
constexpr int kAnswerPollMs = 50;
} // namespace

std::optional<bool> AnswerPolicy::Preset(QuestionId question) const
{
    switch (mode) {
    case Mode::Yes:
        // Under Yes the Older question gets Yes only with allowOlder; every other question gets
        // Yes.
        return question != QuestionId::Older || allowOlder;
    case Mode::No:
        return false;
    case Mode::Ask:
        break;
    }
    return std::nullopt;
}

std::string AnswerPolicy::PresetWords(QuestionId question, bool canAsk) const
{
    if (const std::optional<bool> preset = Preset(question)) {
        if (mode == Mode::No)
            return N_("No (--no)");
        return *preset ? N_("Yes (--yes)") : N_("No (--yes without --allow-older)");
    }
    // Empty only when the user will be asked; without a terminal the words say the question was
    // answered No.
    return canAsk ? "" : N_("No (no terminal to ask on)");
}

std::optional<std::string> ReadAnswerLine(const CFlashUpdate& update)
{
    std::string line;
    for (;;) {
        if (update.Cancelled())
            return std::nullopt;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, kAnswerPollMs) <= 0)
            continue;
        char c = 0;
        // One byte per read, so nothing after the newline is taken from standard input. End of
        // input or a read error returns none and drops any partial line.
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

bool IsYesAnswer(const std::string& line)
{
    std::size_t start = 0;
    // Only leading blanks are skipped, so "y " or "yes please" does not count as Yes.
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start])))
        ++start;
    const std::string word = line.substr(start);
    return word == "y" || word == "Y" || word == "yes" || word == "Yes" || word == "YES";
}
