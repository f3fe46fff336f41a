#pragma once
// One firmware update from the image file to its outcome: the loaded image, the worker thread,
// the running flag, the progress sink and the verdict. The desktop dialog and velflash-cli each
// own one and see it through an UpdateView.
#include "device/flash_range.h"
#include "image/flash_image.h"
#include "image/image_file.h"
#include "update/overall_progress.h"
#include "update/run_facts.h"
#include "update/update_outcome.h"
#include "update/update_view.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

// The percentage that ends a successful update.
inline constexpr int kCompletePercent = 100;

class CFlashUpdate {
public:
    CFlashUpdate() = default;
    ~CFlashUpdate();
    CFlashUpdate(const CFlashUpdate&) = delete;
    CFlashUpdate& operator=(const CFlashUpdate&) = delete;

    // UI thread. Loads the image file and starts the worker, which waits for Release before it
    // touches the view or the adapter. False when the file could not be loaded: the view was
    // shown the error line and nothing started.
    [[nodiscard]] bool Start(const std::string& file, UpdateView& view);
    // The same with the file already read once by the caller: loaded is what it decoded to, or,
    // when loadError names a failure, nothing.
    [[nodiscard]] bool Start(const std::string& file, LoadedImage loaded, const ImageLoadError& loadError,
                             UpdateView& view);
    // UI thread. The view is on screen: the worker begins.
    void Release();
    // UI thread, before Start. The update runs every check and asks its questions, then stops
    // where it would begin to change the adapter, with the outcome WouldUpdate.
    void SetDryRun(bool dryRun) { m_dryRun = dryRun; }
    // UI thread, before Start. After every check, before its first write, the update asks the
    // Write question (the adapter, the version it runs, the one it will get and the slot); a No
    // declines it with nothing written. Off by default: only a person at a terminal is asked.
    void SetConfirmWrite(bool confirm) { m_confirmWrite = confirm; }
    // Any thread. A line of the front end's own, to the view and the call log as a Note event;
    // shown after Cancel too. Nothing without a view.
    void Note(Message message);
    // Any thread, and signal handlers: the update stops after the piece in progress, its lines
    // are no longer shown and a question counts as No.
    void Cancel() { m_running.store(0, std::memory_order_relaxed); }
    [[nodiscard]] bool Cancelled() const { return m_running.load(std::memory_order_relaxed) == 0; }
    // UI thread. Waits up to the given real milliseconds for the worker's end; true when it ended.
    [[nodiscard]] bool WaitForWorker(std::uint32_t milliseconds);
    // UI thread. Ends the worker (one never released returns without a device call), gives the
    // view the Result event, detaches the view, releases the image, and tells how the update ended.
    UpdateOutcome Finish();
    // UI thread, after Start returned false: how that update ended (its image file did not load).
    const UpdateOutcome& LoadFailure() const { return m_loadFailure; }
    // UI thread. A worker was started and not yet ended by Finish.
    [[nodiscard]] bool UpdateInProgress() const { return m_worker.joinable(); }
    // UI thread. No worker runs: none was started, or the one started has ended.
    [[nodiscard]] bool WorkerEnded() const
    {
        return !m_worker.joinable() || m_hEndEvent.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // UI thread, before Start. What the worker holds from its start to its end, whatever way the
    // update ends: the front ends keep the machine from sleeping with it.
    using WorkerHold = std::function<std::shared_ptr<void>()>;
    void SetWorkerHold(WorkerHold take) { m_takeHold = std::move(take); }

    // UI thread, before Start. The function that digests the image's bytes as they will be written
    // (the core has none of its own); its result goes into the outcome.
    using ImageDigest = std::function<std::string(const std::uint8_t* bytes, std::size_t count)>;
    void SetImageDigest(ImageDigest digest) { m_digest = std::move(digest); }

    // UI thread, no update started. Loads the image file into this update; on failure gives the
    // view the load's error line and returns false.
    [[nodiscard]] bool LoadImageFile(const std::string& file, UpdateView& view);
    [[nodiscard]] bool LoadImageFile(const std::string& file, LoadedImage loaded, const ImageLoadError& loadError,
                                     UpdateView& view);
    // The loaded update on the calling thread instead of a worker, to its end (tests, benchmarks).
    UpdateOutcome RunHere(UpdateView& view);

private:
    friend unsigned UpdateThreadProc(CFlashUpdate* update);
    friend void ForwardProgress(void* context, std::int32_t percent);

    // The sequence, on the worker thread.
    [[nodiscard]] bool RunUpdate();
    // After the image record is built: the line that names the dump's image, and its digest.
    [[nodiscard]] bool AcceptNewImage();
    [[nodiscard]] bool CheckFlashMemory();
    [[nodiscard]] bool CompareWithCurrent();
    // After the checks: the slots the update erases and the image a header-only loader starts.
    void PlanErases();
    // The Write question, when it is to be asked; false on No.
    [[nodiscard]] bool ConfirmWrite();
    void ClearAdapterRegisters();
    [[nodiscard]] bool ProgramNewImage();
    // After the commit: erases what may still start before the new image, and decides.
    [[nodiscard]] bool RetireOtherImages(std::uint32_t target);
    // Reads the slot ahead of the new one: true when it holds no image. Otherwise the error line
    // stillFirst for a whole image there, or a line of its own when the slot could not be read or
    // holds an image only some loaders start (the outcome is then unconfirmed).
    [[nodiscard]] bool NewImageStandsFirst(std::uint32_t ahead, const char* stillFirst);
    // After "Failed to erase old flash image": a detail line naming the slot the erase was
    // clearing, and what it did not touch.
    void ReportEraseDetail(Message detail);

    // A status line (normal) or an error line to the view and the call log; dropped after
    // Cancel, when the sequence only runs on to its end and a line would tell of reads cut short.
    void Report(Message message, bool normal);
    void Report(UpdateEvent event);
    // A Yes/No question to the view; after Cancel No, neither asked nor recorded. A No that was
    // not Cancel's declines the update.
    [[nodiscard]] bool AskQuestion(QuestionId id, Message text);
    void SetPercent(int percent);
    void EnableOk();
    // The event to the call log, and to the view unless Cancel came (notes, Committed and the
    // Result reach it always).
    void Emit(const UpdateEvent& event);
    UpdateOutcome TakeOutcome();

    void Attach(UpdateView& view);
    // Forgets everything an earlier update of this object found and did.
    void ResetRun();
    void JoinWorker();

    RunningFlag m_running{0};
    UpdateView* m_pView = nullptr;
    FlashImage m_newImage{};
    FlashImage m_currentImage{};
    FlashImage m_loaderImage{};
    std::uint32_t m_imageLength = 0;
    std::uint32_t m_dumpSlot = 0; // the image came from this slot of a flash dump
    std::unique_ptr<std::uint8_t[]> m_pImageData;
    std::string m_imageFile;

    std::thread m_worker;
    // The worker waits for the start signal before anything else; it is given once per worker,
    // by Release, or by JoinWorker for a worker never released (which then says nothing).
    std::binary_semaphore m_hStartEvent{0};
    std::atomic<bool> m_released{false};
    std::future<unsigned> m_hEndEvent; // ready once the worker has finished
    bool m_started = false;
    bool m_dryRun = false;
    bool m_confirmWrite = false;
    // What this update has found and done so far; TakeOutcome derives the outcome from it.
    RunFacts m_run;
    OverallProgress m_overall;
    WorkerHold m_takeHold;
    ImageDigest m_digest;
    UpdateOutcome m_loadFailure;
};

// The worker's entry: installs the progress sink, waits for the start signal and runs the
// update. A worker never released returns without a device call. Returns 1 when the update
// ended with the new image current.
unsigned UpdateThreadProc(CFlashUpdate* update);

// The progress sink of an update: forwards a percentage to the update's view.
void ForwardProgress(void* context, std::int32_t percent);
