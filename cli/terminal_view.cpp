#include "cli/terminal_view.h"

#include "cli/cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace {
constexpr int kBarWidth = 40;
constexpr int kPlainStep = 10; // plain output prints every tenth percent
} // namespace

ProgressPrinter::ProgressPrinter() : m_terminal(isatty(STDOUT_FILENO) != 0) {}

void ProgressPrinter::Show(int percent)
{
    if (m_terminal) {
        const int filled = percent * kBarWidth / 100;
        std::printf("\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                    std::string(static_cast<std::size_t>(kBarWidth - filled), ' ').c_str(), percent);
        m_drawn = true;
    } else {
        const int step = percent == 100 ? 100 : percent / kPlainStep * kPlainStep;
        if (step == m_last)
            return;
        m_last = step;
        std::printf("%d%%\n", step);
    }
    std::fflush(stdout);
}

void ProgressPrinter::Clear()
{
    if (m_drawn) {
        std::printf("\r\033[K");
        std::fflush(stdout);
        m_drawn = false;
    }
    m_last = -1;
}

TerminalView::TerminalView(Answer answer) : m_answer(answer)
{
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
}

TerminalView::~TerminalView()
{
    close(m_wake[0]);
    close(m_wake[1]);
}

void TerminalView::ShowStatus(const std::string& text, bool normal)
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled)
        return;
    m_progress.Clear();
    PrintLine(normal ? stdout : stderr, text);
}

void TerminalView::SetPercent(int percent)
{
    std::lock_guard lock(m_mutex);
    if (!m_cancelled)
        m_progress.Show(percent);
}

void TerminalView::EnableOk()
{
    std::lock_guard lock(m_mutex);
    m_okEnabled = true;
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
        if (m_cancelled)
            return false;
        m_progress.Clear();
        PrintLine(stdout, question);
        if (m_answer != Answer::Ask || !isatty(STDIN_FILENO)) {
            const bool yes = m_answer == Answer::Yes;
            PrintLine(stdout,
                      m_answer == Answer::Ask ? "No (no terminal to ask on)" : (yes ? "Yes (--yes)" : "No (--no)"));
            return yes;
        }
        std::fputs("[y/N] ", stdout);
        std::fflush(stdout);
    }
    return ReadAnswer();
}

bool TerminalView::ReadAnswer()
{
    std::string line;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return false; // Cancel while the question waits: No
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
    return word == "y" || word == "Y" || word == "yes" || word == "Yes" || word == "YES";
}

void TerminalView::Cancel()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    m_progress.Clear();
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake[1], &byte, 1);
}

bool TerminalView::Cancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool TerminalView::OkEnabled() const
{
    std::lock_guard lock(m_mutex);
    return m_okEnabled;
}
