/*
 * CDialog runs its template as a modal DialogWindow that lives on DoModal's stack. DoModal
 * attaches the window, builds the system menu, runs OnInitDialog and execs, then tears down every
 * per-run state. GetDlgItem wraps widgets in CWnd objects cached by id, which stay valid only
 * while DoModal runs. The Route* functions look in the message map first and fall back to
 * defaults: Enter goes to the default button or IDOK, and Esc and close go to IDCANCEL unless
 * Cancel is disabled.
 */
#include "platform/dialog.h"

#include "i18n/i18n.h"
#include "platform/ddx.h"
#include "platform/dialog_window.h"
#include "platform/resources.h"
#include "platform/win_app.h"

#include <QGuiApplication>

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal()
{
    const DlgTemplate* dlgTemplate = AfxFindTemplate(m_nIDTemplate);
    if (!dlgTemplate)
        return -1;
    // The program ends when its main dialog returns, not when its last window closes.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    QWidget* owner = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    // Without a parent, the main window owns the dialog, unless this dialog is the main window
    // itself.
    if (!owner && AfxGetMainWnd() != this && AfxGetMainWnd())
        owner = AfxGetMainWnd()->GetSafeHwnd();

    DialogWindow window(*this, *dlgTemplate, owner);
    m_pWindow = &window;
    Attach(&window);
    // Reset on each run, so the same dialog object can be shown again.
    m_nModalResult = -1;
    m_ended = false;
    if (window.HasSystemMenu()) {
        m_pSystemMenu = std::make_unique<CMenu>();
        m_pSystemMenu->AppendMenu(MF_STRING, SC_CLOSE, Translate(N_("&Close\tAlt+F4")));
    }

    if (OnInitDialog())
        window.FocusFirstTabStop();
    // An EndDialog call inside OnInitDialog sets m_ended, so the window is never shown and its
    // result stands.
    if (!m_ended)
        window.exec();
    // As on Windows, the window that owns a modal dialog is active again when the dialog ends,
    // also without a window manager that would see to it.
    if (owner && owner->isVisible())
        owner->activateWindow();

    // The window is a stack object about to be destroyed, so the menu, the cached items and the
    // attachment are dropped so that nothing points at its widgets.
    m_pSystemMenu.reset();
    m_items.clear();
    Detach();
    m_pWindow = nullptr;
    return m_nModalResult;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    m_ended = true;
    // Outside DoModal, the call only records the result.
    if (m_pWindow)
        m_pWindow->done(nResult);
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    // Always TRUE; DoDataExchange has no way to report a failure.
    return TRUE;
}

CWnd* CDialog::GetDlgItem(int nID)
{
    if (!m_pWindow)
        return nullptr;
    // Cached, so repeated calls for one id return the same CWnd, until DoModal clears the cache.
    auto found = m_items.find(nID);
    if (found != m_items.end())
        return found->second.get();
    QWidget* widget = m_pWindow->Control(nID);
    if (!widget)
        return nullptr;
    auto item = std::make_unique<CWnd>();
    item->Attach(widget);
    return m_items.emplace(nID, std::move(item)).first->second.get();
}

CMenu* CDialog::GetSystemMenu(BOOL)
{
    return m_pSystemMenu.get();
}

void CDialog::SetIcon(const QIcon& icon, BOOL)
{
    if (m_pWindow)
        m_pWindow->setWindowIcon(icon);
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

const MessageMap& CDialog::GetMessageMap() const
{
    static const MessageMap kEmpty;
    return kEmpty;
}

// Linear search in which the first match wins. Message, code and id must all match, so show, close
// and system-command entries are found only when stored with code 0 and id 0.
const AFX_MSGMAP_ENTRY* CDialog::FindEntry(UINT message, UINT code, UINT id) const
{
    for (const AFX_MSGMAP_ENTRY& entry : GetMessageMap())
        if (entry.nMessage == message && entry.nCode == code && entry.nID == id)
            return &entry;
    return nullptr;
}

void CDialog::RouteCommand(UINT id, UINT code)
{
    if (const AFX_MSGMAP_ENTRY* entry = FindEntry(WM_COMMAND, code, id)) {
        entry->pfn(this, 0, 0);
        return;
    }
    // Unhandled notifications other than clicks are dropped. Unhandled clicks on IDOK and IDCANCEL
    // fall back to OnOK and OnCancel.
    if (code != BN_CLICKED)
        return;
    if (id == static_cast<UINT>(IDOK))
        OnOK();
    else if (id == static_cast<UINT>(IDCANCEL))
        OnCancel();
}

void CDialog::RouteShowWindow(BOOL show)
{
    if (const AFX_MSGMAP_ENTRY* entry = FindEntry(WM_SHOWWINDOW, 0, 0))
        entry->pfn(this, show, 0);
}

void CDialog::RouteClose()
{
    if (const AFX_MSGMAP_ENTRY* entry = FindEntry(WM_CLOSE, 0, 0))
        entry->pfn(this, 0, 0);
    else
        OnClose();
}

void CDialog::RouteSysCommand(UINT id)
{
    if (const AFX_MSGMAP_ENTRY* entry = FindEntry(WM_SYSCOMMAND, 0, 0))
        entry->pfn(this, id, 0);
    else
        OnSysCommand(id, 0);
}

void CDialog::OnClose()
{
    RouteEscape();
}

void CDialog::OnSysCommand(UINT nID, LPARAM)
{
    // The low four bits are masked off, so 0xF061 also counts as SC_CLOSE.
    if ((nID & 0xFFF0) == SC_CLOSE)
        RouteClose();
}

void CDialog::RouteEnter()
{
    if (!m_pWindow)
        return;
    // The default push button, when there is one, takes Enter only while it is enabled.
    const int defaultId = m_pWindow->DefaultButtonId();
    // 0 means the template has no default button, and Enter then clicks IDOK.
    if (defaultId == 0) {
        RouteCommand(IDOK, BN_CLICKED);
    } else if (CWnd* button = GetDlgItem(defaultId); button && button->IsWindowEnabled()) {
        RouteCommand(defaultId, BN_CLICKED);
    }
}

void CDialog::RouteEscape()
{
    // A disabled Cancel button refuses Esc and the close command.
    if (CWnd* cancel = GetDlgItem(IDCANCEL); cancel && !cancel->IsWindowEnabled())
        return;
    RouteCommand(IDCANCEL, BN_CLICKED);
}

void CDialog::ShowSystemMenu(QPoint globalPos)
{
    if (!m_pSystemMenu || !m_pWindow)
        return;
    // A returned id of 0 routes nothing.
    if (const UINT id = m_pSystemMenu->TrackPopupMenu(globalPos, m_pWindow))
        RouteSysCommand(id);
}
