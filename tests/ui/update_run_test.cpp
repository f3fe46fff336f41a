// Whole updates through the dialogs against the simulated adapter: success, failure, the
// questions, Cancel while the worker writes, and a second update after each.
#include "app/flash_app.h"
#include "device/adapter.h"
#include "device/flash_layout.h"
#include "image/image_builder.h"
#include "platform/termination.h"
#include "res/resource.h"
#include "tests/support/sim_bench.h"
#include "tests/ui/driver_probe.h"
#include "tests/ui/progress_recorder.h"
#include "tests/ui/ui_harness.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <gtest/gtest.h>

#include <csignal>

namespace {

// The final message of an update that ended before its commit, the factory image 1.0 untouched.
const QString kStoppedBeforeCommit10 =
    QStringLiteral("Update stopped before the new image was committed: adapter 0 still runs 1.0.");

bool MainShown()
{
    return TopDialog("USB Flash") != nullptr;
}
QWidget* Progress()
{
    return TopDialog("Flash Update");
}

class UpdateRun : public testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(NoWindowOpen()); }

    std::string ImageFile(const std::string& name, const ImageSpec& imageSpec)
    {
        return dir.Write(name, BuildImageFile(imageSpec));
    }
    // The adapter's flash now, or as it was when the main dialog closed the driver.
    std::vector<std::uint8_t> Flash() { return bench.Driver().Adapter() ? bench.Flash() : flashAtClose; }
    std::vector<std::uint8_t> FlashAt(std::uint32_t offset, std::uint32_t length)
    {
        const auto flash = Flash();
        return {flash.begin() + offset, flash.begin() + offset + length};
    }
    bool SlotHolds(std::uint32_t slot, const ImageSpec& imageSpec)
    {
        const auto bytes = BuildFlashImageBytes(imageSpec);
        return FlashAt(slot, static_cast<std::uint32_t>(bytes.size())) == bytes;
    }
    // Types the path and presses "Update Flash" (a step of the script).
    void StartUpdate(UiScript& script, CUpdateDlg& dlg, const std::string& path)
    {
        script.When("main dialog for " + path, MainShown, [&dlg, path] {
            auto* field = Control(dlg, IDC_IMAGE_FILE);
            static_cast<QLineEdit*>(field)->clear();
            TypeText(field, QString::fromStdString(path));
            Click(Control(dlg, IDC_UPDATE_FLASH));
        });
    }
    // Takes the final message box, remembering its text.
    void FinalMessage(UiScript& script, std::vector<QString>& finals)
    {
        script.When(
            "final message", [] { return TopMessageBox() && !Progress(); },
            [&finals] {
                // The information icon for an adapter that still runs its old image, whole.
                const bool stopped = TopMessageBox()->text() == kStoppedBeforeCommit10;
                EXPECT_EQ(TopMessageBox()->icon(), stopped ? QMessageBox::Information : QMessageBox::Warning);
                finals.push_back(TopMessageBox()->text());
                Answer(TopMessageBox(), QMessageBox::Ok);
            });
    }
    // After a failed or cancelled update: the same file again, this time to success, then Close;
    // runs the dialog to its end.
    void SecondUpdateThenClose(UiScript& script, CUpdateDlg& dlg, const std::string& path, std::vector<QString>& finals)
    {
        StartUpdate(script, dlg, path);
        script.When(
            "second update complete", [] { return Progress() && Control(Progress(), IDOK)->isEnabled(); },
            [] { Click(Control(Progress(), IDOK)); });
        FinalMessage(script, finals);
        CloseMain(script, dlg);
        dlg.DoModal();
        EXPECT_TRUE(script.Finished()) << script.Waiting();
    }
    void CloseMain(UiScript& script, CUpdateDlg& dlg)
    {
        script.When("main dialog to close", MainShown, [this, &dlg] {
            flashAtClose = bench.Flash();
            flashAtCloseCaption = dlg.GetSafeHwnd()->windowTitle();
            Click(Control(dlg, IDC_CLOSE));
        });
    }

    SimBench bench{SimBench::Start::Factory};
    DriverProbe probe;
    TempDir dir;
    ProgressRecorder recorder;
    std::vector<std::uint8_t> flashAtClose;
    QString flashAtCloseCaption; // the main dialog's caption when it was closed
    const std::vector<std::uint8_t> factorySlot = bench.FlashAt(kSlotLow, kPageSize);
    bool FactoryImageIntact() { return FlashAt(kSlotLow, kPageSize) == factorySlot; }
};

const QString kSucceeded = QString::fromUtf8(kTextUpdateSucceeded);
const QString kNothingWritten10 = QStringLiteral("Nothing was written: the adapter still runs 1.0.");
const QString kNothingWrittenUnknown =
    QStringLiteral("Nothing was written: the adapter still runs the image it ran before.");

// Success: the lines in order, the bar at 100, OK enabled and Cancel disabled, the success
// message, and the new image in the slot above the factory image; then a second update.
TEST_F(UpdateRun, SuccessThenASecondUpdate)
{
    const ImageSpec v11{.version = "1.1", .bodyLength = 900, .seed = 11};
    const ImageSpec v12{.version = "1.2", .bodyLength = 700, .seed = 12};
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    std::vector<QString> finals;
    UiScript script;
    StartUpdate(script, dlg, ImageFile("v11.bin", v11));
    script.When(
        "update complete", [] { return Progress() && Control(Progress(), IDOK)->isEnabled(); },
        [] {
            EXPECT_FALSE(Control(Progress(), IDCANCEL)->isEnabled());
            EXPECT_EQ(static_cast<QProgressBar*>(Control(Progress(), IDC_PROGRESS))->value(), 100);
            EXPECT_EQ(static_cast<QLineEdit*>(Control(Progress(), IDC_STATUS))->text(),
                      QString::fromUtf8(kTextUpdateComplete));
            Click(Control(Progress(), IDOK));
        });
    FinalMessage(script, finals);
    StartUpdate(script, dlg, ImageFile("v12.bin", v12));
    script.When(
        "second update complete", [] { return Progress() && Control(Progress(), IDOK)->isEnabled(); },
        [] { PressKey(Control(Progress(), IDOK), Qt::Key_Return); });
    FinalMessage(script, finals);
    CloseMain(script, dlg);
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    EXPECT_EQ(finals, (std::vector<QString>{kSucceeded, kSucceeded}));

    const auto first = recorder.Runs().at(0);
    ASSERT_FALSE(first.lines.empty());
    EXPECT_EQ(first.lines.front().text, QString::fromUtf8(kTextVerifyingNewImage));
    EXPECT_TRUE(
        recorder.InOrder(0, {kTextVerifyingNewImage, kTextCheckingDeviceId, kTextCheckingFlashMemory, kTextComparing,
                             kTextPreparingWrite, kTextWritingNewImage, kTextVerifyingFromFlash, kTextUpdateComplete}));
    EXPECT_EQ(first.lines.back().text, QString::fromUtf8(kTextUpdateComplete));
    EXPECT_TRUE(std::none_of(first.lines.begin(), first.lines.end(), [](const auto& l) { return l.error; }));
    EXPECT_EQ(first.percents.back(), 100);
    EXPECT_TRUE(recorder.InOrder(1, {kTextWritingNewImage, kTextErasingOldImage, kTextUpdateComplete}));

    // Factory image at 0x8000 kept; 1.1 went to 0x10000 and was erased after 1.2 went to 0x18000.
    EXPECT_TRUE(FactoryImageIntact());
    EXPECT_TRUE(SlotHolds(kSlotHigh, v12));
    EXPECT_EQ(FlashAt(kSlotMiddle, 4), std::vector<std::uint8_t>(4, 0xFF));
}

// Failures: the error line on red, OK disabled, Cancel closes at once, the failure message,
// the flash as it was; a second update then succeeds.
struct FailureCase {
    const char* name;
    DriverProbe::Match match;
    std::uint64_t nth; // the request refused
    const char* lastLine;
    // The final message: the damage warning only where the flash was written.
    const QString& final;
    // The main dialog's caption after the failed update: the adapter and what it runs, as far
    // as the update read it.
    const char* caption;
};

class UpdateFailure : public UpdateRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailure, ShowsTheErrorAndLeavesTheOldImage)
{
    const FailureCase& c = GetParam();
    const ImageSpec v11{.version = "1.1", .bodyLength = 900, .seed = 11};
    const std::string path = ImageFile("v11.bin", v11);
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    probe.Arm(c.match, c.nth, DriverProbe::Action::Refuse);
    std::vector<QString> finals;
    UiScript script;
    StartUpdate(script, dlg, path);
    script.When(
        "error line",
        [&] {
            auto* status = Progress() ? static_cast<QLineEdit*>(Control(Progress(), IDC_STATUS)) : nullptr;
            return status && status->text() == QString::fromUtf8(c.lastLine);
        },
        [] {
            auto* status = Control(Progress(), IDC_STATUS);
            EXPECT_EQ(status->palette().color(QPalette::Base), QColor(255, 0, 0));
            EXPECT_FALSE(Control(Progress(), IDOK)->isEnabled());
            EXPECT_TRUE(Control(Progress(), IDCANCEL)->isEnabled());
            Click(Control(Progress(), IDCANCEL));
        });
    FinalMessage(script, finals);
    QString captionAfterFailure;
    script.When("flash unchanged", MainShown, [&] {
        EXPECT_TRUE(FactoryImageIntact());
        EXPECT_EQ(FlashAt(kSlotMiddle, 1), std::vector<std::uint8_t>{0xFF});
        captionAfterFailure = dlg.GetSafeHwnd()->windowTitle();
    });
    SecondUpdateThenClose(script, dlg, path, finals);
    EXPECT_EQ(finals, (std::vector<QString>{c.final, kSucceeded}));
    EXPECT_EQ(captionAfterFailure, QString::fromUtf8(c.caption));
    EXPECT_EQ(flashAtCloseCaption, QStringLiteral("USB Flash \u2013 adapter 0 runs 1.1"));
    EXPECT_EQ(recorder.Runs().at(0).lines.back().text, QString::fromUtf8(c.lastLine));
    EXPECT_TRUE(recorder.Runs().at(0).lines.back().error);
    EXPECT_TRUE(SlotHolds(kSlotMiddle, v11));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailure,
    testing::Values(FailureCase{"WriteRefused", DriverProbe::Match::FlashWrite, 20, kTextWriteFailed,
                                kStoppedBeforeCommit10, "USB Flash \u2013 adapter 0 runs 1.0"},
                    FailureCase{"ChipIdReadRefused", DriverProbe::Match::AnyRequest, 1, kTextDeviceNotSupported,
                                kNothingWrittenUnknown, "USB Flash \u2013 adapter 0"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// An older image asks first: Yes writes it, No refuses with an error line.
class OlderImageQuestion : public UpdateRun, public testing::WithParamInterface<bool> {};

TEST_P(OlderImageQuestion, AnswerDecides)
{
    const bool yes = GetParam();
    const ImageSpec older{.version = "0.9", .bodyLength = 600, .seed = 9};
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    QString question;
    std::vector<QString> finals;
    UiScript script;
    StartUpdate(script, dlg, ImageFile("old.bin", older));
    script.When(
        "question", [] { return TopMessageBox() && (TopMessageBox()->standardButtons() & QMessageBox::Yes); },
        [&] {
            question = TopMessageBox()->text();
            EXPECT_EQ(TopMessageBox()->icon(), QMessageBox::Warning);
            Answer(TopMessageBox(), yes ? QMessageBox::Yes : QMessageBox::No);
        });
    script.When(
        "update ended",
        [&] {
            if (!Progress())
                return false;
            return yes ? Control(Progress(), IDOK)->isEnabled()
                       : static_cast<QLineEdit*>(Control(Progress(), IDC_STATUS))->text()
                             == QString::fromUtf8(kTextAbortOlder);
        },
        [yes] { Click(Control(Progress(), yes ? IDOK : IDCANCEL)); });
    FinalMessage(script, finals);
    CloseMain(script, dlg);
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    EXPECT_EQ(
        question,
        QStringLiteral("New image (v 0.9) is older than current one (v 1.0) in flash\nDo you want to update anyway?"));
    // No leaves the adapter untouched: no damage warning.
    EXPECT_EQ(finals, (std::vector<QString>{yes ? kSucceeded : kNothingWritten10}));
    EXPECT_EQ(SlotHolds(kSlotMiddle, older), yes);
    EXPECT_TRUE(FactoryImageIntact());
}

INSTANTIATE_TEST_SUITE_P(Answers, OlderImageQuestion, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Yes" : "No"; });

// The image the adapter runs already: nothing is written, and the final message says so in place
// of the damage warning.
TEST_F(UpdateRun, TheImageAlreadyCurrentEndsWithNothingWritten)
{
    const ImageSpec v11{.version = "1.1", .bodyLength = 900, .seed = 11};
    const std::string path = ImageFile("v11.bin", v11);
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    std::vector<QString> finals;
    UiScript script;
    StartUpdate(script, dlg, path);
    script.When(
        "first update complete", [] { return Progress() && Control(Progress(), IDOK)->isEnabled(); },
        [] { Click(Control(Progress(), IDOK)); });
    FinalMessage(script, finals);
    std::vector<std::uint8_t> before;
    script.When("flash after the first update", MainShown, [&] { before = bench.Flash(); });
    StartUpdate(script, dlg, path);
    script.When(
        "refused as current",
        [] {
            return Progress()
                   && static_cast<QLineEdit*>(Control(Progress(), IDC_STATUS))->text()
                          == QString::fromUtf8(kTextIdentical);
        },
        [] { Click(Control(Progress(), IDCANCEL)); });
    FinalMessage(script, finals);
    CloseMain(script, dlg);
    dlg.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    EXPECT_EQ(finals,
              (std::vector<QString>{kSucceeded, QStringLiteral("Nothing was written: the adapter still runs 1.1.")}));
    EXPECT_EQ(Flash(), before);
}

// Cancel while the worker is inside a flash write: the dialog stays until the worker has ended,
// shows nothing more, gives the failure message; the old image is intact, the target slot holds
// no valid image; a second update then succeeds.
TEST_F(UpdateRun, CancelDuringTheWrite)
{
    const ImageSpec v11{.version = "1.1", .bodyLength = 900, .seed = 11};
    const std::string path = ImageFile("v11.bin", v11);
    CUpdateDlg dlg;
    OpenError openError;
    ASSERT_TRUE(dlg.OpenDevice(&openError)) << openError.detail;
    probe.Arm(DriverProbe::Match::FlashWrite, 30, DriverProbe::Action::Hold);
    std::vector<QString> finals;
    std::size_t linesAtCancel = 0;
    int percentsAtCancel = 0;
    UiScript script;
    StartUpdate(script, dlg, path);
    script
        .When(
            "worker held in a write", [&] { return Progress() && probe.Holding(); },
            [] { Click(Control(Progress(), IDCANCEL)); })
        .When(
            "Cancel waiting", [&] { return dlg.Update().Cancelled(); },
            [&] {
                // A close request from the window manager during the wait is not taken.
                Progress()->close();
                EXPECT_NE(Progress(), nullptr);
                EXPECT_TRUE(probe.Holding());
                linesAtCancel = recorder.Runs().at(0).lines.size();
                percentsAtCancel = static_cast<int>(recorder.Runs().at(0).percents.size());
                probe.Release();
            });
    FinalMessage(script, finals);
    script.When("old image intact", MainShown, [&] {
        EXPECT_EQ(recorder.Runs().at(0).lines.size(), linesAtCancel);
        EXPECT_EQ(static_cast<int>(recorder.Runs().at(0).percents.size()), percentsAtCancel);
        EXPECT_TRUE(FactoryImageIntact());
        EXPECT_EQ(FlashAt(kSlotMiddle, 1), std::vector<std::uint8_t>{0xFF});
    });
    SecondUpdateThenClose(script, dlg, path, finals);
    EXPECT_EQ(finals, (std::vector<QString>{kStoppedBeforeCommit10, kSucceeded}));
    EXPECT_EQ(recorder.Runs().at(0).lines.back().text, QString::fromUtf8(kTextWritingNewImage));
    EXPECT_TRUE(SlotHolds(kSlotMiddle, v11));
}

// A termination signal ends the program the way the user would: idle, by the window's close
// command; during an update, by Cancel (waited for), the final message taken, then Close. The
// driver connection is closed once, and the factory image stays.
class TerminationSignal : public UpdateRun, public testing::WithParamInterface<int> {};

TEST_P(TerminationSignal, ClosesTheDriverOnceAndCancelsTheUpdate)
{
    const bool duringUpdate = GetParam() == SIGINT;
    const std::string path = ImageFile("v11.bin", {.version = "1.1", .bodyLength = 900, .seed = 11});
    TerminationCloser closer;
    CFlashApp app;
    probe.Arm(DriverProbe::Match::FlashWrite, 30, DriverProbe::Action::Hold);
    auto main = [] { return static_cast<CUpdateDlg*>(AfxGetMainWnd()); };
    UiScript script;
    if (duringUpdate) {
        script.When("main dialog", MainShown, [&] {
            TypeText(Control(*main(), IDC_IMAGE_FILE), QString::fromStdString(path));
            Click(Control(*main(), IDC_UPDATE_FLASH));
        });
        script.When(
            "worker held", [&] { return Progress() && probe.Holding(); },
            [&] {
                flashAtClose = bench.Flash();
                std::raise(GetParam());
            });
        script.When(
            "Cancel taken", [&] { return main()->Update().Cancelled(); }, [&] { probe.Release(); });
    } else {
        script.When("main dialog", MainShown, [&] {
            flashAtClose = bench.Flash();
            std::raise(GetParam());
        });
    }
    EXPECT_EQ(app.InitInstance(), FALSE);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    EXPECT_EQ(probe.CloseCount(), 1);
    EXPECT_EQ(AdapterHandle, -1);
    EXPECT_TRUE(FactoryImageIntact());
    if (duringUpdate) {
        EXPECT_EQ(FlashAt(kSlotMiddle, 1), std::vector<std::uint8_t>{0xFF});
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == SIGINT ? "InterruptDuringUpdate" : "TerminateWhenIdle";
                         });

} // namespace
