#include "update/flash_update.h"

#include "image/image_file.h"
#include "update/update_rules.h"
#include "update/update_texts.h"

#include <cstdio>

CFlashUpdate::CFlashUpdate()
    : m_hStartEvent(CreateEventA(nullptr, false, false, nullptr)),
      m_hEndEvent(CreateEventA(nullptr, true, false, nullptr))
{
}

CFlashUpdate::~CFlashUpdate()
{
    RequestCancel();
    JoinWorker();
    // The sink points at this object.
    SetProgressSink(nullptr, nullptr);
    CloseEvent(m_hStartEvent);
    CloseEvent(m_hEndEvent);
}

bool CFlashUpdate::LoadImageFile()
{
    m_pImageData.reset();
    m_imageLength = 0;
    LoadedImage loaded = LoadImageBytes(m_imageFile);
    if (loaded.error != ImageFileError::None) {
        Report(LoadErrorText(loaded.error, m_imageFile), false);
        return false;
    }
    m_pImageData = std::move(loaded.data);
    m_imageLength = loaded.imageLength;
    return true;
}

UpdateView* CFlashUpdate::LiveView() const
{
    return m_running.load(std::memory_order_relaxed) ? m_pView : nullptr;
}

void CFlashUpdate::Report(const std::string& text, bool normal)
{
    if (!m_pView) {
        ReportOutsideUpdate(text, normal);
        return;
    }
    if (UpdateView* view = LiveView())
        view->ShowStatus(text, normal);
}

bool CFlashUpdate::AskQuestion(const std::string& text)
{
    // After Cancel nobody is there to answer: the question counts as No.
    UpdateView* view = LiveView();
    return view && view->AskYesNo(text);
}

void CFlashUpdate::SetPercent(int percent)
{
    if (UpdateView* view = LiveView())
        view->SetPercent(percent);
}

void CFlashUpdate::EnableOk()
{
    if (UpdateView* view = LiveView())
        view->EnableOk();
}

void CFlashUpdate::BeginUpdate(UpdateView* view)
{
    // An earlier worker is ended, but the image just loaded for this update stays.
    JoinWorker();
    m_running.store(1, std::memory_order_relaxed);
    ResetEvent(m_hStartEvent);
    ResetEvent(m_hEndEvent);
    m_pView = view;
    m_workerResult = false;
    m_startSignalled = false;
    m_worker = std::thread(UpdateThreadProc, this);
}

void CFlashUpdate::SignalStart()
{
    m_startSignalled = true;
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
    // A worker still waiting for its start (the view never showed) must not wait for ever.
    if (!m_startSignalled) {
        RequestCancel();
        SetEvent(m_hStartEvent);
    }
    m_worker.join();
}

bool CFlashUpdate::EndUpdate()
{
    JoinWorker();
    m_pView = nullptr;
    m_pImageData.reset();
    m_imageLength = 0;
    return m_workerResult;
}

unsigned UpdateThreadProc(CFlashUpdate* update)
{
    SetProgressSink(ForwardProgress, update);
    WaitForSingleObject(update->m_hStartEvent, INFINITE);
    const bool result = update->RunUpdate();
    update->m_workerResult = result;
    SetEvent(update->m_hEndEvent);
    return result ? 1 : 0;
}

void ForwardProgress(void* context, std::int32_t percent)
{
    if (context)
        static_cast<CFlashUpdate*>(context)->SetPercent(percent);
}
