#pragma once
// The update shown on a terminal: status lines on standard output, error lines on standard
// error, a progress bar (or plain percentages when the output is not a terminal), questions
// asked on the terminal or answered by the command line. Whether the update was cancelled is
// the update's to say; an output that can no longer be written cancels it.
#include "terminal/answer_policy.h"
#include "terminal/progress_bars.h"
#include "update/update_view.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class CFlashUpdate;

class TerminalView final : public UpdateView {
public:
    TerminalView(CFlashUpdate& update, AnswerPolicy answers, std::uint32_t adapter);

    void OnEvent(const UpdateEvent& event) override;
    [[nodiscard]] bool Answer(const UpdateEvent& question) override;

private:
    // Prints a line made safe already; a closed output cancels the update.
    void Print(std::FILE* stream, const std::string& shown);

    std::mutex m_mutex;
    CFlashUpdate& m_update;
    AnswerPolicy m_answers;
    std::uint32_t m_adapter;
    ProgressPrinter m_progress;
};
