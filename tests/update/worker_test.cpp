// The update on its worker thread, started and cancelled from the test's thread as the dialog
// does it. Built under -DVELFLASH_SANITIZE=thread these are the tests of the shared running flag.
#include "tests/update/update_harness.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The progress dialog's part: shows what the worker sends, asks questions, and has a Cancel.
class ThreadView : public UpdateView {
public:
    enum class Reply { Yes, No, WaitForCancel };

    explicit ThreadView(CFlashUpdate& update, Reply answer = Reply::Yes) : m_update(update), m_answer(answer) {}

    void OnEvent(const UpdateEvent& event) override
    {
        std::lock_guard lock(m_mutex);
        switch (event.kind) {
        case UpdateEventKind::Status:
        case UpdateEventKind::Error:
            if (!event.detail)
                m_lines.push_back({event.kind == UpdateEventKind::Status, event.Text()});
            break;
        case UpdateEventKind::StepPercent:
            ++m_percents;
            m_changed.notify_all();
            break;
        case UpdateEventKind::Complete:
            ++m_okCalls;
            break;
        case UpdateEventKind::OverallPercent:
        case UpdateEventKind::Question:
        case UpdateEventKind::Answer:
        case UpdateEventKind::Note:
        case UpdateEventKind::Committed:
        case UpdateEventKind::Result:
            break;
        }
    }
    bool Answer(const UpdateEvent& question) override
    {
        std::unique_lock lock(m_mutex);
        m_questions.push_back(question.Text());
        if (m_cancelled)
            return false;
        if (m_answer != Reply::WaitForCancel)
            return m_answer == Reply::Yes;
        m_waiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_cancelled; });
        m_waiting = false;
        return false;
    }

    // Cancel as the dialog's button does it, from the test's thread.
    void Cancel()
    {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_update.Cancel();
        m_changed.notify_all();
    }

    bool WaitForQuestion()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [this] { return m_waiting; });
    }
    bool WaitForPercents(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_percents >= count; });
    }

    std::vector<Line> Lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> Questions() const
    {
        std::lock_guard lock(m_mutex);
        return m_questions;
    }
    int OkCalls() const
    {
        std::lock_guard lock(m_mutex);
        return m_okCalls;
    }
    int Percents() const
    {
        std::lock_guard lock(m_mutex);
        return m_percents;
    }

private:
    CFlashUpdate& m_update;
    Reply m_answer;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    std::vector<std::string> m_questions;
    int m_percents = 0;
    int m_okCalls = 0;
    bool m_cancelled = false;
    bool m_waiting = false;
};

class UpdateWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_before = PutLayout(m_bench, {.loader = LoaderImage("2.0"), .low = FirmwareImage("1.0", 91), .middle = m_old});
        m_file = BuildImageFile(FirmwareSpec("1.2", 93, 16370));
        m_path = m_dir.Write("new.bin", m_file);
    }

    void Reset()
    {
        m_bench.Reopen();
        m_bench.Put(0, m_before);
    }

    // Waits for the worker's end signal, but never for ever: a hung worker fails the test.
    bool Finish(CFlashUpdate& update, ThreadView& view, bool& result)
    {
        const bool ended = update.WaitForWorker(60000);
        if (!ended)
            view.Cancel();
        result = update.Finish().newImageCurrent;
        return ended;
    }

    // One whole update on the worker, every question answered Yes; whether it made the new image current.
    bool UpdateToTheEnd(CFlashUpdate& update)
    {
        ThreadView view(update);
        if (!update.Start(m_path, view))
            return false;
        update.Release();
        bool result = false;
        return Finish(update, view, result) && result;
    }

    bool NewImageCommitted() { return Holds(m_bench.Flash(), kSlotHigh, WithTrailer(m_file)); }
    bool OldImageWhole() { return Holds(m_bench.Flash(), kSlotMiddle, m_old); }

    SimBench m_bench{[] {
        sim::SimConfig config;
        config.trace = false;
        return config;
    }()};
    TempDir m_dir;
    const std::vector<std::uint8_t> m_old = FirmwareImage("1.1", 92, 16370);
    std::vector<std::uint8_t> m_before, m_file;
    std::string m_path;
};

TEST_F(UpdateWorker, CompletedUpdateLeavesTheRunningFlagSet)
{
    CFlashUpdate update;
    ThreadView view(update);
    ASSERT_TRUE(update.Start(m_path, view));
    EXPECT_TRUE(update.UpdateInProgress());
    update.Release();
    bool result = false;
    ASSERT_TRUE(Finish(update, view, result));
    EXPECT_TRUE(result);
    EXPECT_FALSE(update.Cancelled());
    EXPECT_EQ(view.Lines(), SuccessLines(true));
    EXPECT_EQ(view.OkCalls(), 1);
    EXPECT_GT(view.Percents(), 100);
    EXPECT_TRUE(NewImageCommitted());
    EXPECT_TRUE(HoldsNoImage(update)) << "the image is still held";
    EXPECT_FALSE(update.UpdateInProgress());
}

// WaitForWorker gives up after its time while the worker waits or runs, and says ended once it
// has; a Release given while no worker ran does not start the next one.
TEST_F(UpdateWorker, WaitForWorkerWaitsItsTimeAndSeesTheEnd)
{
    m_before = PutLayout(m_bench, {.loader = LoaderImage("1.5"), .middle = m_old});
    CFlashUpdate update;
    EXPECT_TRUE(update.WaitForWorker(0)) << "no worker counts as ended";
    update.Release();
    ThreadView view(update, ThreadView::Reply::WaitForCancel);
    ASSERT_TRUE(update.Start(m_path, view));
    EXPECT_FALSE(update.WaitForWorker(20)) << "the worker started without its release";
    update.Release();
    update.Release();
    ASSERT_TRUE(view.WaitForQuestion());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(update.WaitForWorker(50));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
    view.Cancel();
    EXPECT_TRUE(update.WaitForWorker(60000));
    EXPECT_TRUE(update.WaitForWorker(0));
    EXPECT_TRUE(update.Finish().cancelled);
    EXPECT_TRUE(SameFlash(m_bench.Flash(), m_before));
}

// Cancel before the view is on screen: the worker starts into a stopped update and shows nothing.
TEST_F(UpdateWorker, CancelBeforeTheStartSignal)
{
    CFlashUpdate update;
    ThreadView view(update);
    ASSERT_TRUE(update.Start(m_path, view));
    view.Cancel();
    update.Release();
    bool result = true;
    ASSERT_TRUE(Finish(update, view, result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(update.Cancelled());
    EXPECT_TRUE(view.Lines().empty());
    EXPECT_TRUE(view.Questions().empty());
    EXPECT_EQ(view.Percents(), 0);
    EXPECT_TRUE(SameFlash(m_bench.Flash(), m_before));
}

// The view never came up: ending the update must not wait for a start that never comes.
TEST_F(UpdateWorker, EndWithoutStartSignal)
{
    CFlashUpdate update;
    ThreadView view(update);
    ASSERT_TRUE(update.Start(m_path, view));
    const std::uint64_t callsBefore = m_bench.Adapter().CallCount();
    const UpdateOutcome outcome = update.Finish();
    EXPECT_FALSE(outcome.newImageCurrent);
    EXPECT_TRUE(outcome.cancelled);
    // A worker that was never released says nothing to the adapter.
    EXPECT_EQ(m_bench.Adapter().CallCount(), callsBefore);
    EXPECT_TRUE(update.Cancelled());
    EXPECT_TRUE(view.Lines().empty());
    EXPECT_TRUE(view.Questions().empty());
    EXPECT_TRUE(SameFlash(m_bench.Flash(), m_before));
}

TEST_F(UpdateWorker, CancelWhileAQuestionWaits)
{
    m_before = PutLayout(m_bench, {.loader = LoaderImage("1.5"), .middle = m_old});
    CFlashUpdate update;
    ThreadView view(update, ThreadView::Reply::WaitForCancel);
    ASSERT_TRUE(update.Start(m_path, view));
    update.Release();
    ASSERT_TRUE(view.WaitForQuestion());
    view.Cancel();
    bool result = true;
    ASSERT_TRUE(Finish(update, view, result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(update.Cancelled());
    EXPECT_EQ(view.Questions(), std::vector<std::string>{kLoaderOldQuestion});
    EXPECT_EQ(view.Lines(), ChecksLines());
    EXPECT_TRUE(SameFlash(m_bench.Flash(), m_before));
}

// Cancel from the test's thread at moments spread over the whole update, each update on the
// same object: every one ends, leaves the flag at 0, and never loses both images.
TEST_F(UpdateWorker, CancelAtVariedMoments)
{
    CFlashUpdate update;
    // How long a whole update takes here, to spread the cancels over it.
    std::chrono::steady_clock::duration whole{};
    {
        ThreadView view(update);
        ASSERT_TRUE(update.Start(m_path, view));
        const auto started = std::chrono::steady_clock::now();
        update.Release();
        ASSERT_TRUE(update.WaitForWorker(60000));
        whole = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(update.Finish().newImageCurrent);
    }
    const int moments = FullSweep() ? 40 : 16;
    int committed = 0;
    for (int i = 0; i < moments; ++i) {
        SCOPED_TRACE(i);
        Reset();
        ThreadView view(update);
        ASSERT_TRUE(update.Start(m_path, view));
        if (i == 0) {
            view.Cancel();
            update.Release();
        } else {
            update.Release();
            if (i % 2) {
                // Spin rather than sleep: a sleep this short would oversleep by far.
                const auto until = std::chrono::steady_clock::now() + whole * i / moments;
                while (std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            } else {
                ASSERT_TRUE(view.WaitForPercents(i * 400 / moments));
            }
            view.Cancel();
        }
        bool result = false;
        ASSERT_TRUE(Finish(update, view, result)) << "the worker did not end";
        EXPECT_TRUE(update.Cancelled());
        const bool isNew = NewImageCommitted();
        EXPECT_EQ(result, isNew);
        EXPECT_TRUE(isNew || OldImageWhole());
        committed += isNew;
    }
    std::cout << "[ worker   ] " << moments << " cancelled updates, " << committed << " committed before the cancel\n";

    // And an update after all of them runs like the first.
    Reset();
    EXPECT_TRUE(UpdateToTheEnd(update));
    EXPECT_FALSE(update.Cancelled());
}

// Destroying the object ends the update in progress.
TEST_F(UpdateWorker, DestructionEndsTheUpdateInProgress)
{
    auto update = std::make_unique<CFlashUpdate>();
    ThreadView view(*update);
    ASSERT_TRUE(update->Start(m_path, view));
    update->Release();
    ASSERT_TRUE(view.WaitForPercents(150));
    update.reset();

    m_bench.Reopen();
    const ScanResult scan = ScanSlots();
    ASSERT_TRUE(scan.found);
    EXPECT_TRUE((scan.slot == kSlotHigh && scan.bytes == WithTrailer(m_file))
                || (scan.slot == kSlotMiddle && scan.bytes == m_old));
}

// Starting over an update that was never ended ends its worker but keeps the image just loaded.
TEST_F(UpdateWorker, StartingOverAnUnendedUpdateKeepsTheNewImage)
{
    CFlashUpdate update;
    ThreadView first(update), second(update);
    ASSERT_TRUE(update.Start(m_path, first));
    ASSERT_TRUE(update.Start(m_path, second));
    update.Release();
    bool result = false;
    ASSERT_TRUE(Finish(update, second, result));
    EXPECT_TRUE(result);
    EXPECT_EQ(second.Lines(), SuccessLines(true));
    EXPECT_TRUE(first.Lines().empty());
}

} // namespace

namespace {

// The update object outlives one update (the dialog keeps it): a file that cannot be loaded after
// an update that succeeded is a failure of its own, with nothing of the earlier update in it.
TEST_F(UpdateWorker, ALoadFailureAfterAnUpdateCarriesNothingOfIt)
{
    CFlashUpdate update;
    ASSERT_TRUE(UpdateToTheEnd(update));

    ThreadView again(update);
    EXPECT_FALSE(update.Start(m_dir.File("missing.bin"), again));
    const UpdateOutcome& failure = update.LoadFailure();
    EXPECT_EQ(failure.outcome, OutcomeClass::Failed);
    EXPECT_FALSE(failure.newImageCurrent);
    EXPECT_FALSE(failure.committed);
    EXPECT_FALSE(failure.flashWritten);
    EXPECT_FALSE(failure.chipRead);
    EXPECT_EQ(failure.newVersion, "");
    EXPECT_EQ(failure.previousVersion, "");
    EXPECT_EQ(failure.targetSlot, 0u);
    EXPECT_EQ(failure.imageSha256, "");
    EXPECT_NE(failure.lastError, "");
}

} // namespace
