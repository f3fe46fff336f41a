#pragma once
// Where an update shows itself: the desktop program's dialogs, velflash-cli's terminal, JSON
// output, or the parent of update --all. Every fact arrives as an UpdateEvent.
#include "update/update_event.h"

class UpdateView {
public:
    virtual ~UpdateView() = default;
    // Lines, percentages, answers, Committed and Complete: worker thread, only while the update
    // is not cancelled (a view may still drop one that arrives late). A load error and its
    // Result: UI thread, before any worker starts. Note: any thread, also after Cancel. Result:
    // UI thread, once, after the worker has ended.
    virtual void OnEvent(const UpdateEvent& event) = 0;
    // Worker thread. A Question event; true for Yes. Never called after Cancel; a question still
    // waiting when Cancel comes must return false soon.
    [[nodiscard]] virtual bool Answer(const UpdateEvent& question) = 0;
};
