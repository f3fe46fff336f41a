/*
 * Turns update events into terminal lines. Status lines go to standard output, and errors and
 * notes to standard error. A Result expands into its final lines, each routed by its own error
 * flag.
 */
#include "terminal/event_lines.h"

#include "i18n/i18n.h"
#include "sys/terminal_text.h"
#include "terminal/final_message.h"

namespace {

// The template's own text keeps its line feeds, while OutsideText escapes inserted values whole,
// so a file name cannot start a line.
std::string OwnText(std::string_view text)
{
    return TerminalSafe(text, true);
}

std::string OutsideText(std::string_view text)
{
    return TerminalSafe(text);
}

} // namespace

std::string ShownText(const Message& message)
{
    return TranslateMessage(message, OwnText, OutsideText);
}

std::vector<ShownLines> EventLines(const UpdateEvent& event, std::uint32_t adapter)
{
    switch (event.kind) {
    case UpdateEventKind::Status:
        return {{stdout, ShownText(event.message)}};
    case UpdateEventKind::Error:
    case UpdateEventKind::Note:
        return {{stderr, ShownText(event.message)}};
    case UpdateEventKind::Result: {
        std::vector<ShownLines> lines;
        for (const FinalLine& line : FinalLines(event.outcome, adapter))
            lines.push_back({line.error ? stderr : stdout, line.shown});
        return lines;
    }
    // Progress, questions, answers, commit and completion show nothing here, so the caller gets an
    // empty list.
    case UpdateEventKind::StepPercent:
    case UpdateEventKind::OverallPercent:
    case UpdateEventKind::Question:
    case UpdateEventKind::Answer:
    case UpdateEventKind::Committed:
    case UpdateEventKind::Complete:
        break;
    }
    return {};
}
