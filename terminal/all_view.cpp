/*
 * Shows update --all for a supervisor: each callback turns an adapter's event, child line or
 * notice into output prefixed with that adapter's index. All plain output goes through Line, which
 * erases the progress bars, prints, flushes and redraws them, so the bars stay below the text.
 * While a question is prompted, Line holds lines in m_held instead, and PromptEnded prints them
 * and redraws the bars, so the prompt stays the last thing on screen. Under --json, Line prints
 * nothing, and events are printed as JSON objects with an adapter field added.
 */
#include "terminal/all_view.h"

#include "i18n/i18n.h"
#include "sys/terminal_text.h"
#include "terminal/cli_support.h"
#include "terminal/event_lines.h"

#include <unistd.h>

#include <algorithm>

namespace {

constexpr const char* kPrompt = "[y/N/a] ";
// Without a terminal, a percentage line for every tenth of an adapter's update.
constexpr int kPlainStep = 10;
constexpr const char* kFormatAnswerFor = N_("Answer for adapter %s %s");
constexpr const char* kAnsweredForAll = N_("Yes (answered for every adapter)");
constexpr const char* kAnsweredNoForAll = N_("No (answered for every adapter)");

// Splits at every line feed and keeps empty pieces: "a\n\nb" gives "a", "", "b". A trailing line
// feed gives a final empty string, which is why Lines strips one first.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

} // namespace

// m_rows holds one row per adapter, and later methods index it directly by run index, so every
// index must be below adapters.
AllView::AllView(std::uint32_t adapters, const AnswerPolicy& answers, bool relayQuestions, bool json,
                 CancelSignals& signals)
    : m_answers(answers), m_relayQuestions(relayQuestions), m_json(json), m_signals(signals),
      m_terminal(!json && DrawsInPlace()),
      // A question goes where the person who answers it reads: not into a file or a pipe.
      m_promptStream(json || isatty(STDOUT_FILENO) == 0 ? stderr : stdout), m_rows(adapters)
{
    for (std::uint32_t i = 0; i < adapters; ++i)
        m_rows[i].index = i;
}

void AllView::OnEvent(const AdapterRun& run, const ParsedEvent& parsed, const nlohmann::ordered_json& object)
{
    const UpdateEvent& event = parsed.event;
    // Percentage steps are left out of the JSON stream; every other event is copied with the
    // adapter's index added.
    if (m_json && event.kind != UpdateEventKind::StepPercent) {
        nlohmann::ordered_json copy = object;
        copy["adapter"] = run.index;
        PrintJson(copy);
    }
    switch (event.kind) {
    case UpdateEventKind::Status:
    case UpdateEventKind::Error:
    case UpdateEventKind::Note:
        for (const ShownLines& shown : EventLines(event, run.index)) {
            // Only status and error lines, cut at their first line feed, become the row's last
            // line; notes are shown but leave it unchanged.
            if (event.kind != UpdateEventKind::Note)
                m_rows[run.index].lastLine = shown.text.substr(0, shown.text.find('\n'));
            Lines(run.index, shown.stream, shown.text, true);
        }
        break;
    case UpdateEventKind::OverallPercent:
        Progress(run.index, event.percent);
        break;
    case UpdateEventKind::Result:
        // The final lines, or why the adapter could not be opened, each line prefixed.
        if (!parsed.errorCode.empty()) {
            Lines(run.index, stderr, event.outcome.lastError, false);
            break;
        }
        for (const ShownLines& shown : EventLines(event, run.index))
            Lines(run.index, shown.stream, shown.text, true);
        break;
    case UpdateEventKind::Question:
    case UpdateEventKind::Committed:
    case UpdateEventKind::StepPercent:
    case UpdateEventKind::Answer:
    case UpdateEventKind::Complete:
        break;
    }
}

void AllView::OnOtherObject(const AdapterRun& run, const nlohmann::ordered_json& object)
{
    if (!m_json)
        return;
    nlohmann::ordered_json copy = object;
    copy["adapter"] = run.index;
    PrintJson(copy);
}

void AllView::OnChildLine(const AdapterRun& run, const std::string& line)
{
    Line(run.index, stderr, line);
}

void AllView::OnNotice(std::optional<std::uint32_t> index, const Message& message)
{
    Line(index, stderr, TranslateMessage(message));
}

void AllView::OnHoldNote(const Message& note)
{
    Line(std::nullopt, stderr, ShownText(note), true);
    if (m_json)
        PrintJson(EventToJson({.kind = UpdateEventKind::Note, .message = note}));
}

void AllView::OnAllEnded()
{
    ClearBars();
}

bool AllView::ShowSettledQuestion(const AdapterRun& run, const UpdateEvent& question)
{
    // Returns false, leaving the question to be prompted, only when there is no preset answer and
    // questions are relayed. Otherwise the question and the words of its preset answer, or the
    // no-terminal No, are printed.
    if (!m_answers.Preset(question.question) && m_relayQuestions)
        return false;
    Lines(run.index, stdout, ShownText(question.message), true);
    Line(run.index, stdout, ShownText(m_answers.PresetWords(question.question, m_relayQuestions)), true);
    return true;
}

void AllView::ShowAnsweredForAll(const AdapterRun& run, const UpdateEvent* question, std::optional<bool> yes)
{
    if (question) {
        const std::string shown = ShownText(question->message);
        // The Write question's first line names the adapter, its versions and the slot; the
        // question itself is asked once for every adapter.
        if (question->question == QuestionId::Write)
            Line(run.index, stdout, shown.substr(0, shown.find('\n')), true);
        else
            Lines(run.index, stdout, shown, true);
    }
    if (yes)
        Line(run.index, stdout, ShownText(*yes ? kAnsweredForAll : kAnsweredNoForAll), true);
}

void AllView::Prompt(const AdapterRun* run, const Message& question)
{
    // A fresh reader drops any partial line typed before this prompt.
    m_answerReader = {};
    ClearBars();
    std::FILE* stream = m_promptStream;
    // With no run, the question concerns every adapter: it is printed without a prefix and with
    // the plain [y/N] prompt. With a run, each line is prefixed and the prompt also offers a for
    // all.
    if (!run) {
        std::fprintf(stream, "%s\n%s", TerminalSafe(TranslateMessage(question)).c_str(), kYesNoPrompt);
    } else {
        for (const std::string& part : SplitLines(ShownText(question)))
            std::fprintf(stream, "[%u] %s\n", run->index, part.c_str());
        std::fprintf(stream, "[%u] %s", run->index,
                     TerminalSafe(TranslateFormat(kFormatAnswerFor, std::to_string(run->index), kPrompt)).c_str());
    }
    std::fflush(stream);
    m_prompting = true;
}

void AllView::PromptEnded(bool inputEnded)
{
    if (!m_prompting)
        return;
    // When input ended, no line feed was typed after the prompt, so one is added before the held
    // lines follow.
    if (inputEnded)
        std::fputc('\n', m_promptStream);
    m_prompting = false;
    // When the prompt went to stdout, this pushes out its closing line feed before any held stderr
    // line appears.
    std::fflush(stdout);
    for (const auto& [stream, line] : m_held) {
        std::fprintf(stream, "%s\n", line.c_str());
        std::fflush(stream);
    }
    m_held.clear();
    DrawBars();
}

int AllView::AnswerFd() const
{
    // -1 tells the supervisor there is no answer descriptor to watch, since questions are not
    // relayed.
    return m_relayQuestions ? STDIN_FILENO : -1;
}

std::optional<SupervisorView::Answer> AllView::ReadAnswer()
{
    const std::optional<AnswerLineReader::Line> line = m_answerReader.ReadByte();
    // Each call reads at most one byte, so there is no answer until a whole line, or the end of
    // the input, has come.
    if (!line)
        return std::nullopt;
    return Answer{.answer = ParseAnswer(line->typed), .ended = line->ended};
}

void AllView::Line(std::optional<std::uint32_t> index, std::FILE* stream, const std::string& text, bool safe)
{
    if (m_json)
        return;
    const std::string shown = safe ? text : TerminalSafe(text);
    // Index 2 and text "done" give "[2] done"; empty text gives just "[2]", with no trailing
    // space.
    std::string line = index ? "[" + std::to_string(*index) + "]" + (shown.empty() ? "" : " ") + shown : shown;
    // A question waiting on the terminal stays the last thing shown; the others wait.
    if (m_prompting) {
        m_held.push_back({stream, std::move(line)});
        return;
    }
    ClearBars();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    DrawBars();
}

void AllView::Lines(std::uint32_t index, std::FILE* stream, std::string text, bool safe)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (const std::string& line : SplitLines(text))
        Line(index, stream, line, safe);
}

void AllView::Progress(std::uint32_t index, int percent)
{
    BarRow& row = m_rows[index];
    // Progress never goes backwards: a percentage at or below the stored one is ignored, except 0,
    // which always passes. The row keeps the highest value seen.
    if (m_json || (percent <= row.percent && percent != 0))
        return;
    row.percent = std::max(row.percent, percent);
    if (m_terminal) {
        ClearBars();
        DrawBars();
    } else if (percent % kPlainStep == 0) {
        Line(index, stdout, std::to_string(percent) + "%");
    }
}

void AllView::ClearBars()
{
    if (m_terminal)
        m_bars.Clear();
}

void AllView::DrawBars()
{
    // No bars are drawn while prompting, so the question stays the last thing on screen.
    if (!m_terminal || m_prompting)
        return;
    m_bars.Draw(m_rows);
}
