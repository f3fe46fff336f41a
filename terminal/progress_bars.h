#pragma once
// Progress on a terminal: one bar for an update or a backup, or a bar per adapter for update
// --all, redrawn in place below the lines printed above them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Whether standard output is a terminal that takes the cursor movements of a bar drawn in
// place: a terminal whose TERM is not "dumb". Elsewhere progress is plain lines.
[[nodiscard]] bool DrawsInPlace();

// A bar of width characters, filled to percent: "[#####     ]".
std::string ProgressBar(int percent, int width);

// One progress that only goes forward: on a terminal a bar with the time elapsed and the time
// left, otherwise a line for every tenth of the whole.
class ProgressPrinter {
public:
    ProgressPrinter();
    // False when standard output can no longer be written. A smaller percent than shown before
    // is not shown.
    [[nodiscard]] bool Show(int percent);
    // Removes a bar drawn on the terminal, before another line is printed.
    void Clear();
    void SetPlainStep(int step) { m_plainStep = step; }

private:
    bool m_terminal;
    bool m_drawn = false;
    int m_shown = -1;
    int m_plainStep = 10;
    std::chrono::steady_clock::time_point m_drawnAt;
    std::chrono::steady_clock::time_point m_start;
};

// One adapter's bar line: "[N] [####      ]  42%  its last line".
struct BarRow {
    std::uint32_t index = 0;
    int percent = 0;
    std::string lastLine;
};

// The bar lines of several adapters on a terminal, cut to its width, as many as its height
// allows and one line for the rest; the terminal's size is read at every draw, so that a resized
// window is followed.
class ProgressBars {
public:
    void Draw(const std::vector<BarRow>& rows);
    // Removes the lines drawn, before another line is printed.
    void Clear();

private:
    int m_drawnLines = 0;
};
