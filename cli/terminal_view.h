#pragma once
// The update shown on a terminal: status lines on standard output, error lines on standard
// error, a progress bar (or plain percentages when the output is not a terminal), questions
// asked on the terminal or answered by the command line. Whether the update was cancelled is
// the update's to say; an output that can no longer be written cancels it.
#include "update/update_view.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

class CFlashUpdate;

// A bar of width characters, filled to percent: "[#####     ]".
std::string ProgressBar(int percent, int width);

// One progress that only goes forward: on a terminal a bar with the time elapsed and the time
// left, otherwise a line for every tenth of the whole.
class ProgressPrinter {
public:
    ProgressPrinter();
    // False when standard output can no longer be written. A smaller percent than shown before
    // is not shown.
    bool Show(int percent);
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

class TerminalView final : public UpdateView {
public:
    // Ask: on the terminal, or No without one. AskOnStdin: whatever standard input is (the pipe
    // of update --all, which asks its user on its behalf).
    enum class Answer { Ask, AskOnStdin, Yes, No };
    TerminalView(CFlashUpdate& update, Answer answer);

    void ShowLoadError(const std::string& text) override;
    void ShowStatus(const std::string& text, bool normal) override;
    void SetPercent(int percent) override;
    void SetOverallPercent(int percent) override;
    void EnableOk() override;
    bool AskYesNo(const std::string& question) override;

    // Without a terminal: a percentage line for every percent instead of every tenth.
    void ShowEveryPercent() { m_progress.SetPlainStep(1); }
    // Prints a line of the tool's own between the update's lines, on standard error.
    void Note(const std::string& text);

private:
    // Prints text as one line; a closed output cancels the update.
    void Print(std::FILE* stream, const std::string& text);
    bool ReadAnswer();

    std::mutex m_mutex;
    CFlashUpdate& m_update;
    Answer m_answer;
    ProgressPrinter m_progress;
};
