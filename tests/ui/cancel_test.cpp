// Cancel at many moments of an update through the dialogs: it always ends, with the failure
// message, no question shown after Cancel, and the factory image in flash untouched.
#include "device/flash_layout.h"
#include "image/image_builder.h"
#include "res/resource.h"
#include "tests/support/sim_bench.h"
#include "tests/ui/driver_probe.h"
#include "tests/ui/ui_harness.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

bool MainShown()
{
    return TopDialog("USB Flash") != nullptr;
}
QWidget* Progress()
{
    return TopDialog("Flash Update");
}
bool QuestionShown()
{
    return TopMessageBox() && (TopMessageBox()->standardButtons() & QMessageBox::Yes);
}

struct Outcome {
    std::vector<QString> finals;
    bool questionSeen = false;
    std::uint64_t requestsAtQuestion = 0;
};

// Clicks Cancel in the progress dialog right after its first showing, which releases the worker.
class CancelOnShow : public QObject {
public:
    CancelOnShow() { qApp->installEventFilter(this); }
    ~CancelOnShow() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->windowTitle() == QStringLiteral("Flash Update")) {
            QTimer::singleShot(0, qApp, [] {
                if (Progress())
                    Click(Control(Progress(), IDCANCEL));
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

// One update of `imageSpec` over a factory-fresh adapter. With holdAt set the worker is held in that
// request; then the UI releases it, optionally waits for the worker to get ahead (lagMs), and
// clicks Cancel. With kCancelAtOnce, Cancel is clicked right after the dialog's first showing
// (the worker is held at its first request until Cancel has cleared the flag); with kNoCancel,
// OK once the update is complete. A question that shows is answered Yes.
constexpr std::uint64_t kCancelAtOnce = 0;
constexpr std::uint64_t kNoCancel = ~std::uint64_t{0};

class CancelRun {
public:
    CancelRun(const ImageSpec& imageSpec, std::uint64_t holdAt, int lagMs)
        : m_path(m_dir.Write("image.bin", BuildImageFile(imageSpec))), m_factory(m_bench.FlashAt(kSlotLow, kPageSize))
    {
        if (holdAt != kNoCancel)
            m_probe.Arm(DriverProbe::Match::AnyRequest, holdAt == kCancelAtOnce ? 1 : holdAt,
                        DriverProbe::Action::Hold);
        std::unique_ptr<CancelOnShow> cancelOnShow;
        if (holdAt == kCancelAtOnce)
            cancelOnShow = std::make_unique<CancelOnShow>();
        CUpdateDlg dlg;
        OpenError openError;
        EXPECT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
        UiScript script;
        script.When("main dialog", MainShown, [&] {
            TypeText(Control(dlg, IDC_IMAGE_FILE), QString::fromStdString(m_path));
            Click(Control(dlg, IDC_UPDATE_FLASH));
        });
        if (holdAt == kNoCancel) {
            script.When(
                "update complete", [] { return Progress() && Control(Progress(), IDOK)->isEnabled(); },
                [] { Click(Control(Progress(), IDOK)); });
        } else if (holdAt != kCancelAtOnce) {
            script.When(
                "worker held", [&] { return Progress() && m_probe.Holding(); },
                [&, lagMs] {
                    m_probe.Release();
                    if (lagMs)
                        std::this_thread::sleep_for(std::chrono::milliseconds(lagMs));
                    Click(Control(Progress(), IDCANCEL));
                });
        } else {
            script.When(
                "Cancel clicked", [&] { return dlg.Update().Cancelled(); }, [&] { m_probe.Release(); });
        }
        script.When(
            "final message",
            [&] {
                m_outcome.questionSeen = m_outcome.questionSeen || QuestionShown();
                if (QuestionShown())
                    Answer(TopMessageBox(), QMessageBox::Yes);
                return TopMessageBox() && !Progress() && !QuestionShown();
            },
            [&] {
                if (QMessageBox* box = TopMessageBox()) {
                    m_outcome.finals.push_back(box->text());
                    Answer(box, QMessageBox::Ok);
                }
            });
        script.When("main dialog to close", MainShown, [&] {
            m_flash = m_bench.Flash();
            Click(Control(dlg, IDC_CLOSE));
        });
        dlg.DoModal();
        EXPECT_TRUE(script.Finished()) << script.Waiting();
        EXPECT_FALSE(dlg.Update().UpdateInProgress());
        m_requests = m_probe.RequestCount();
    }

    const Outcome& Result() const { return m_outcome; }
    bool FlashUnchanged() const { return m_flash == m_initial; }
    std::uint64_t Requests() const { return m_requests; }
    bool FactoryIntact() const { return std::equal(m_factory.begin(), m_factory.end(), m_flash.begin() + kSlotLow); }
    bool TargetWhole(const ImageSpec& imageSpec) const
    {
        const auto bytes = BuildFlashImageBytes(imageSpec);
        return std::equal(bytes.begin(), bytes.end(), m_flash.begin() + kSlotMiddle);
    }
    bool TargetFirstByteErased() const { return m_flash[kSlotMiddle] == 0xFF; }
    // The target slot holds the whole new image, or no valid one (its first byte erased).
    bool TargetWholeOrInvalid(const ImageSpec& imageSpec) const
    {
        const auto bytes = BuildFlashImageBytes(imageSpec);
        return m_flash[kSlotMiddle] == 0xFF || std::equal(bytes.begin(), bytes.end(), m_flash.begin() + kSlotMiddle);
    }

private:
    SimBench m_bench{SimBench::Start::Factory};
    DriverProbe m_probe;
    TempDir m_dir;
    std::string m_path;
    std::vector<std::uint8_t> m_factory;
    std::vector<std::uint8_t> m_initial = m_bench.Flash();
    std::vector<std::uint8_t> m_flash;
    Outcome m_outcome;
    std::uint64_t m_requests = 0;
};

const QString kFailed = QString::fromUtf8(kTextUpdateFailed);
const QString kSucceeded = QString::fromUtf8(kTextUpdateSucceeded);
const QString kNothingWritten10 = QStringLiteral("Nothing was written: the adapter still runs 1.0.");
const QString kNothingWrittenUnknown =
    QStringLiteral("Nothing was written: the adapter still runs the image it ran before.");
const QString kStoppedBeforeCommit10 =
    QStringLiteral("Update stopped before the new image was committed: adapter 0 still runs 1.0.");
// The final message of an update cancelled before its first write: the version it names depends
// on whether the checks had read the current image when Cancel came.
bool SaysNothingWritten(const std::vector<QString>& finals)
{
    return finals == std::vector<QString>{kNothingWritten10} || finals == std::vector<QString>{kNothingWrittenUnknown};
}

// What the final message of a cancelled update must say of the flash it left: nothing written
// only of a flash left as it was; that the update stopped before its commit only where the
// factory image is whole and the target slot holds no image (its first byte erased); and the
// damage warning nowhere that one of the two is the truth (the flash changed, the factory image
// whole, the target's first byte erased: the update stopped before its commit).
void ExpectTheFinalMessageTellsTheTruth(const CancelRun& run, const ImageSpec& imageSpec)
{
    const std::vector<QString>& finals = run.Result().finals;
    const bool succeeded = finals == std::vector<QString>{kSucceeded};
    const bool nothing = SaysNothingWritten(finals);
    const bool stopped = finals == std::vector<QString>{kStoppedBeforeCommit10};
    EXPECT_TRUE(succeeded || nothing || stopped || finals == std::vector<QString>{kFailed});
    EXPECT_TRUE(!nothing || run.FlashUnchanged());
    EXPECT_TRUE(!succeeded || run.TargetWhole(imageSpec));
    EXPECT_TRUE(!stopped || (run.FactoryIntact() && run.TargetFirstByteErased()));
    if (!succeeded && !run.FlashUnchanged() && run.FactoryIntact() && run.TargetFirstByteErased()) {
        EXPECT_TRUE(stopped) << (finals.empty() ? std::string() : finals.front().toStdString());
    }
}

// Measures an uncancelled update's request count, then cancels at evenly spread requests across
// it, and once before the worker has started.
TEST(CancelTimings, AlwaysEndWithTheFactoryImageIntact)
{
    const ImageSpec imageSpec{.version = "1.1", .bodyLength = 3000, .seed = 5};
    std::uint64_t total = 0;
    // Held at the very first request (a Cancel before anything was read), and Cancel before the
    // worker has started. Under load the worker may still reach a write call, or end the update,
    // before it sees Cancel: the final message says nothing was written only of a flash left as it
    // was, and success only with the whole image in place.
    for (const std::uint64_t holdAt : {std::uint64_t{1}, kCancelAtOnce}) {
        CancelRun run(imageSpec, holdAt, 0);
        SCOPED_TRACE(holdAt == kCancelAtOnce ? "cancel at once" : "held at the first request");
        const std::vector<QString>& finals = run.Result().finals;
        ExpectTheFinalMessageTellsTheTruth(run, imageSpec);
        // Cancel came before the worker was let go: it never reaches a write.
        if (holdAt == kCancelAtOnce) {
            EXPECT_TRUE(SaysNothingWritten(finals) && run.FlashUnchanged());
        }
        EXPECT_TRUE(run.FactoryIntact());
        EXPECT_TRUE(run.TargetWholeOrInvalid(imageSpec));
    }
    {
        // A run without Cancel tells how many requests there are.
        CancelRun run(imageSpec, kNoCancel, 0);
        total = run.Requests();
    }
    ASSERT_GT(total, 100u);
    const char* sweep = std::getenv("VELFLASH_SWEEP");
    const std::uint64_t points = sweep && std::string(sweep) == "quick" ? 12 : 40;
    for (std::uint64_t i = 1; i <= points; ++i) {
        const std::uint64_t at = total * i / (points + 1);
        CancelRun run(imageSpec, at, static_cast<int>(i % 3));
        SCOPED_TRACE("cancel at request " + std::to_string(at));
        // With a lag the worker may end the update before Cancel is clicked: an update that ended
        // keeps its outcome, and success is then said only with the whole image in place.
        // A Cancel before the first erase leaves the whole flash as it was, and says so.
        ExpectTheFinalMessageTellsTheTruth(run, imageSpec);
        EXPECT_FALSE(run.Result().questionSeen);
        EXPECT_TRUE(run.FactoryIntact());
        EXPECT_TRUE(run.TargetWholeOrInvalid(imageSpec));
    }
    EXPECT_TRUE(NoWindowOpen());
}

// A question that the worker puts just before Cancel is answered No without being shown: the
// worker is let go right before its question and Cancel follows while the question is on its way.
TEST(CancelTimings, QuestionPendingAtCancelIsNeverShown)
{
    const ImageSpec older{.version = "0.9", .bodyLength = 600, .seed = 9};
    std::uint64_t beforeQuestion = 0;
    {
        // Finds how many requests come before the question.
        SimBench bench(SimBench::Start::Factory);
        DriverProbe probe;
        TempDir dir;
        const std::string path = dir.Write("old.bin", BuildImageFile(older));
        CUpdateDlg dlg;
        OpenError openError;
        ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
        UiScript script;
        script
            .When("main dialog", MainShown,
                  [&] {
                      TypeText(Control(dlg, IDC_IMAGE_FILE), QString::fromStdString(path));
                      Click(Control(dlg, IDC_UPDATE_FLASH));
                  })
            .When("question", QuestionShown,
                  [&] {
                      beforeQuestion = probe.RequestCount();
                      Answer(TopMessageBox(), QMessageBox::No);
                  })
            .When(
                "abort line",
                [] {
                    return Progress()
                           && static_cast<QLineEdit*>(Control(Progress(), IDC_STATUS))->text()
                                  == QString::fromUtf8(kTextAbortOlder);
                },
                [] { Click(Control(Progress(), IDCANCEL)); })
            .When(
                "final message", [] { return TopMessageBox() && !Progress(); },
                [] { Answer(TopMessageBox(), QMessageBox::Ok); })
            .When("close", MainShown, [&] { Click(Control(dlg, IDC_CLOSE)); });
        dlg.DoModal();
        ASSERT_TRUE(script.Finished()) << script.Waiting();
    }
    ASSERT_GT(beforeQuestion, 0u);
    for (int lagMs : {0, 20, 100}) {
        CancelRun run(older, beforeQuestion, lagMs);
        SCOPED_TRACE("lag " + std::to_string(lagMs));
        EXPECT_FALSE(run.Result().questionSeen);
        EXPECT_TRUE(SaysNothingWritten(run.Result().finals));
        EXPECT_TRUE(run.FlashUnchanged());
    }
    EXPECT_TRUE(NoWindowOpen());
}

} // namespace
