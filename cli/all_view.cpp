/*
 * Prints the output of several adapters' updates on one console, each line tagged with its
 * adapter's index. On a terminal it also keeps a block of progress bars below the scrolling lines.
 * Each printed line first erases the bars with ClearBars and then redraws them with DrawBars, and
 * m_drawnLines tells how far to move the cursor back up. While a question is open, from Prompt to
 * PromptEnded, other lines wait in m_held and the bars stay off. With quiet, lines and progress
 * are dropped, but questions still go out, on standard error.
 */
#include "cli/all_view.h"

#include "cli/terminal_view.h"
#include "i18n/i18n.h"
#include "sys/terminal_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr const char* kPrompt = "[y/N/a] ";
constexpr int kBarWidth = 30;
// Room a bar line keeps for its prefix, percentage and spacing besides the bar and the last line.
constexpr int kBarLineFixed = 14;
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// Without a terminal, a percentage line for every tenth of an adapter's update.
constexpr int kPlainStep = 10;
constexpr const char* kFormatAnswerFor = N_("Answer for adapter %s %s");

// The terminal's size, read at every draw so that a resized window is followed.
struct TerminalSize {
    int columns = kDefaultColumns;
    int rows = kDefaultRows;
};

TerminalSize CurrentTerminalSize()
{
    TerminalSize current;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        if (size.ws_col > 0)
            current.columns = size.ws_col;
        if (size.ws_row > 0)
            current.rows = size.ws_row;
    }
    return current;
}

// Cuts a line to the given number of columns, counting each UTF-8 sequence as one.
std::string Clip(const std::string& text, int columns)
{
    int shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte whose top two bits are 10 continues a sequence and is not counted. Each other
        // byte starts a character, and the cut falls before the character that would be number
        // columns+1. Example: columns 3 on "abcdé" returns "abc".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && shown++ == columns)
            return text.substr(0, i);
    }
    return text;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // An empty text, or one ending in '\n', yields a final empty element; Lines drops one trailing
    // newline first for that reason.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

} // namespace

// Bars are drawn only on a terminal and never when quiet. runs is held by reference and read again
// at each draw.
AllView::AllView(std::vector<AdapterRun>& runs, bool quiet)
    : m_runs(runs), m_terminal(!quiet && isatty(STDOUT_FILENO) != 0), m_quiet(quiet)
{
}

void AllView::Line(std::optional<std::uint32_t> index, std::FILE* stream, const std::string& text, bool safe)
{
    if (m_quiet)
        return;
    const std::string shown = safe ? text : TerminalSafe(text);
    // Example: index 3 and "done" give "[3] done"; an empty text gives just "[3]".
    std::string line = index ? "[" + std::to_string(*index) + "]" + (shown.empty() ? "" : " ") + shown : shown;
    // A question waiting on the terminal stays the last thing shown; the others wait.
    if (m_prompting) {
        m_held.push_back({stream, std::move(line)});
        return;
    }
    // The bars are erased first so the line lands where they stood, then they are drawn again
    // below it.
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
    std::FILE* stream = m_quiet ? stderr : stdout;
    for (const std::string& part : SplitLines(question))
        std::fprintf(stream, "[%u] %s\n", index, part.c_str());
    // The answer prompt ends without a newline, so the reply is typed on the same line.
    std::fprintf(stream, "[%u] %s", index,
                 TerminalSafe(TranslateFormat(kFormatAnswerFor, std::to_string(index), kPrompt)).c_str());
    std::fflush(stream);
    m_prompting = true;
}

void AllView::PromptEnded()
{
    if (!m_prompting)
        return;
    m_prompting = false;
    // stdout is flushed before the held lines, which may go to either stream, so that the prompt's
    // output comes out ahead of them.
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
    // Adds the newline the prompt left out before the held lines are released.
    std::fputc('\n', m_quiet ? stderr : stdout);
    PromptEnded();
}

void AllView::Progress(AdapterRun& run, int percent)
{
    // A percentage no higher than the last is dropped, except 0, which always passes, and
    // run.percent only grows. Without a terminal a line is printed only for a multiple of 10: a
    // step from 7 to 13 prints nothing, while 20 prints "[i] 20%".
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
    if (!m_terminal || m_drawnLines == 0)
        return;
    // Moves the cursor up over the drawn bar lines, back to column 0, and erases to the end of the
    // screen.
    std::printf("\033[%dA\r\033[J", m_drawnLines);
    // The cursor must have moved before anything reaches standard error.
    std::fflush(stdout);
    m_drawnLines = 0;
}

void AllView::DrawBars()
{
    if (!m_terminal || m_prompting)
        return;
    const TerminalSize size = CurrentTerminalSize();
    const int columns = size.columns;
    // With more adapters than rows, the bars that fit and one line for the rest.
    const std::size_t room = static_cast<std::size_t>(std::max(2, size.rows - 2));
    // Example: 24 rows leave room 22, so 30 adapters show 21 bars plus a summary line, and
    // m_drawnLines becomes 22 for ClearBars to move back over.
    const std::size_t shown = m_runs.size() <= room ? m_runs.size() : room - 1;
    for (std::size_t i = 0; i < shown; ++i) {
        const AdapterRun& r = m_runs[i];
        // The bar narrows with the window: 40 columns give 26, 80 or more give 30, and it is never
        // less than 1.
        const int barWidth = std::clamp(columns - kBarLineFixed, 1, kBarWidth);
        char head[64];
        std::snprintf(head, sizeof head, "[%u] %s %3d%%  ", r.index, ProgressBar(r.percent, barWidth).c_str(),
                      r.percent);
        // Each line stops one column short of the width so the cursor does not wrap and the count
        // of drawn lines stays right. The erase to line end wipes older text.
        std::printf("%s\033[K\n", Clip(head + TerminalSafe(r.lastLine), columns - 1).c_str());
    }
    if (shown < m_runs.size()) {
        int done = 0;
        for (std::size_t i = shown; i < m_runs.size(); ++i)
            done += m_runs[i].percent == 100 ? 1 : 0;
        const std::string rest =
            "... and " + std::to_string(m_runs.size() - shown) + " more (" + std::to_string(done) + " done)";
        std::printf("%s\033[K\n", Clip(rest, columns - 1).c_str());
    }
    std::fflush(stdout);
    m_drawnLines = static_cast<int>(std::min(m_runs.size(), room));
}
