// The life of one update: load, start, release, Cancel, and the outcome at the end.
#include "update/flash_update.h"

#include "device/call_log.h"
#include "image/image_file.h"
#include "update/update_rules.h"
#include "update/update_texts.h"

CFlashUpdate::~CFlashUpdate()
{
    Cancel();
    JoinWorker();
    // The sink points at this object.
    SetProgressSink(nullptr, nullptr);
}

bool CFlashUpdate::LoadImageFile(const std::string& file, UpdateView& view)
{
    LoadedImage loaded;
    ImageLoadError loadError;
    // The load's failure is judged with the image, through loadError.
    [[maybe_unused]] const bool read = LoadImageBytes(file, &loaded, &loadError);
    return LoadImageFile(file, std::move(loaded), loadError, view);
}

bool CFlashUpdate::LoadImageFile(const std::string& file, LoadedImage loaded, const ImageLoadError& loadError,
                                 UpdateView& view)
{
    m_imageFile = file;
    m_pImageData.reset();
    m_imageLength = 0;
    m_dumpSlot = 0;
    // A load that fails ends this update: nothing of an earlier one may stand in its outcome.
    ResetRun();
    if (loadError.kind != ImageFileError::None) {
        UpdateEvent event = LoadErrorEvent(loadError.kind, m_imageFile);
        m_run.found.lastError = event.Text();
        LogCallNote("error: " + m_run.found.lastError);
        view.OnEvent(event);
        // The dialogs show the line alone; the command line and machine output say why too.
        if (const UpdateEvent reason = OpenReasonEvent(loadError.openErrno); !reason.message.empty()) {
            LogCallNote("error: " + reason.Text());
            view.OnEvent(reason);
        }
        return false;
    }
    m_pImageData = std::move(loaded.data);
    m_imageLength = loaded.imageLength;
    m_dumpSlot = loaded.dumpSlot;
    return true;
}

bool CFlashUpdate::Start(const std::string& file, UpdateView& view)
{
    // An earlier worker is ended before the file is read.
    JoinWorker();
    LoadedImage loaded;
    ImageLoadError loadError;
    // The load's failure is judged with the image, through loadError.
    [[maybe_unused]] const bool read = LoadImageBytes(file, &loaded, &loadError);
    return Start(file, std::move(loaded), loadError, view);
}

bool CFlashUpdate::Start(const std::string& file, LoadedImage loaded, const ImageLoadError& loadError, UpdateView& view)
{
    // An earlier worker is ended before anything of this update is touched.
    JoinWorker();
    if (!LoadImageFile(file, std::move(loaded), loadError, view)) {
        // A load that failed is an update that ended: its Result follows at once.
        m_pView = &view;
        m_started = false;
        const UpdateOutcome outcome = TakeOutcome();
        m_loadFailure = outcome;
        UpdateEvent result{.kind = UpdateEventKind::Result, .outcome = outcome};
        LogCallNote(ResultNote(outcome));
        view.OnEvent(result);
        return false;
    }
    Attach(view);
    // A Release given while no worker ran does not start this one.
    [[maybe_unused]] const bool stale = m_hStartEvent.try_acquire();
    m_released.store(false);
    m_started = true;
    std::packaged_task<unsigned(CFlashUpdate*)> worker(UpdateThreadProc);
    m_hEndEvent = worker.get_future();
    m_worker = std::thread(std::move(worker), this);
    return true;
}

void CFlashUpdate::Attach(UpdateView& view)
{
    m_running.store(1, std::memory_order_relaxed);
    m_pView = &view;
    ResetRun();
}

void CFlashUpdate::ResetRun()
{
    m_run = {};
}

void CFlashUpdate::Release()
{
    // One start signal per worker: the semaphore holds no more than one.
    if (!m_released.exchange(true))
        m_hStartEvent.release();
}

bool CFlashUpdate::WaitForWorker(std::uint32_t milliseconds)
{
    return !m_worker.joinable()
           || m_hEndEvent.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
}

void CFlashUpdate::JoinWorker()
{
    if (!m_worker.joinable())
        return;
    // A worker still waiting for its release (the view never showed) must not wait for ever,
    // and must not talk to the adapter either.
    if (!m_released.load()) {
        Cancel();
        m_hStartEvent.release();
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
    // The outcome says all that the flag does, and more.
    [[maybe_unused]] const bool updated = RunUpdate();
    return TakeOutcome();
}

UpdateOutcome CFlashUpdate::TakeOutcome()
{
    const UpdateOutcome outcome = DeriveOutcome(m_run, m_started, m_started && Cancelled(), m_dryRun);
    if (m_started && m_pView) {
        LogCallNote(ResultNote(outcome));
        m_pView->OnEvent({.kind = UpdateEventKind::Result, .outcome = outcome});
    }
    m_pView = nullptr;
    m_pImageData.reset();
    m_imageLength = 0;
    m_started = false;
    return outcome;
}

void CFlashUpdate::Emit(const UpdateEvent& event)
{
    const bool always = event.kind == UpdateEventKind::Note || event.kind == UpdateEventKind::Committed;
    if (!always && Cancelled())
        return;
    switch (event.kind) {
    case UpdateEventKind::Status:
    case UpdateEventKind::Error:
    case UpdateEventKind::Question:
    case UpdateEventKind::Note:
        LogCallNote(std::string(EventKindName(event.kind)) + ": " + event.Text());
        break;
    case UpdateEventKind::Answer:
        LogCallNote(event.yes ? "answer: yes" : "answer: no");
        break;
    case UpdateEventKind::StepPercent:
    case UpdateEventKind::OverallPercent:
    case UpdateEventKind::Committed:
    case UpdateEventKind::Complete:
    case UpdateEventKind::Result:
        break;
    }
    if (m_pView)
        m_pView->OnEvent(event);
}

void CFlashUpdate::Note(Message message)
{
    Emit({.kind = UpdateEventKind::Note, .message = std::move(message)});
}

void CFlashUpdate::Report(Message message, bool normal)
{
    Report(
        UpdateEvent{.kind = normal ? UpdateEventKind::Status : UpdateEventKind::Error, .message = std::move(message)});
}

void CFlashUpdate::Report(UpdateEvent event)
{
    if (Cancelled())
        return;
    if (event.kind == UpdateEventKind::Error)
        m_run.found.lastError = event.Text();
    Emit(event);
}

bool CFlashUpdate::AskQuestion(QuestionId id, Message text)
{
    // After Cancel nobody is there to answer, and a check that asks then may have read only part
    // of what it judged: the question counts as No and leaves no trace.
    if (Cancelled())
        return false;
    const UpdateEvent question{.kind = UpdateEventKind::Question, .message = std::move(text), .question = id};
    Emit(question);
    const bool yes = m_pView && m_pView->Answer(question) && !Cancelled();
    if (!yes && !Cancelled())
        m_run.end = RunEnd::Declined;
    Emit({.kind = UpdateEventKind::Answer, .question = id, .yes = yes});
    return yes;
}

void CFlashUpdate::SetPercent(int percent)
{
    if (Cancelled())
        return;
    Emit({.kind = UpdateEventKind::StepPercent, .percent = percent});
    Emit({.kind = UpdateEventKind::OverallPercent,
          .percent = percent == kCompletePercent ? m_overall.Complete() : m_overall.Percent()});
}

void CFlashUpdate::EnableOk()
{
    Emit({.kind = UpdateEventKind::Complete});
}
