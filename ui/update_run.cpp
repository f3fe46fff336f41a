// Running one update from the main dialog: the update loads its image and starts its worker,
// the progress dialog shows it, and the way that dialog was closed gives the final message.
#include "platform/message_box.h"
#include "ui/progress_dlg.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

void CUpdateDlg::OnUpdateFlash()
{
    UpdateData(TRUE);
    if (!m_update.Start(m_imageFile, *this))
        return;

    CProgressDlg progress;
    progress.Bind(&m_update);
    m_pProgressDlg = &progress;
    // OK can only close the dialog after the update succeeded; any other close cancels it.
    if (progress.DoModal() != IDOK)
        m_update.Cancel();
    progress.ReleaseWorker();
    const UpdateOutcome outcome = m_update.Finish();
    m_pProgressDlg = nullptr;

    AfxMessageBox(outcome.Succeeded() ? kTextUpdateSucceeded : kTextUpdateFailed, MB_OK | MB_ICONEXCLAMATION);
}
