// Running one update: the image is loaded, the worker started, the progress dialog shown, and
// the way that dialog was closed gives the final message.
#include "platform/message_box.h"
#include "ui/progress_dlg.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

void CUpdateDlg::OnUpdateFlash()
{
    UpdateData(TRUE);
    if (!LoadImageFile())
        return;

    CProgressDlg progress;
    progress.Bind(this);
    m_pProgressDlg = &progress;
    BeginUpdate(&progress);
    const INT_PTR result = progress.DoModal();
    if (result != IDOK)
        RequestCancel();
    progress.ReleaseWorker();
    EndUpdate();
    m_pProgressDlg = nullptr;

    AfxMessageBox(result == IDOK ? kTextUpdateSucceeded : kTextUpdateFailed, MB_OK | MB_ICONEXCLAMATION);
}
