#include "terminal/progress_bars.h"

#include "sys/terminal_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int kBarWidth = 40;
constexpr int kRowBarWidth = 30;
// Room a bar line keeps for its prefix, percentage and spacing besides the bar and the last line.
constexpr int kBarLineFixed = 14;
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// The terminal type that understands no cursor movement (Emacs' shell, some consoles).
constexpr std::string_view kDumbTerminal = "dumb";

std::string MinutesSeconds(long long seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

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
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && shown++ == columns)
            return text.substr(0, i);
    }
    return text;
}

} // namespace

[[nodiscard]] bool DrawsInPlace()
{
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) != 0 && !(term && term == kDumbTerminal);
}

ProgressPrinter::ProgressPrinter() : m_terminal(DrawsInPlace()), m_start(std::chrono::steady_clock::now()) {}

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

void ProgressBars::Draw(const std::vector<BarRow>& rows)
{
    const TerminalSize size = CurrentTerminalSize();
    const int columns = size.columns;
    // With more rows than the terminal has, the bars that fit and one line for the rest.
    const std::size_t room = static_cast<std::size_t>(std::max(2, size.rows - 2));
    const std::size_t shown = rows.size() <= room ? rows.size() : room - 1;
    const int barWidth = std::clamp(columns - kBarLineFixed, 1, kRowBarWidth);
    for (std::size_t i = 0; i < shown; ++i) {
        const BarRow& row = rows[i];
        char head[64];
        std::snprintf(head, sizeof head, "[%u] %s %3d%%  ", row.index, ProgressBar(row.percent, barWidth).c_str(),
                      row.percent);
        std::printf("%s\033[K\n", Clip(head + TerminalSafe(row.lastLine), columns - 1).c_str());
    }
    if (shown < rows.size()) {
        int done = 0;
        for (std::size_t i = shown; i < rows.size(); ++i)
            done += rows[i].percent == 100 ? 1 : 0;
        const std::string rest =
            "... and " + std::to_string(rows.size() - shown) + " more (" + std::to_string(done) + " done)";
        std::printf("%s\033[K\n", Clip(rest, columns - 1).c_str());
    }
    std::fflush(stdout);
    m_drawnLines = static_cast<int>(std::min(rows.size(), room));
}

void ProgressBars::Clear()
{
    if (m_drawnLines == 0)
        return;
    std::printf("\033[%dA\r\033[J", m_drawnLines);
    // The cursor must have moved before anything reaches standard error.
    std::fflush(stdout);
    m_drawnLines = 0;
}
