#include "platform/dialog_window.h"

#include "i18n/i18n.h"
#include "platform/control_factory.h"
#include "platform/dialog.h"

#include <algorithm>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

void ControlNotifier::Clicked()
{
    m_dialog.RouteCommand(m_id, BN_CLICKED);
}

void ControlNotifier::TextChanged()
{
    m_dialog.RouteCommand(m_id, EN_CHANGE);
}

DialogWindow::DialogWindow(CDialog& dialog, const DlgTemplate& dlgTemplate, QWidget* owner)
    : QDialog(owner), m_dialog(dialog), m_hasSystemMenu(dlgTemplate.style & WS_SYSMENU)
{
    Qt::WindowFlags flags = (dlgTemplate.exStyle & WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (m_hasSystemMenu)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    setWindowFlags(flags);
    setWindowTitle(QString::fromUtf8(Translate(dlgTemplate.caption)));
    setFont(DialogFont(dlgTemplate.fontFace, dlgTemplate.fontPixelSize));
    setAcceptDrops(dialog.AcceptsDroppedFiles());

    const DialogBaseUnits units = BaseUnitsOf(font());
    setFixedSize(MapDialogRect(units, 0, 0, dlgTemplate.cx, dlgTemplate.cy).size());

    for (const DlgItemTemplate& item : dlgTemplate.items) {
        QWidget* widget = CreateControl(item, units, this);
        m_controls.push_back(widget);
        widget->installEventFilter(this);
        if (item.kind == ControlKind::PushButton && (item.style & BS_DEFPUSHBUTTON))
            m_defaultId = item.id;
        if (item.id == IDC_STATIC)
            continue;
        auto* notifier = new ControlNotifier(dialog, item.id, widget);
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            connect(button, &QAbstractButton::clicked, notifier, &ControlNotifier::Clicked);
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            connect(edit, &QLineEdit::textChanged, notifier, &ControlNotifier::TextChanged);
    }
    ApplyAccessibility(dlgTemplate.accessibility);
    OrderTabStopsByLayout();
}

void DialogWindow::ApplyAccessibility(std::span<const ControlAccessibility> entries)
{
    for (const ControlAccessibility& entry : entries) {
        QWidget* control = Control(entry.id);
        if (!control)
            continue;
        // A buddy only links the two for assistive technology: the label's text has no mnemonic.
        if (auto* label = qobject_cast<QLabel*>(entry.labelId ? Control(entry.labelId) : nullptr))
            label->setBuddy(control);
        if (entry.name)
            control->setAccessibleName(QString::fromUtf8(Translate(entry.name)));
    }
}

void DialogWindow::OrderTabStopsByLayout()
{
    // Tab moves through the controls as they are laid out, row by row from the top and from left
    // to right within a row; the focus at the start stays with the template's first tab stop.
    std::vector<QWidget*> stops;
    for (QWidget* widget : m_controls)
        if (widget->focusPolicy() & Qt::TabFocus)
            stops.push_back(widget);
    std::stable_sort(stops.begin(), stops.end(), [](const QWidget* a, const QWidget* b) {
        const QRect ra = a->geometry();
        const QRect rb = b->geometry();
        // Controls whose vertical extents overlap share a row.
        const bool sameRow = ra.top() <= rb.bottom() && rb.top() <= ra.bottom();
        return sameRow ? ra.left() < rb.left() : ra.top() < rb.top();
    });
    for (std::size_t i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
}

QWidget* DialogWindow::Control(int id) const
{
    for (QWidget* widget : m_controls)
        if (widget->property(kCtrlIdProperty).toInt() == id)
            return widget;
    return nullptr;
}

void DialogWindow::FocusFirstTabStop()
{
    for (QWidget* widget : m_controls) {
        if (widget->focusPolicy() != Qt::NoFocus && widget->isEnabled()) {
            widget->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

namespace {
// The keys that open a context menu: the menu key, and Shift+F10.
[[nodiscard]] bool IsMenuKey(const QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    return (modifiers == Qt::NoModifier && event->key() == Qt::Key_Menu)
           || (modifiers == Qt::ShiftModifier && event->key() == Qt::Key_F10);
}

// A local file's name as its bytes: the URL carries them percent-encoded, and a name that is not
// UTF-8 would lose them to replacement characters as text.
std::string LocalPath(const QUrl& url)
{
    const QByteArray path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    const QString host = url.host();
    return (host.isEmpty() ? QByteArray() : "//" + host.toUtf8()).toStdString() + path.toStdString();
}

// The local files a drag carries; empty when it carries anything else.
std::vector<std::string> LocalFiles(const QMimeData* data)
{
    std::vector<std::string> paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            return {};
        paths.push_back(LocalPath(url));
    }
    return paths;
}
} // namespace

void DialogWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!LocalFiles(event->mimeData()).empty())
        event->acceptProposedAction();
}

void DialogWindow::dropEvent(QDropEvent* event)
{
    const std::vector<std::string> paths = LocalFiles(event->mimeData());
    if (paths.empty())
        return;
    event->acceptProposedAction();
    m_dialog.OnDropFiles(paths);
}

void DialogWindow::reject()
{
    m_dialog.RouteEscape();
}

void DialogWindow::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        m_dialog.RouteEnter();
    } else if (modifiers == Qt::NoModifier && event->key() == Qt::Key_Escape) {
        m_dialog.RouteEscape();
    } else if (m_hasSystemMenu
               && ((modifiers == Qt::AltModifier && event->key() == Qt::Key_Space) || IsMenuKey(event))) {
        m_dialog.ShowSystemMenu(mapToGlobal(QPoint(0, 0)));
    } else {
        QWidget::keyPressEvent(event);
    }
}

void DialogWindow::closeEvent(QCloseEvent* event)
{
    // The dialog decides through WM_CLOSE; EndDialog hides the window.
    event->ignore();
    m_dialog.RouteClose();
}

void DialogWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        m_dialog.RouteShowWindow(TRUE);
}

void DialogWindow::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous())
        m_dialog.RouteShowWindow(FALSE);
}

void DialogWindow::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_hasSystemMenu && event->reason() != QContextMenuEvent::Keyboard)
        m_dialog.ShowSystemMenu(event->globalPos());
}

bool DialogWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_hasSystemMenu)
        return QDialog::eventFilter(watched, event);
    // The menu key and Shift+F10 bring up the window's menu, also in a control that has a menu of
    // its own.
    if (event->type() == QEvent::KeyPress && IsMenuKey(static_cast<QKeyEvent*>(event))) {
        auto* widget = static_cast<QWidget*>(watched);
        m_dialog.ShowSystemMenu(widget->mapToGlobal(QPoint(0, widget->height())));
        return true;
    }
    if (event->type() == QEvent::ContextMenu
        && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
