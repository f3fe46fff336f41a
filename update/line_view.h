#pragma once
// An UpdateView that takes each kind of event in a method of its own, for the views that show
// lines, a progress bar and questions (the dialogs, tests).
#include "update/update_view.h"

#include <string>

class LineView : public UpdateView {
public:
    void OnEvent(const UpdateEvent& event) override;
    bool Answer(const UpdateEvent& question) override { return AskYesNo(question.text); }

    // An error line of the image file's load.
    virtual void ShowLoadError(const std::string& text) = 0;
    // A status line (normal) or an error line; replaces the line shown before.
    virtual void ShowStatus(const std::string& text, bool normal) = 0;
    virtual void SetPercent(int percent) = 0;
    virtual void SetOverallPercent(int percent) { static_cast<void>(percent); }
    virtual void EnableOk() = 0;
    virtual bool AskYesNo(const std::string& question) = 0;
    virtual void ShowNote(const std::string& text) { static_cast<void>(text); }
    virtual void ShowResult(const UpdateOutcome& outcome) { static_cast<void>(outcome); }
};
