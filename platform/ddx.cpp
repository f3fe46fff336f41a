/*
 * DDX_Text copies a control's text into the member or back, as m_bSaveAndValidate says.
 * DDX_Control binds a control object to a dialog item once. Both do nothing for an id the dialog
 * lacks.
 */
#include "platform/ddx.h"

#include "platform/dialog.h"

void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value)
{
    CWnd* control = pDX->m_pDlgWnd->GetDlgItem(nIDC);
    if (!control)
        return;
    if (pDX->m_bSaveAndValidate)
        value = control->GetWindowText();
    else
        control->SetWindowText(value);
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control)
{
    // A control object that is already bound is left as it is, so repeated UpdateData calls do not
    // rebind it.
    if (control.GetSafeHwnd())
        return;
    if (CWnd* item = pDX->m_pDlgWnd->GetDlgItem(nIDC))
        control.Attach(item->GetSafeHwnd());
}
