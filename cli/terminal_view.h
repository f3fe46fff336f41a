#pragma once
// The update shown on a terminal: status lines on standard output, error lines on standard
// error, a progress bar (or plain percentages when the output is not a terminal), questions
// asked on the terminal or answered by the command line.
#include "update/update_view.h"

#include <mutex>
#include <string>

class ProgressPrinter {
public:
    ProgressPrinter();
    void Show(int percent);
    // Removes a bar drawn on the terminal, before another line is printed.
    void Clear();

private:
    bool m_terminal;
    bool m_drawn = false;
    int m_last = -1;
};

class TerminalView final : public UpdateView {
public:
    enum class Answer { Ask, Yes, No };
    explicit TerminalView(Answer answer);
    ~TerminalView() override;

    void ShowStatus(const std::string& text, bool normal) override;
    void SetPercent(int percent) override;
    void EnableOk() override;
    bool AskYesNo(const std::string& question) override;

    // Main thread, on Ctrl-C: later lines are dropped and a waiting question is answered No.
    void Cancel();
    bool Cancelled() const;
    bool OkEnabled() const;
    // Prints a line of the tool's own between the update's lines.
    void Note(const std::string& text);

private:
    bool ReadAnswer();

    mutable std::mutex m_mutex;
    Answer m_answer;
    ProgressPrinter m_progress;
    bool m_cancelled = false;
    bool m_okEnabled = false;
    int m_wake[2] = {-1, -1};
};
