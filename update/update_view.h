#pragma once
// Where an update shows itself: the desktop program's dialogs, or velflash-cli's terminal.
#include <string>

class UpdateView {
public:
    virtual ~UpdateView() = default;
    // UI thread, before any worker starts: the image file could not be loaded. An error line.
    virtual void ShowLoadError(const std::string& text) = 0;
    // Worker thread. A status line (normal) or an error line; replaces the line shown before.
    // Only called while the update is not cancelled; a view may still drop a line that arrives late.
    virtual void ShowStatus(const std::string& text, bool normal) = 0;
    // Worker thread. Moves the progress indicator to percent (0..100): the share of the erase,
    // write or read in progress, which starts again at 0 with each of them.
    virtual void SetPercent(int percent) = 0;
    // Worker thread. The share of the whole update done (0..100); it never goes back. A view
    // that shows one progress for the whole update takes this one.
    virtual void SetOverallPercent(int percent) { static_cast<void>(percent); }
    // Worker thread. The update has succeeded: OK becomes the way to close, Cancel is disabled.
    virtual void EnableOk() = 0;
    // Worker thread. A Yes/No question; true for Yes. Never called after Cancel; a question still
    // waiting when Cancel comes must return false soon.
    virtual bool AskYesNo(const std::string& question) = 0;
};
