// The life of one update: load, start, release, Cancel, and the outcome at the end.
#include "update/flash_update.h"

#include "device/call_log.h"
#include "image/image_file.h"
#include "update/event.h"
#include "update/update_rules.h"

CFlashUpdate::CFlashUpdate()
    : m_hStartEvent(CreateEventA(nullptr, false, false, nullptr)),
      m_hEndEvent(CreateEventA(nullptr, true, false, nullptr))
{
}

CFlashUpdate::~CFlashUpdate()
{
    Cancel();
    JoinWorker();
    // The sink points at this object.
    SetProgressSink(nullptr, nullptr);
    CloseEvent(m_hStartEvent);
    CloseEvent(m_hEndEvent);
}

bool CFlashUpdate::LoadImageFile(const std::string& file, UpdateView& view)
{
    m_imageFile = file;
    m_pImageData.reset();
    m_imageLength = 0;
    m_lastError.clear();
    LoadedImage loaded = LoadImageBytes(m_imageFile);
    if (loaded.error != ImageFileError::None) {
        m_lastError = LoadErrorText(loaded.error, m_imageFile);
        view.ShowLoadError(m_lastError);
        return false;
    }
    m_pImageData = std::move(loaded.data);
    m_imageLength = loaded.imageLength;
    return true;
}

bool CFlashUpdate::Start(const std::string& file, UpdateView& view)
{
    // An earlier worker is ended before anything of this update is touched.
    JoinWorker();
    if (!LoadImageFile(file, view))
        return false;
    Attach(view);
    ResetEvent(m_hStartEvent);
    ResetEvent(m_hEndEvent);
    m_released.store(false);
    m_started = true;
    m_worker = std::thread(UpdateThreadProc, this);
    return true;
}

void CFlashUpdate::Attach(UpdateView& view)
{
    m_running.store(1, std::memory_order_relaxed);
    m_pView = &view;
    m_result = false;
    m_committed = false;
    m_passedOver = 0;
    m_lastError.clear();
    m_newVersion.clear();
    m_previousVersion.clear();
}

void CFlashUpdate::Release()
{
    m_released.store(true);
    SetEvent(m_hStartEvent);
}

bool CFlashUpdate::WaitForWorker(std::uint32_t milliseconds)
{
    return !m_worker.joinable() || WaitForSingleObject(m_hEndEvent, milliseconds) == WAIT_OBJECT_0;
}

void CFlashUpdate::JoinWorker()
{
    if (!m_worker.joinable())
        return;
    // A worker still waiting for its release (the view never showed) must not wait for ever,
    // and must not talk to the adapter either.
    if (!m_released.load()) {
        Cancel();
        SetEvent(m_hStartEvent);
    }
    m_worker.join();
}

UpdateOutcome CFlashUpdate::Finish()
{
    JoinWorker();
    return TakeOutcome();
}

UpdateOutcome CFlashUpdate::RunHere(UpdateView& view)
{
    Attach(view);
    m_started = true;
    SetProgressSink(ForwardProgress, this);
    m_result = RunUpdate();
    return TakeOutcome();
}

UpdateOutcome CFlashUpdate::TakeOutcome()
{
    UpdateOutcome outcome;
    outcome.committed = m_committed;
    outcome.newImageCurrent = m_result;
    outcome.cancelled = m_started && Cancelled();
    outcome.lastError = m_lastError;
    outcome.newVersion = m_newVersion;
    outcome.previousVersion = m_previousVersion;
    m_pView = nullptr;
    m_pImageData.reset();
    m_imageLength = 0;
    m_started = false;
    return outcome;
}

UpdateView* CFlashUpdate::LiveView() const
{
    return Cancelled() ? nullptr : m_pView;
}

void CFlashUpdate::Report(const std::string& text, bool normal)
{
    if (!normal)
        m_lastError = text;
    LogCallNote((normal ? "status: " : "error: ") + text);
    if (UpdateView* view = LiveView())
        view->ShowStatus(text, normal);
}

bool CFlashUpdate::AskQuestion(const std::string& text)
{
    LogCallNote("question: " + text);
    // After Cancel nobody is there to answer: the question counts as No.
    UpdateView* view = LiveView();
    const bool yes = view && view->AskYesNo(text);
    LogCallNote(yes ? "answer: yes" : "answer: no");
    return yes;
}

void CFlashUpdate::SetPercent(int percent)
{
    UpdateView* view = LiveView();
    if (!view)
        return;
    view->SetPercent(percent);
    view->SetOverallPercent(percent == kCompletePercent ? m_overall.Complete() : m_overall.Percent());
}

void CFlashUpdate::EnableOk()
{
    if (UpdateView* view = LiveView())
        view->EnableOk();
}
