#pragma once
// The state and procedure of one firmware update, shared by the desktop dialog and the
// command-line tool. The procedure runs on a worker thread and shows itself through an UpdateView.
#include "device/flash_range.h"
#include "image/flash_image.h"
#include "update/event.h"
#include "update/update_view.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class CFlashUpdate {
public:
    CFlashUpdate();
    virtual ~CFlashUpdate();
    CFlashUpdate(const CFlashUpdate&) = delete;
    CFlashUpdate& operator=(const CFlashUpdate&) = delete;

    // UI thread. Loads m_imageFile into m_pImageData/m_imageLength; on failure reports the
    // cause as an error line (outside an update) and returns false.
    bool LoadImageFile();

    // Worker thread: the whole sequence; true when the new image was written, verified and committed.
    bool RunUpdate();
    bool CheckFlashMemory();
    bool CompareWithCurrent();
    void ClearAdapterRegisters();
    bool ProgramNewImage();

    // A status line (normal) or an error line: to the view while an update runs (dropped after
    // Cancel), otherwise to ReportOutsideUpdate. Worker or UI thread.
    void Report(const std::string& text, bool normal);
    // A Yes/No question to the view; No without asking once the running flag is 0.
    bool AskQuestion(const std::string& text);
    void SetPercent(int percent);
    void EnableOk();

    // UI thread. Starts the worker for the loaded image: m_running = 1, the hand-off events
    // reset, view attached. The worker waits for SignalStart before it touches the view.
    void BeginUpdate(UpdateView* view);
    // UI thread. The view is on screen: releases the worker.
    void SignalStart();
    // Any thread. Cancel: the update stops after the piece in progress.
    void RequestCancel() { m_running.store(0, std::memory_order_relaxed); }
    // UI thread. Waits up to timeout (real ms, or INFINITE) for the worker's end signal.
    bool WaitForWorker(std::uint32_t milliseconds);
    // UI thread. Joins the worker, detaches the view and releases the image.
    // Returns the worker's result (true when the update was committed).
    bool EndUpdate();
    bool UpdateInProgress() const { return m_worker.joinable(); }

    RunningFlag m_running{0};
    HANDLE m_hStartEvent;          // the view is on screen
    HANDLE m_hEndEvent;            // the worker has finished
    UpdateView* m_pView = nullptr; // the view of the running update, else null
    FlashImage m_newImage{};
    FlashImage m_currentImage{};
    FlashImage m_loaderImage{};
    std::uint32_t m_imageLength = 0;
    std::unique_ptr<std::uint8_t[]> m_pImageData;
    std::string m_imageFile;

protected:
    // UI thread, no update running: the dialog shows a message box (and for an error line
    // empties the file name); the command-line tool prints the line.
    virtual void ReportOutsideUpdate(const std::string& text, bool normal) = 0;

private:
    void JoinWorker();
    // The view of the running update while the running flag is set; after Cancel, none.
    UpdateView* LiveView() const;
    friend unsigned UpdateThreadProc(CFlashUpdate* update);
    std::thread m_worker;
    bool m_workerResult = false;
    bool m_startSignalled = false;
};

// The worker's entry: installs the progress sink, waits for the start signal, runs the update
// and gives the end signal. Returns the result of RunUpdate.
unsigned UpdateThreadProc(CFlashUpdate* update);

// The progress sink of an update: forwards a percentage to the update's view.
void ForwardProgress(void* context, std::int32_t percent);
