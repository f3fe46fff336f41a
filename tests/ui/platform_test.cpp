// The dialog layer: template layout, Enter/Esc/close routing, message boxes, the file dialog.
#include "platform/dialog.h"
#include "platform/dialog_units.h"
#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "platform/resources.h"
#include "platform/termination.h"
#include "res/resource.h"
#include "tests/support/sim_bench.h"
#include "tests/ui/ui_harness.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>

namespace {

// Every control stands where its template puts it, in pixels of the dialog font's base units.
class TemplateLayout : public testing::TestWithParam<UINT> {};

TEST_P(TemplateLayout, ControlsStandWhereTheTemplatePutsThem)
{
    // The template gives both the caption the script waits for and the rectangles every control is
    // compared with.
    const DlgTemplate* dlgTemplate = AfxFindTemplate(GetParam());
    ASSERT_NE(dlgTemplate, nullptr);
    CDialog dialog(GetParam());
    UiScript script;
    script.When(
        "dialog shown", [&] { return TopDialog(dlgTemplate->caption) != nullptr; },
        [&] {
            QWidget* window = dialog.GetSafeHwnd();
            const DialogBaseUnits units = BaseUnitsOf(window->font());
            // The base units are pinned at 7×13, so a dialog font yielding others fails here,
            // before any position is compared.
            EXPECT_EQ(units.cx, 7);
            EXPECT_EQ(units.cy, 13);
            EXPECT_EQ(window->size(), MapDialogRect(units, 0, 0, dlgTemplate->cx, dlgTemplate->cy).size());
            // The controls are paired with template items by position, so the dialog must create
            // its direct children in template order. ASSERT_LT stops before indexing past them
            // when there are fewer children than items.
            const auto children = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
            std::size_t index = 0;
            for (const DlgItemTemplate& item : dlgTemplate->items) {
                ASSERT_LT(index, children.size());
                QWidget* control = children[index++];
                const QRect expected = MapDialogRect(units, item.x, item.y, item.cx, item.cy);
                EXPECT_EQ(control->pos(), expected.topLeft()) << item.id << " " << (item.text ? item.text : "");
                // For icon controls only the position is checked.
                if (item.kind != ControlKind::Icon) {
                    EXPECT_EQ(control->size(), expected.size()) << item.id;
                }
                EXPECT_EQ(control->isEnabled(), !(item.style & WS_DISABLED)) << item.id;
                // A tab stop in the template must give some focus policy other than NoFocus, and
                // its absence must give NoFocus.
                EXPECT_EQ(control->focusPolicy() != Qt::NoFocus, (item.style & WS_TABSTOP) != 0) << item.id;
            }
            // Ends the modal loop; without it DoModal would run until the script's timeout.
            dialog.EndDialog(IDCANCEL);
        });
    dialog.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
}

INSTANTIATE_TEST_SUITE_P(AllDialogs, TemplateLayout, testing::Values(IDD_ABOUT, IDD_UPDATE, IDD_PROGRESS));

// Keys and the close command on a plain dialog of the progress template: OK (default, disabled
// at creation) and Cancel.
struct KeyCase {
    const char* name;
    bool enableOk;
    bool disableCancel;
    std::function<void(QWidget* window)> act;
    int expected; // the dialog's result, or 0 when it must stay open
};

class DialogKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(DialogKeys, EndTheDialogAsTheFrameworkDoes)
{
    const KeyCase& c = GetParam();
    CDialog dialog(IDD_PROGRESS);
    bool stayedOpen = false;
    UiScript script;
    script.When(
        "progress template shown", [] { return TopDialog("Flash Update") != nullptr; },
        [&] {
            QWidget* window = dialog.GetSafeHwnd();
            // The enabled states are overridden after showing, and focus goes to the status edit,
            // so keys reach a control that is not a button.
            Control(window, IDOK)->setEnabled(c.enableOk);
            Control(window, IDCANCEL)->setEnabled(!c.disableCancel);
            Control(window, IDC_STATUS)->setFocus();
            c.act(window);
            // Visibility is read right after the action, so a key that ends the dialog must hide
            // it synchronously.
            stayedOpen = window->isVisible();
            if (stayedOpen)
                dialog.EndDialog(99);
        });
    const INT_PTR result = dialog.DoModal();
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    // For EnterWithDisabledDefaultButton expected is 0, so the result must be 99 and stayedOpen
    // true.
    EXPECT_EQ(result, c.expected ? c.expected : 99);
    EXPECT_EQ(stayedOpen, c.expected == 0);
}

const auto kEnterInEdit = [](QWidget* window) { PressKey(Control(window, IDC_STATUS), Qt::Key_Return); };
const auto kEscape = [](QWidget* window) { PressKey(Control(window, IDC_STATUS), Qt::Key_Escape); };
const auto kCloseCommand = [](QWidget* window) { window->close(); };

INSTANTIATE_TEST_SUITE_P(Cases, DialogKeys,
                         testing::Values(KeyCase{"EnterWithDisabledDefaultButton", false, false, kEnterInEdit, 0},
                                         KeyCase{"EnterWithEnabledDefaultButton", true, false, kEnterInEdit, IDOK},
                                         KeyCase{"Escape", false, false, kEscape, IDCANCEL},
                                         KeyCase{"EscapeWithDisabledCancel", true, true, kEscape, 0},
                                         KeyCase{"CloseCommand", false, false, kCloseCommand, IDCANCEL},
                                         KeyCase{"CloseCommandWithDisabledCancel", true, true, kCloseCommand, 0}),
                         [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Without a default button Enter ends the dialog with IDOK; Esc with IDCANCEL.
TEST(DialogKeys, EnterAndEscapeWithoutDefaultButton)
{
    // The update template is used here as the one without a default button. key is copied into the
    // lambda so that each action holds its own value.
    for (const auto& [key, expected] : {std::pair{Qt::Key_Return, IDOK}, std::pair{Qt::Key_Escape, IDCANCEL}}) {
        CDialog dialog(IDD_UPDATE);
        UiScript script;
        script.When(
            "update template shown", [] { return TopDialog("USB Flash") != nullptr; },
            [&, key = key] { PressKey(Control(dialog, IDC_IMAGE_FILE), key); });
        EXPECT_EQ(dialog.DoModal(), expected);
        EXPECT_TRUE(script.Finished()) << script.Waiting();
    }
    EXPECT_TRUE(NoWindowOpen());
}

struct BoxCase {
    const char* name;
    UINT flags;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    std::function<void(QMessageBox*)> answer;
    int expected;
};

class MessageBoxFlags : public testing::TestWithParam<BoxCase> {};

TEST_P(MessageBoxFlags, GiveIconButtonsAndResult)
{
    const BoxCase& c = GetParam();
    UiScript script;
    script.When(
        "message box", [] { return TopMessageBox() != nullptr; },
        [&] {
            QMessageBox* box = TopMessageBox();
            EXPECT_EQ(box->icon(), c.icon);
            EXPECT_EQ(box->standardButtons(), c.buttons);
            EXPECT_EQ(box->text(), QStringLiteral("Text"));
            c.answer(box);
        });
    // AfxMessageBox blocks in its own loop, where the script inspects and answers the box.
    EXPECT_EQ(AfxMessageBox("Text", c.flags), c.expected);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    EXPECT_TRUE(NoWindowOpen());
}

// The flag values are passed through unchanged; each case name states the icon, buttons and answer
// expected of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxFlags,
    testing::Values(BoxCase{"StopOk", 0x10, QMessageBox::Critical, QMessageBox::Ok,
                            [](QMessageBox* b) { Answer(b, QMessageBox::Ok); }, IDOK},
                    BoxCase{"ExclamationOk", 0x30, QMessageBox::Warning, QMessageBox::Ok,
                            [](QMessageBox* b) { Answer(b, QMessageBox::Ok); }, IDOK},
                    BoxCase{"QuestionYes", 0x34, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
                            [](QMessageBox* b) { Answer(b, QMessageBox::Yes); }, IDYES},
                    BoxCase{"QuestionNo", 0x34, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
                            [](QMessageBox* b) { Answer(b, QMessageBox::No); }, IDNO},
                    BoxCase{"QuestionEscapeIsNo", 0x34, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
                            [](QMessageBox* b) { PressKey(b, Qt::Key_Escape); }, IDNO}),
    [](const testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// A file name that looks like markup is shown as the characters it holds.
TEST(MessageBoxText, IsShownAsPlainText)
{
    const std::string text = "Failed to open file /x/<b>b</b>.efi\n";
    UiScript script;
    script.When(
        "message box", [] { return TopMessageBox() != nullptr; },
        [&] {
            QMessageBox* box = TopMessageBox();
            // The label is found by the object name the test expects QMessageBox to give it. If it
            // is absent, EXPECT_NE fails and the if avoids dereferencing null.
            const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            EXPECT_NE(label, nullptr);
            if (label) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
                EXPECT_EQ(label->text(), QString::fromStdString(text));
            }
            Answer(box, QMessageBox::Ok);
        });
    EXPECT_EQ(AfxMessageBox(text, 0x10), IDOK);
    EXPECT_TRUE(script.Finished()) << script.Waiting();
    EXPECT_TRUE(NoWindowOpen());
}

// The termination signal handler leaves errno as the interrupted code had it, also once its
// write fails because the bytes of earlier signals have not been read yet.
TEST(TerminationSignal, KeepsErrno)
{
    TerminationCloser closer;
    bool kept = true;
    // The count is large enough that the handler's writes pile up unread and reach the failing
    // write described above. The loop stops at the first iteration that changes errno.
    for (int i = 0; i < 100000 && kept; ++i) {
        // EDOM serves only as a marker; any other value after raise means the handler altered
        // errno.
        errno = EDOM;
        std::raise(SIGTERM);
        kept = errno == EDOM;
    }
    EXPECT_TRUE(kept);
}

// The file dialog offers its one filter, and accepting makes the chosen folder current.
TEST(FileDialog, AcceptMakesTheFolderCurrentCancelChangesNothing)
{
    TempDir dir;
    const QString start = QString::fromStdString(dir.Path());
    ASSERT_TRUE(QDir(start).mkdir(QStringLiteral("images")));
    const std::string file = dir.Write("images/new.efi", {1, 2, 3});
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(start));

    for (const bool accept : {false, true}) {
        CFileDialog dialog(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, "Encrypted Flash Images (*.efi)|*.efi||");
        UiScript script;
        script.When(
            "file dialog", [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); },
            [&] {
                auto* fileDialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                EXPECT_EQ(fileDialog->nameFilters(), QStringList{QStringLiteral("Encrypted Flash Images (*.efi)")});
                EXPECT_EQ(QDir(fileDialog->directory()).canonicalPath(), QDir(start).canonicalPath());
                if (!accept) {
                    fileDialog->reject();
                    return;
                }
                // The file name is typed into the dialog's own field, found by object name, and
                // accept is invoked as a slot, so no native dialog or key press is needed.
                fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                    ->setText(QString::fromStdString(file));
                QMetaObject::invokeMethod(fileDialog, "accept");
            });
        const INT_PTR result = dialog.DoModal();
        EXPECT_TRUE(script.Finished()) << script.Waiting();
        if (accept) {
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(QDir(QString::fromStdString(dialog.GetPathName())).canonicalPath(),
                      QDir(QString::fromStdString(file)).canonicalPath());
            // Accepting makes the chosen file's folder current: start/images.
            EXPECT_EQ(QDir::current().canonicalPath(), QDir(start + QStringLiteral("/images")).canonicalPath());
        } else {
            EXPECT_EQ(result, IDCANCEL);
            // Cancelling leaves both the result and the current folder as they were.
            EXPECT_EQ(QDir::current().canonicalPath(), QDir(start).canonicalPath());
        }
    }
    QDir::setCurrent(before);
    EXPECT_TRUE(NoWindowOpen());
}

} // namespace
