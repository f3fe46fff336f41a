/*
 * Draws update --all output. Each line goes through Line, which clears the progress bars, prints
 * the line and redraws the bars, so the bars stay below the text. While a question is shown, lines
 * are held instead and no bars are drawn, so the question stays last. PromptEnded and
 * EndPromptLine then print the held lines in their order and redraw the bars. Quiet mode prints no
 * lines and no progress. Without a terminal, progress becomes plain percentage lines.
 */
#include "supervisor/all_view.h"

#include "cli/answer_policy.h"
#include "cli/progress_bars.h"
#include "i18n/i18n.h"
#include "sys/terminal_text.h"

#include <unistd.h>

#include <algorithm>

namespace {

constexpr const char* kPrompt = "[y/N/a] ";
// Without a terminal, a percentage line for every tenth of an adapter's update.
constexpr int kPlainStep = 10;
constexpr const char* kFormatAnswerFor = N_("Answer for adapter %s %s");

// Splits at each line feed and keeps what follows the last one: "a\nb" gives {"a","b"}, "a\n"
// gives {"a",""}, and "" gives {""}.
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

AllView::AllView(std::vector<AdapterRun>& runs, bool quiet)
    : m_runs(runs), m_terminal(!quiet && DrawsInPlace()), m_quiet(quiet),
      // A question goes where the person who answers it reads: not into a file or a pipe.
      m_promptStream(quiet || isatty(STDOUT_FILENO) == 0 ? stderr : stdout)
{
}

void AllView::Line(std::optional<std::uint32_t> index, std::FILE* stream, const std::string& text, bool safe)
{
    if (m_quiet)
        return;
    const std::string shown = safe ? text : TerminalSafe(text);
    // An empty text gives just "[3]", with no trailing space.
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

void AllView::Prompt(std::uint32_t index, const std::string& question)
{
    ClearBars();
    std::FILE* stream = m_promptStream;
    for (const std::string& part : SplitLines(question))
        std::fprintf(stream, "[%u] %s\n", index, part.c_str());
    // The answer line ends without a line feed, so the typed answer follows it on the same line.
    std::fprintf(stream, "[%u] %s", index,
                 TerminalSafe(TranslateFormat(kFormatAnswerFor, std::to_string(index), kPrompt)).c_str());
    std::fflush(stream);
    // Set only after the question is out; from here on, Line holds its output.
    m_prompting = true;
}

void AllView::PromptAll(const std::string& question)
{
    ClearBars();
    std::fprintf(m_promptStream, "%s\n%s", TerminalSafe(question).c_str(), kYesNoPrompt);
    std::fflush(m_promptStream);
    m_prompting = true;
}

void AllView::PromptEnded()
{
    if (!m_prompting)
        return;
    m_prompting = false;
    // Anything still buffered on stdout comes out before the held lines.
    std::fflush(stdout);
    for (const auto& [stream, line] : m_held) {
        std::fprintf(stream, "%s\n", line.c_str());
        std::fflush(stream);
    }
    m_held.clear();
    DrawBars();
}

void AllView::EndPromptLine()
{
    if (!m_prompting)
        return;
    // An unanswered prompt left the cursor after "[y/N/a] ". The line feed ends that line before
    // the held lines are printed.
    std::fputc('\n', m_promptStream);
    PromptEnded();
}

void AllView::Progress(AdapterRun& run, int percent)
{
    // A value not above the last one is ignored, except 0. run.percent never drops, so a 0 after
    // 40 keeps 40 but still triggers a redraw, or a "0%" line.
    if (m_quiet || (percent <= run.percent && percent != 0))
        return;
    run.percent = std::max(run.percent, percent);
    if (m_terminal) {
        ClearBars();
        DrawBars();
    } else if (percent % kPlainStep == 0) {
        Line(run.index, stdout, std::to_string(percent) + "%");
    }
}

void AllView::ClearBars()
{
    if (m_terminal)
        m_bars.Clear();
}

void AllView::DrawBars()
{
    // No bars are drawn while prompting; PromptEnded draws them again.
    if (!m_terminal || m_prompting)
        return;
    std::vector<BarRow> rows;
    rows.reserve(m_runs.size());
    for (const AdapterRun& run : m_runs)
        rows.push_back({run.index, run.percent, run.lastLine});
    m_bars.Draw(rows);
}
