#include "platform/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

int AfxMessageBox(const std::string& text, UINT nType, UINT)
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
    default:
        break;
    }
    const bool yesNo = (nType & 0x0F) == MB_YESNO;
    QMessageBox box(icon, QCoreApplication::applicationName(), QString::fromStdString(text),
                    yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, QApplication::activeModalWidget());
    // Texts carry file names and lines from the update, never markup.
    box.setTextFormat(Qt::PlainText);
    if (yesNo) {
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    }
    const int answer = box.exec();
    if (!yesNo)
        return IDOK;
    return answer == QMessageBox::Yes ? IDYES : IDNO;
}
