#pragma once
// What update --all shows on the terminal: each adapter's lines prefixed [N], and on a terminal
// one progress line per adapter below them; the questions asked one at a time on standard input,
// answered by the command line where it says so; Ctrl-C, SIGTERM and SIGHUP as the cancel. Under
// --json, each adapter's events on standard output with its index, and no lines.
#include "supervisor/supervisor_view.h"
#include "terminal/answer_policy.h"
#include "terminal/cancel_signals.h"
#include "terminal/progress_bars.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class AllView : public SupervisorView {
public:
    // adapters: how many; relayQuestions: as the supervisor is told.
    AllView(std::uint32_t adapters, const AnswerPolicy& answers, bool relayQuestions, bool json,
            CancelSignals& signals);

    void OnEvent(const AdapterRun& run, const ParsedEvent& event, const nlohmann::ordered_json& object) override;
    void OnOtherObject(const AdapterRun& run, const nlohmann::ordered_json& object) override;
    void OnChildLine(const AdapterRun& run, const std::string& line) override;
    void OnNotice(std::optional<std::uint32_t> index, const Message& message) override;
    void OnHoldNote(const Message& note) override;
    void OnAllEnded() override;
    bool ShowSettledQuestion(const AdapterRun& run, const UpdateEvent& question) override;
    void ShowAnsweredForAll(const AdapterRun& run, const UpdateEvent* question, std::optional<bool> yes) override;
    void Prompt(const AdapterRun* run, const Message& question) override;
    void PromptEnded(bool inputEnded) override;
    int AnswerFd() const override;
    std::optional<Answer> ReadAnswer() override;
    int CancelFd() const override { return m_signals.WakeFd(); }
    int TakeCancelRequests() override { return m_signals.TakeSignals(); }
    bool Insisted() const override { return m_signals.Insisted(); }

private:
    // A line of adapter index's (escaped), or of the tool's own (no index), above the bars.
    // safe: text of the tool's own making, in which text from outside is escaped already.
    void Line(std::optional<std::uint32_t> index, std::FILE* stream, const std::string& text, bool safe = false);
    // A text of several lines, each prefixed; a final line feed starts no line of its own.
    void Lines(std::uint32_t index, std::FILE* stream, std::string text, bool safe);
    void Progress(std::uint32_t index, int percent);
    void ClearBars();
    void DrawBars();

    const AnswerPolicy& m_answers;
    bool m_relayQuestions;
    bool m_json;
    CancelSignals& m_signals;
    bool m_terminal;
    std::FILE* m_promptStream;
    std::vector<BarRow> m_rows; // each adapter's percentage and last line
    ProgressBars m_bars;
    AnswerLineReader m_answerReader;
    bool m_prompting = false;
    std::vector<std::pair<std::FILE*, std::string>> m_held;
};
