/*
 * Turns each control of a dialog template into a Qt widget. The text of buttons and static labels
 * goes through Translate; an edit's text is used as it stands. The template's style bits become Qt
 * properties. CreateControl then tags the widget with its id, places it from dialog units, and
 * applies the disabled and tab-stop bits that every kind shares.
 */
#include "platform/control_factory.h"

#include "i18n/i18n.h"
#include "platform/wnd.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>

namespace {

QWidget* CreatePushButton(const DlgItemTemplate& item, QWidget* parent)
{
    auto* button = new QPushButton(QString::fromUtf8(Translate(item.text)), parent);
    // Enter on a focused push button clicks it; Enter elsewhere is the dialog's to route.
    button->setAutoDefault(true);
    // BS_DEFPUSHBUTTON makes this the button that the dialog's Enter routing treats as default.
    button->setDefault(item.style & BS_DEFPUSHBUTTON);
    if (item.style & BS_LEFT)
        button->setStyleSheet(QStringLiteral("text-align: left; padding-left: 3px;"));
    return button;
}

QWidget* CreateEdit(const DlgItemTemplate& item, QWidget* parent)
{
    auto* edit = new QLineEdit(QString::fromUtf8(item.text), parent);
    edit->setReadOnly(item.style & ES_READONLY);
    edit->setFrame(item.style & WS_BORDER);
    return edit;
}

QWidget* CreateStatic(const DlgItemTemplate& item, QWidget* parent)
{
    auto* label = new QLabel(QString::fromUtf8(Translate(item.text)), parent);
    label->setTextFormat(Qt::PlainText);
    // The low five bits hold the static's type, and only SS_CENTER centers the text horizontally.
    // Style 0x0201 gives type 1, so the text is centered; SS_CENTERIMAGE is also set, so it is
    // centered vertically too.
    const DWORD type = item.style & 0x1F;
    Qt::Alignment alignment = type == SS_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
    alignment |= (item.style & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop;
    label->setAlignment(alignment);
    // Vertically centered text is kept on one line; every other static wraps.
    label->setWordWrap(!(item.style & SS_CENTERIMAGE));
    if (item.exStyle & WS_EX_CLIENTEDGE) {
        label->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    }
    return label;
}

QWidget* CreateIcon(const DlgItemTemplate& item, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // The icon is drawn at the style's large-icon size.
    const int side = label->style()->pixelMetric(QStyle::PM_LargeIconSize);
    label->setPixmap(AfxLoadIcon(item.iconId).pixmap(side, side));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QWidget* CreateProgress(const DlgItemTemplate&, QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // A range of 0 to 100 until CProgressCtrl::SetRange changes it.
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}

} // namespace

QWidget* CreateControl(const DlgItemTemplate& item, const DialogBaseUnits& units, QWidget* parent)
{
    QWidget* widget = nullptr;
    switch (item.kind) {
    case ControlKind::PushButton:
        widget = CreatePushButton(item, parent);
        break;
    case ControlKind::Edit:
        widget = CreateEdit(item, parent);
        break;
    case ControlKind::Static:
        widget = CreateStatic(item, parent);
        break;
    case ControlKind::Icon:
        widget = CreateIcon(item, parent);
        break;
    case ControlKind::Progress:
        widget = CreateProgress(item, parent);
        break;
    }
    widget->setProperty(kCtrlIdProperty, item.id);
    QRect rect = MapDialogRect(units, item.x, item.y, item.cx, item.cy);
    if (item.kind == ControlKind::Icon)
        rect.setSize(widget->sizeHint().expandedTo(rect.size()));
    widget->setGeometry(rect);
    widget->setEnabled(!(item.style & WS_DISABLED));
    // Without WS_TABSTOP the widget takes no focus at all, not even by a click.
    widget->setFocusPolicy((item.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::NoFocus);
    return widget;
}
