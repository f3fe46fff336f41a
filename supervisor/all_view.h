#pragma once
// What update --all shows: each adapter's lines prefixed [N], and on a terminal one progress line
// per adapter below them; the questions asked one at a time.
#include "cli/progress_bars.h"
#include "update/update_event.h"
#include "supervisor/adapter_run.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class AllView {
public:
    AllView(std::vector<AdapterRun>& runs, bool quiet);

    // A line of adapter index's (escaped), or of the tool's own (no index), above the bars.
    // safe: text of the tool's own making, in which text from outside is escaped already.
    void Line(std::optional<std::uint32_t> index, std::FILE* stream, const std::string& text, bool safe = false);
    // A text of several lines, each prefixed; a final line feed starts no line of its own.
    void Lines(std::uint32_t index, std::FILE* stream, std::string text, bool safe);
    // question: as ShownText gives it.
    void Prompt(std::uint32_t index, const std::string& question);
    // A question for every adapter at once, without a prefix.
    void PromptAll(const std::string& question);
    // The question on the terminal has ended, whichever way: the held lines follow it.
    void PromptEnded();
    // Leaves a prompt line that was not answered.
    void EndPromptLine();
    void Progress(AdapterRun& run, int percent);
    void ClearBars();

private:
    void DrawBars();

    std::vector<AdapterRun>& m_runs;
    bool m_terminal;
    bool m_quiet;
    std::FILE* m_promptStream;
    ProgressBars m_bars;
    bool m_prompting = false;
    std::vector<std::pair<std::FILE*, std::string>> m_held;
};
