// The worker thread of an update and the progress sink it installs.
#include "update/flash_update.h"

unsigned UpdateThreadProc(CFlashUpdate* update)
{
    SetProgressSink(ForwardProgress, update);
    update->m_hStartEvent.acquire();
    // Woken without a release (the view never showed): nothing is said to the adapter.
    bool result = false;
    if (update->m_released.load()) {
        const std::shared_ptr<void> hold = update->m_takeHold ? update->m_takeHold() : nullptr;
        result = update->RunUpdate();
    }
    return result ? 1 : 0;
}

void ForwardProgress(void* context, std::int32_t percent)
{
    if (context)
        static_cast<CFlashUpdate*>(context)->SetPercent(percent);
}
