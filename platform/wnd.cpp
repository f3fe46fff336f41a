/*
 * Forwards the dialog code's window calls to the attached widget through a guarded pointer. A
 * handle whose widget was never attached or is already gone does nothing, or returns FALSE or an
 * empty text. Text is routed by the widget's kind: a line edit, a label, a button, or else the
 * window title.
 */
#include "platform/wnd.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

BOOL CWnd::EnableWindow(BOOL enable)
{
    // Without a widget this reports FALSE, the same as a window that was not disabled.
    if (!m_hWnd)
        return FALSE;
    // Read before the change, so that the return value is the state before this call.
    const BOOL wasDisabled = !m_hWnd->isEnabled();
    m_hWnd->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const
{
    return m_hWnd && m_hWnd->isEnabled();
}

void CWnd::SetFocus()
{
    if (m_hWnd)
        m_hWnd->setFocus(Qt::OtherFocusReason);
}

void CWnd::SetWindowText(const std::string& text)
{
    if (!m_hWnd)
        return;
    const QString value = QString::fromStdString(text);
    // Any widget that is not an edit, a label or a button falls through to its window title.
    if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd.data())) {
        // Like the framework's exchange: an unchanged text is not set again, so no change notification.
        if (edit->text() != value)
            edit->setText(value);
    } else if (auto* label = qobject_cast<QLabel*>(m_hWnd.data())) {
        label->setText(value);
    } else if (auto* button = qobject_cast<QAbstractButton*>(m_hWnd.data())) {
        button->setText(value);
    } else {
        m_hWnd->setWindowTitle(value);
    }
}

std::string CWnd::GetWindowText() const
{
    if (!m_hWnd)
        return {};
    if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd.data()))
        return edit->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(m_hWnd.data()))
        return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(m_hWnd.data()))
        return button->text().toStdString();
    // Each kind is read from the same place SetWindowText writes to, so text that was set reads
    // back unchanged.
    return m_hWnd->windowTitle().toStdString();
}
