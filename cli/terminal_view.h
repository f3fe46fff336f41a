#pragma once
// The update shown on a terminal: status lines on standard output, error lines on standard
// error, a progress bar (or plain percentages when the output is not a terminal), questions
// asked on the terminal or answered by the command line. Whether the update was cancelled is
// the update's to say; an output that can no longer be written cancels it.
#include "cli/answer_policy.h"
#include "update/update_view.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class CFlashUpdate;

// An update's line or question as a person sees it: in their language, with the text from
// outside it (file names, versions) escaped whole, the template's own line feeds kept.
std::string ShownText(const UpdateEvent& event);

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
    TerminalView(CFlashUpdate& update, AnswerPolicy answers, std::uint32_t adapter);

    void OnEvent(const UpdateEvent& event) override;
    bool Answer(const UpdateEvent& question) override;

private:
    // Prints text as one line, control bytes escaped; a closed output cancels the update.
    void Print(std::FILE* stream, const std::string& text);
    // Prints a line made safe already.
    void PrintShown(std::FILE* stream, const std::string& text);

    std::mutex m_mutex;
    CFlashUpdate& m_update;
    AnswerPolicy m_answers;
    std::uint32_t m_adapter;
    ProgressPrinter m_progress;
};
