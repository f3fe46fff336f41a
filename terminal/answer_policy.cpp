/*
 * Turns command-line flags and the install policy into preset answers, and reads typed answers
 * from standard input. CommandLineAnswers builds the AnswerPolicy, and Preset decides each
 * question from it. PresetWords checks the same conditions in the same order, so its words name
 * the rule that decided. Typed lines come from AnswerLineReader one byte per call, driven either
 * by a supervisor's poll or by ReadAnswerLine's own 50 ms loop, and ParseAnswer maps them to Yes,
 * All or No.
 */
#include "terminal/answer_policy.h"

#include "signing/install_policy.h"
#include "terminal/cli_options.h"

#include "i18n/mark.h"
#include "update/flash_update.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace {
// How often a question waiting for its answer looks whether the update was cancelled.
constexpr int kAnswerPollMs = 50;
} // namespace

std::optional<bool> AnswerPolicy::Preset(QuestionId question) const
{
    // The policy's ban is checked before the mode, so even --yes with --allow-older gets No for an
    // older image.
    if (question == QuestionId::Older && !olderForbiddenBy.empty())
        return false;
    switch (mode) {
    case Mode::Yes:
        // A downgrade and a loader problem each take Yes only with a flag of their own.
        if (question == QuestionId::Older)
            return allowOlder;
        // Under Yes, every question other than Older and Loader gets true; Loader gets true only
        // with force.
        return question != QuestionId::Loader || force;
    case Mode::No:
        return false;
    case Mode::Ask:
        break;
    }
    return std::nullopt;
}

Message AnswerPolicy::PresetWords(QuestionId question, bool canAsk) const
{
    if (const std::optional<bool> preset = Preset(question)) {
        if (question == QuestionId::Older && !olderForbiddenBy.empty())
            // TRANSLATORS: the install policy's file.
            return MessageWith(N_("No (allow-older = false in %s)"), olderForbiddenBy);
        if (mode == Mode::No)
            return N_("No (--no)");
        if (*preset)
            return N_("Yes (--yes)");
        return question == QuestionId::Loader ? N_("No (--yes without --force)")
                                              : N_("No (--yes without --allow-older)");
    }
    // The empty message means the person will be asked; with no preset and no one to ask, the
    // answer is No.
    return canAsk ? Message() : Message(N_("No (no terminal to ask on)"));
}

TypedAnswer ParseAnswer(std::string_view typed)
{
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!typed.empty() && blank(typed.front()))
        typed.remove_prefix(1);
    while (!typed.empty() && blank(typed.back()))
        typed.remove_suffix(1);
    std::string word;
    for (char c : typed)
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (word == "y" || word == "yes")
        return TypedAnswer::Yes;
    if (word == "a" || word == "all")
        return TypedAnswer::All;
    return TypedAnswer::No;
}

std::optional<AnswerLineReader::Line> AnswerLineReader::ReadByte()
{
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    // An interrupted or not-yet-ready read is no answer yet; the partial line in m_typed is kept
    // for the next call.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return std::nullopt;
    // End of input, or any other read error, discards the partial line and reports the input as
    // ended.
    if (n <= 0) {
        m_typed.clear();
        return Line{.typed = {}, .ended = true};
    }
    if (c != '\n') {
        // Bytes past kMaxAnswerBytes are dropped, but reading goes on until the line feed.
        if (m_typed.size() < kMaxAnswerBytes)
            m_typed.push_back(c);
        return std::nullopt;
    }
    Line line{.typed = std::move(m_typed)};
    m_typed.clear();
    return line;
}

std::optional<std::string> ReadAnswerLine(const CFlashUpdate& update)
{
    AnswerLineReader reader;
    for (;;) {
        if (update.Cancelled())
            return std::nullopt;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // A poll timeout or error just loops, so cancellation is checked again every 50 ms.
        if (poll(&input, 1, kAnswerPollMs) <= 0)
            continue;
        if (const std::optional<AnswerLineReader::Line> line = reader.ReadByte())
            return line->ended ? std::nullopt : std::optional<std::string>(line->typed);
    }
}

[[nodiscard]] bool OlderWanted(const CliOptions& options)
{
    return options.allowOlder || (!options.yes && !options.no);
}

AnswerPolicy CommandLineAnswers(const CliOptions& options, const InstallPolicy& policy)
{
    // allowOlder needs both the flag and the policy. olderForbiddenBy is set only when an older
    // image would be wanted and the policy forbids it: ask mode with allow-older = false yields
    // the policy's file, while --no leaves it empty.
    return {options.yes  ? AnswerPolicy::Mode::Yes
            : options.no ? AnswerPolicy::Mode::No
                         : AnswerPolicy::Mode::Ask,
            options.allowOlder && policy.allowOlder, options.force,
            OlderWanted(options) && !policy.allowOlder ? policy.file : std::string()};
}
