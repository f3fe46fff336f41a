/*
 * Turns update events into terminal output under one mutex: overall percentages drive a
 * ProgressPrinter, other events become lines from EventLines, and the bar is erased before any
 * line or question, so the two never share a row. A failed write cancels the update, and a
 * question takes its preset answer or is asked on a terminal.
 */
#include "terminal/terminal_view.h"

#include "terminal/cli_support.h"
#include "terminal/event_lines.h"
#include "update/flash_update.h"

#include <unistd.h>

TerminalView::TerminalView(CFlashUpdate& update, AnswerPolicy answers, std::uint32_t adapter)
    : m_update(update), m_answers(answers), m_adapter(adapter)
{
}

void TerminalView::Print(std::FILE* stream, const std::string& shown)
{
    if (!PrintLine(stream, shown))
        m_update.Cancel();
}

void TerminalView::OnEvent(const UpdateEvent& event)
{
    std::lock_guard lock(m_mutex);
    const bool updateLine = event.kind == UpdateEventKind::Status || event.kind == UpdateEventKind::Error;
    // Once the update is cancelled, status and error lines are dropped unless they carry a load
    // error.
    if (updateLine && !event.loadError && m_update.Cancelled())
        return;
    if (event.kind == UpdateEventKind::OverallPercent) {
        // The terminal shows the whole update's share, not each transfer's.
        if (!m_update.Cancelled() && !m_progress.Show(event.percent))
            m_update.Cancel();
        return;
    }
    if (event.kind == UpdateEventKind::Complete)
        m_progress.Clear();
    for (const ShownLines& shown : EventLines(event, m_adapter)) {
        // Clear resets the drawn flag, so the next percentage is drawn at once on a fresh row.
        m_progress.Clear();
        // An update's line that cannot be written cancels it; a note or a final line cannot.
        if (!PrintLine(shown.stream, shown.text) && updateLine)
            m_update.Cancel();
    }
}

bool TerminalView::Answer(const UpdateEvent& question)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_update.Cancelled())
            return false;
        m_progress.Clear();
        const std::optional<bool> preset = m_answers.Preset(question.question);
        const bool canAsk = isatty(STDIN_FILENO) != 0;
        // With no preset and no terminal on standard input, the answer is no, after both lines are
        // printed.
        if (preset || !canAsk) {
            Print(stdout, ShownText(question.message));
            Print(stdout, ShownText(m_answers.PresetWords(question.question, canAsk)));
            return preset.value_or(false) && !m_update.Cancelled();
        }
        // Asked where the person who answers reads: not into a file or a pipe.
        std::FILE* asked = isatty(STDOUT_FILENO) != 0 ? stdout : stderr;
        Print(asked, ShownText(question.message));
        std::fputs(kYesNoPrompt, asked);
        if (std::fflush(asked) != 0)
            m_update.Cancel();
    }
    // The answer is read outside the lock, so events keep printing while the program waits; a
    // cancel in the meantime still makes the answer no.
    const std::optional<std::string> line = ReadAnswerLine(m_update);
    return line && ParseAnswer(*line) == TypedAnswer::Yes && !m_update.Cancelled();
}
