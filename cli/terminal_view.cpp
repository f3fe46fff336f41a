/*
 * Presents an update on a terminal. TerminalView takes the update's events under one mutex, clears
 * any progress bar before printing a line, and sends status lines to stdout and errors to stderr,
 * escaped. ProgressPrinter either redraws a bar with elapsed and remaining time or prints plain
 * percentage lines when stdout is not a terminal. ShownText translates an event and escapes the
 * template and its arguments separately. A failed write to the output cancels the update, and
 * Answer takes a preset answer or reads one from the terminal.
 */
#include "cli/terminal_view.h"

#include "cli/cli_support.h"
#include "cli/final_message.h"
#include "i18n/i18n.h"
#include "i18n/update_text.h"
#include "sys/terminal_text.h"
#include "update/flash_update.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace {
constexpr int kBarWidth = 40;
// Stand-ins for a template's arguments while its translation is escaped: private-use characters,
// which the escaping passes and no translation holds.
constexpr const char* kArgumentMarks[] = {"\xEE\x80\x80", "\xEE\x80\x81"};
// For example 125 seconds gives "2:05"; minutes are not capped at 59.
std::string MinutesSeconds(long long seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

} // namespace

// Whether stdout is a terminal is decided once here; m_start begins the elapsed time.
ProgressPrinter::ProgressPrinter() : m_terminal(isatty(STDOUT_FILENO) != 0), m_start(std::chrono::steady_clock::now())
{
}

bool ProgressPrinter::Show(int percent)
{
    percent = std::clamp(percent, 0, 100);
    if (m_terminal) {
        if (percent < m_shown)
            percent = m_shown;
        // The bar is drawn again when it moves, and once a second for the times beside it.
        const auto now = std::chrono::steady_clock::now();
        // Nothing to do when the percent has not moved and the last draw was under a second ago.
        if (m_drawn && percent == m_shown && now - m_drawnAt < std::chrono::seconds(1))
            return true;
        m_shown = percent;
        m_drawnAt = now;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start).count();
        std::string left = "--:--";
        if (percent > 0) {
            // Remaining time assumes a steady pace: 30 s elapsed at 20% gives 30*80/20 = 120 s,
            // shown as "2:00". At 0% it stays "--:--", so there is no division by zero.
            const long long seconds = elapsed * (100 - percent) / percent;
            left = MinutesSeconds(seconds);
        }
        // \r goes back to the start of the line and \033[K erases what is left of the longer
        // previous bar.
        std::printf("\r%s %3d%%  %s elapsed, %s left\033[K", ProgressBar(percent, kBarWidth).c_str(), percent,
                    MinutesSeconds(elapsed).c_str(), left.c_str());
        m_drawn = true;
    } else {
        // Rounded down to a multiple of the step, with 100 always kept: for step 10, 37 becomes 30
        // and is printed once, only if it is above what was shown before.
        const int step = percent == 100 ? 100 : percent / m_plainStep * m_plainStep;
        if (step <= m_shown)
            return true;
        m_shown = step;
        std::printf("%d%%\n", step);
    }
    // A failed flush or a stream error tells the caller that the output is gone.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void ProgressPrinter::Clear()
{
    if (m_drawn) {
        std::printf("\r\033[K");
        std::fflush(stdout);
        m_drawn = false;
    }
}

std::string ProgressBar(int percent, int width)
{
    // For example 50% of width 40 gives 20 '#' and 20 spaces between the brackets.
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#')
           + std::string(static_cast<std::size_t>(width - filled), ' ') + "]";
}

TerminalView::TerminalView(CFlashUpdate& update, AnswerPolicy answers, std::uint32_t adapter)
    : m_update(update), m_answers(answers), m_adapter(adapter)
{
}

void TerminalView::Print(std::FILE* stream, const std::string& text)
{
    // Translated first, then escaped with line feeds kept, then printed as already safe.
    PrintShown(stream, TerminalSafe(Translate(text), true));
}

void TerminalView::PrintShown(std::FILE* stream, const std::string& text)
{
    if (!PrintLine(stream, text))
        m_update.Cancel();
}

// The event's line for the terminal, in the user's language. Where it was made from a template,
// the translated template is escaped with marks in its arguments' places (its own line feeds
// kept), since a catalogue comes from outside the program too; then each mark takes its argument
// (file names, versions), escaped whole, line feeds included, so that a name cannot start a line
// of its own.
std::string ShownText(const UpdateEvent& event)
{
    const std::size_t count = event.args.size();
    // The whole text is escaped at once when there is no template, no argument, or more arguments
    // than marks.
    if (event.format.empty() || count == 0 || count > std::size(kArgumentMarks))
        return TerminalSafe(TranslateUpdateText(event.text), true);
    const std::vector<std::string> marks(kArgumentMarks, kArgumentMarks + count);
    // The marks pass through the escaping unchanged, so they still show where each argument goes.
    const std::string escaped = TerminalSafe(TranslateUpdateTemplate(event.format, marks), true);
    std::vector<std::string> args = TranslateUpdateArguments(event.format, event.args);
    for (std::string& arg : args)
        arg = TerminalSafe(arg);
    std::string shown;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = std::string::npos;
        std::size_t which = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // The earliest mark at or after from, among the marks in use.
            const std::size_t found = escaped.find(kArgumentMarks[i], from);
            if (found < at) {
                at = found;
                which = i;
            }
        }
        // Copies up to the mark, or the rest of the text when no mark is left.
        shown.append(escaped, from, at == std::string::npos ? std::string::npos : at - from);
        if (at == std::string::npos)
            return shown;
        shown += args[which];
        // Skips past the mark's bytes to continue after it.
        from = at + std::char_traits<char>::length(kArgumentMarks[which]);
    }
}

void TerminalView::OnEvent(const UpdateEvent& event)
{
    std::lock_guard lock(m_mutex);
    switch (event.kind) {
    case UpdateEventKind::Status:
    case UpdateEventKind::Error:
        // Once cancelled, status and error lines are dropped unless they report a load error.
        if (!event.loadError && m_update.Cancelled())
            return;
        m_progress.Clear();
        PrintShown(event.kind == UpdateEventKind::Status ? stdout : stderr, ShownText(event));
        break;
    case UpdateEventKind::OverallPercent:
        // The terminal shows the whole update's share, not each transfer's.
        if (!m_update.Cancelled() && !m_progress.Show(event.percent))
            m_update.Cancel();
        break;
    case UpdateEventKind::Complete:
        m_progress.Clear();
        break;
    case UpdateEventKind::Note:
        m_progress.Clear();
        // A note's text is escaped but not translated.
        PrintLine(stderr, TerminalSafe(event.text, true));
        break;
    case UpdateEventKind::Result:
        m_progress.Clear();
        // The final lines come from FinalLines already made safe for the terminal.
        for (const FinalLine& line : FinalLines(event.outcome, m_adapter))
            PrintLine(line.error ? stderr : stdout, line.shown);
        break;
    case UpdateEventKind::StepPercent:
    case UpdateEventKind::Question:
    case UpdateEventKind::Answer:
    case UpdateEventKind::Committed:
        break;
    }
}

bool TerminalView::Answer(const UpdateEvent& question)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_update.Cancelled())
            return false;
        m_progress.Clear();
        PrintShown(stdout, ShownText(question));
        const std::optional<bool> preset = m_answers.Preset(question.question);
        const bool canAsk = isatty(STDIN_FILENO) != 0;
        // With a preset, or with no terminal to read from, only the preset's words are printed;
        // without a preset the answer is no.
        if (preset || !canAsk) {
            Print(stdout, m_answers.PresetWords(question.question, canAsk));
            // A cancel that arrived meanwhile turns a yes into no.
            return preset.value_or(false) && !m_update.Cancelled();
        }
        std::fputs("[y/N] ", stdout);
        if (std::fflush(stdout) != 0)
            m_update.Cancel();
    }
    // Read outside the lock, so that OnEvent can still print while the question waits for input.
    const std::optional<std::string> line = ReadAnswerLine(m_update);
    return line && IsYesAnswer(*line) && !m_update.Cancelled();
}
