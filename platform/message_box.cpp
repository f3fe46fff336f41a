#include "platform/message_box.h"

#include "i18n/i18n.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

int AfxMessageBox(const std::string& text, UINT nType, UINT)
{
    return AfxMessageBoxWithDetail(text, {}, nType);
}

int AfxMessageBoxWithDetail(const std::string& text, const std::string& detail, UINT nType)
{
    Q_ASSERT(QThread::currentThread() == qApp->thread());
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (nType & 0xF0) {
    case MB_ICONHAND:
        icon = QMessageBox::Critical;
        break;
    case MB_ICONEXCLAMATION:
        icon = QMessageBox::Warning;
        break;
    case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        break;
    default:
        break;
    }
    const bool yesNo = (nType & 0x0F) == MB_YESNO;
    QWidget* owner = QApplication::activeModalWidget();
    QMessageBox box(icon, QCoreApplication::applicationName(), QString::fromStdString(text),
                    yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, owner);
    // Texts carry file names and lines from the update, never markup.
    box.setTextFormat(Qt::PlainText);
    // Shown at once, not behind a button: it says why the text came.
    if (!detail.empty()) {
        box.setInformativeText(QString::fromStdString(detail));
        // A reason names paths and carries a library's words, never markup.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    // The buttons in the user's language; Qt's own labels where there is no translation.
    const auto label = [&box](QMessageBox::StandardButton which, const char* english) {
        const char* text = Translate(english);
        if (QAbstractButton* button = box.button(which); button && text != english)
            button->setText(QString::fromUtf8(text));
    };
    label(QMessageBox::Ok, N_("OK"));
    label(QMessageBox::Yes, N_("&Yes"));
    label(QMessageBox::No, N_("&No"));
    if (yesNo) {
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    }
    const int answer = box.exec();
    // The window the box belonged to is active again, as after a modal dialog.
    if (owner && owner->isVisible())
        owner->activateWindow();
    if (!yesNo)
        return IDOK;
    return answer == QMessageBox::Yes ? IDYES : IDNO;
}
