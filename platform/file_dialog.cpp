#include "platform/file_dialog.h"

#include "platform/wnd.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <filesystem>
#include <system_error>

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

[[nodiscard]] bool Exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The bytes of an absolute path the dialog gives as text. Qt reads a name that is not UTF-8 with
// replacement characters, and that text names no file: each such part of the path is found among
// its folder's entries by the text Qt makes of their names. A part found by no entry, or by
// several, is left as the text's own bytes.
std::string PathBytes(const QString& shown)
{
    const std::string encoded = QFile::encodeName(shown).toStdString();
    if (Exists(encoded))
        return encoded;
    std::string path;
    for (const QString& part : shown.split(u'/', Qt::SkipEmptyParts)) {
        std::string name = QFile::encodeName(part).toStdString();
        if (!Exists(path + "/" + name)) {
            std::error_code error;
            int found = 0;
            for (const auto& entry : std::filesystem::directory_iterator(path.empty() ? "/" : path, error)) {
                const std::string entryName = entry.path().filename().string();
                if (QFile::decodeName(QByteArray::fromStdString(entryName)) == part) {
                    name = entryName;
                    ++found;
                }
            }
            if (found != 1)
                return encoded;
        }
        path += "/" + name;
    }
    return path;
}

// Qt's dialog looks for the chosen file by its name as text, and so misses a file whose name is
// not UTF-8: such a file is taken by its bytes.
class ByteNameFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    // The chosen file's path as bytes once the dialog was accepted.
    const std::string& Chosen() const { return m_chosen; }

    void accept() override
    {
        const QStringList files = selectedFiles();
        if (files.size() == 1)
            m_chosen = PathBytes(QFileInfo(files.front()).absoluteFilePath());
        if (files.size() == 1 && fileMode() == ExistingFile && !QFileInfo::exists(files.front())) {
            std::error_code error;
            if (std::filesystem::is_regular_file(m_chosen, error)) {
                QDialog::accept();
                return;
            }
        }
        QFileDialog::accept();
    }

private:
    std::string m_chosen;
};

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
    ByteNameFileDialog dialog(parent, QString(), directory, QtFilter(m_filter));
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

    m_pathName = dialog.Chosen().empty() ? PathBytes(QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath())
                                         : dialog.Chosen();
    std::error_code error;
    std::filesystem::current_path(std::filesystem::path(m_pathName).parent_path(), error);
    return IDOK;
}
