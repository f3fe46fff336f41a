#pragma once
// Where a running update shows itself: the progress dialog, or the command-line tool's terminal.
#include <string>

class UpdateView {
public:
    virtual ~UpdateView() = default;
    // Worker thread. A status line (normal) or an error line; replaces the line shown before.
    // Only called while the running flag is set; a view may still drop a line that arrives late.
    virtual void ShowStatus(const std::string& text, bool normal) = 0;
    // Worker thread. Moves the progress indicator to percent (0..100).
    virtual void SetPercent(int percent) = 0;
    // Worker thread. The update has succeeded: OK becomes the way to close, Cancel is disabled.
    virtual void EnableOk() = 0;
    // Worker thread. A Yes/No question; true for Yes. Never called after Cancel; a question still
    // waiting when Cancel comes must return false at once.
    virtual bool AskYesNo(const std::string& question) = 0;
};
