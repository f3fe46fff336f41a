#include "platform/file_dialog.h"

#include "platform/wnd.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {

// "Label|pattern|Label|pattern||" as Qt's "Label (pattern);;Label (pattern)".
QString QtFilter(const std::string& filter)
{
    const QStringList parts = QString::fromStdString(filter).split(u'|');
    QStringList result;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        const QString suffix = QStringLiteral("(%1)").arg(parts[i + 1]);
        result << (parts[i].endsWith(suffix) ? parts[i] : parts[i] + u' ' + suffix);
    }
    return result.join(QStringLiteral(";;"));
}

} // namespace

CFileDialog::CFileDialog(BOOL, const char* lpszDefExt, const char* lpszFileName, DWORD dwFlags, const char* lpszFilter,
                         CWnd* pParentWnd)
    : m_ofn{dwFlags, nullptr}, m_defExt(lpszDefExt ? lpszDefExt : ""), m_fileName(lpszFileName ? lpszFileName : ""),
      m_filter(lpszFilter ? lpszFilter : ""), m_pParentWnd(pParentWnd)
{
}

INT_PTR CFileDialog::DoModal()
{
    QWidget* parent = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : QApplication::activeModalWidget();
    const QString directory =
        m_ofn.lpstrInitialDir ? QString::fromLocal8Bit(m_ofn.lpstrInitialDir) : QDir::currentPath();
    QFileDialog dialog(parent, QString(), directory, QtFilter(m_filter));
    // Qt's own dialog everywhere, so that it looks and behaves the same with or without a desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode((m_ofn.Flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (!m_defExt.empty())
        dialog.setDefaultSuffix(QString::fromStdString(m_defExt));
    if (!m_fileName.empty())
        dialog.selectFile(QString::fromStdString(m_fileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return IDCANCEL;

    const QFileInfo chosen(dialog.selectedFiles().constFirst());
    m_pathName = QDir::toNativeSeparators(chosen.absoluteFilePath()).toLocal8Bit().toStdString();
    QDir::setCurrent(chosen.absolutePath());
    return IDOK;
}
