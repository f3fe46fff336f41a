#include "app/flash_app.h"

#include "platform/message_box.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

CFlashApp::CFlashApp() = default;

BOOL CFlashApp::InitInstance()
{
    CUpdateDlg dlg;
    if (!dlg.OpenDevice()) {
        AfxMessageBox(kTextDriverFailed, MB_ICONHAND);
        return FALSE;
    }
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // Enter and Esc end the dialog too; the connection is closed however it ended, once.
    dlg.CloseDevice();
    m_pMainWnd = nullptr;
    return FALSE;
}
