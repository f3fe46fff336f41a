#include "cli/terminal_view.h"

#include "cli/cli_support.h"
#include "cli/terminal_text.h"
#include "i18n/update_text.h"
#include "update/flash_update.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace {
constexpr int kBarWidth = 40;
std::string MinutesSeconds(long long seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

// How often a question waiting for its answer looks whether the update was cancelled.
constexpr int kAnswerPollMs = 50;
} // namespace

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
        if (m_drawn && percent == m_shown && now - m_drawnAt < std::chrono::seconds(1))
            return true;
        m_shown = percent;
        m_drawnAt = now;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start).count();
        std::string left = "--:--";
        if (percent > 0) {
            const long long seconds = elapsed * (100 - percent) / percent;
            left = MinutesSeconds(seconds);
        }
        std::printf("\r%s %3d%%  %s elapsed, %s left\033[K", ProgressBar(percent, kBarWidth).c_str(), percent,
                    MinutesSeconds(elapsed).c_str(), left.c_str());
        m_drawn = true;
    } else {
        const int step = percent == 100 ? 100 : percent / m_plainStep * m_plainStep;
        if (step <= m_shown)
            return true;
        m_shown = step;
        std::printf("%d%%\n", step);
    }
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
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#')
           + std::string(static_cast<std::size_t>(width - filled), ' ') + "]";
}

TerminalView::TerminalView(CFlashUpdate& update, Answer answer) : m_update(update), m_answer(answer) {}

void TerminalView::Print(std::FILE* stream, const std::string& text)
{
    // File names and versions in the lines come from outside: their control bytes are shown.
    if (!PrintLine(stream, TerminalSafe(TranslateUpdateText(text), true)))
        m_update.Cancel();
}

void TerminalView::ShowLoadError(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    Print(stderr, text);
}

void TerminalView::ShowStatus(const std::string& text, bool normal)
{
    std::lock_guard lock(m_mutex);
    if (m_update.Cancelled())
        return;
    m_progress.Clear();
    Print(normal ? stdout : stderr, text);
}

void TerminalView::SetPercent(int)
{
    // The share of one transfer: the terminal shows the whole update's instead.
}

void TerminalView::SetOverallPercent(int percent)
{
    std::lock_guard lock(m_mutex);
    if (!m_update.Cancelled() && !m_progress.Show(percent))
        m_update.Cancel();
}

void TerminalView::EnableOk()
{
    std::lock_guard lock(m_mutex);
    m_progress.Clear();
}

void TerminalView::Note(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    m_progress.Clear();
    PrintLine(stderr, text);
}

bool TerminalView::AskYesNo(const std::string& question)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_update.Cancelled())
            return false;
        m_progress.Clear();
        Print(stdout, question);
        const bool answered = m_answer == Answer::Yes || m_answer == Answer::No;
        if (answered || (m_answer == Answer::Ask && !isatty(STDIN_FILENO))) {
            const bool yes = m_answer == Answer::Yes;
            Print(stdout, m_answer == Answer::Ask ? "No (no terminal to ask on)" : (yes ? "Yes (--yes)" : "No (--no)"));
            return yes && !m_update.Cancelled();
        }
        std::fputs("[y/N] ", stdout);
        if (std::fflush(stdout) != 0)
            m_update.Cancel();
    }
    return ReadAnswer();
}

bool TerminalView::ReadAnswer()
{
    std::string line;
    for (;;) {
        // Cancel while the question waits: No.
        if (m_update.Cancelled())
            return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, kAnswerPollMs) <= 0)
            continue;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            break;
        line.push_back(c);
    }
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start])))
        ++start;
    const std::string word = line.substr(start);
    return (word == "y" || word == "Y" || word == "yes" || word == "Yes" || word == "YES") && !m_update.Cancelled();
}
