#include "ui/progress_dlg.h"

#include "i18n/i18n.h"
#include "platform/ddx.h"
#include "platform/message_box.h"
#include "res/resource.h"
#include "update/flash_update.h"

#include <QCoreApplication>
#include <QPalette>

namespace {
// How long the wait of Cancel blocks between two rounds of pending work.
constexpr std::uint32_t kCancelPollMs = 10;
// The least time between two movements of the bar.
constexpr qint64 kPercentFrameMs = 16;
} // namespace

CProgressDlg::CProgressDlg(CWnd* pParent) : CDialog(IDD_PROGRESS, pParent)
{
    m_percentTimer.setSingleShot(true);
    m_percentTimer.callOnTimeout([this] { ApplyLatestPercent(); });
}

CProgressDlg::~CProgressDlg()
{
    ReleaseWorker();
}

void CProgressDlg::Bind(CFlashUpdate* update)
{
    m_pUpdate = update;
}

void CProgressDlg::ReleaseWorker()
{
    CloseQuestions();
    m_post.Close();
    m_percentTimer.stop();
}

const MessageMap& CProgressDlg::GetMessageMap() const
{
    static constexpr AFX_MSGMAP_ENTRY kEntries[] = {
        MapShowWindow<&CProgressDlg::OnShowWindow>(),
    };
    static const MessageMap kMap(kEntries);
    return kMap;
}

void CProgressDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PROGRESS, m_progress);
    DDX_Text(pDX, IDC_STATUS, m_status);
}

BOOL CProgressDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_signalOnShow = TRUE;
    m_progress.SetRange(0, 100);
    if (CWnd* status = GetDlgItem(IDC_STATUS))
        m_normalColor = status->GetSafeHwnd()->palette().color(QPalette::Base);
    return TRUE;
}

void CProgressDlg::OnShowWindow(BOOL, UINT)
{
    if (m_signalOnShow) {
        m_signalOnShow = FALSE;
        if (m_pUpdate)
            m_pUpdate->Release();
    }
}

void CProgressDlg::OnOK()
{
    CDialog::OnOK();
}

void CProgressDlg::OnCancel()
{
    // The close command that arrives while Cancel waits is not taken a second time.
    if (m_closing)
        return;
    m_closing = true;
    // An update that already ended (a failed write, a question answered No) keeps the outcome it
    // ended with: closing the dialog then cancels nothing.
    if (m_pUpdate && !m_pUpdate->WorkerEnded()) {
        m_pUpdate->Cancel();
        CloseQuestions();
        // Wait for the worker's end; what it posted meanwhile is carried out (and dropped, as
        // the flag is clear), and no user input is taken.
        while (!m_pUpdate->WaitForWorker(kCancelPollMs))
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    CDialog::OnCancel();
}

bool CProgressDlg::Running() const
{
    return m_pUpdate && !m_pUpdate->Cancelled();
}

void CProgressDlg::ShowStatus(const std::string& text, bool normal)
{
    if (!Running())
        return;
    m_post.Post([this, text, normal] { ApplyStatus(text, normal); });
}

void CProgressDlg::SetPercent(int percent)
{
    if (!Running())
        return;
    m_latestPercent.store(percent);
    if (!m_percentPending.exchange(true))
        m_post.Post([this] { ApplyPercentSoon(); });
}

void CProgressDlg::EnableOk()
{
    m_post.Post([this] { ApplyEnableOk(); });
}

void CProgressDlg::ApplyStatus(const std::string& text, bool normal)
{
    ApplyLatestPercent();
    CWnd* status = GetDlgItem(IDC_STATUS);
    if (!Running() || !status)
        return;
    QWidget* field = status->GetSafeHwnd();
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, normal ? m_normalColor : QColor(255, 0, 0));
    field->setPalette(palette);
    // The red of an error line, for those who do not see it: assistive technology reads the
    // description with the line.
    field->setAccessibleDescription(normal ? QString() : QString::fromUtf8(Translate(N_("Error"))));
    status->SetWindowText(text);
}

void CProgressDlg::ApplyPercentSoon()
{
    const qint64 since = m_sincePercent.isValid() ? m_sincePercent.elapsed() : kPercentFrameMs;
    if (since >= kPercentFrameMs)
        ApplyLatestPercent();
    else if (!m_percentTimer.isActive())
        m_percentTimer.start(static_cast<int>(kPercentFrameMs - since));
}

void CProgressDlg::ApplyLatestPercent()
{
    m_percentTimer.stop();
    if (!m_percentPending.exchange(false))
        return;
    m_sincePercent.start();
    if (Running())
        m_progress.SetPos(m_latestPercent.load());
}

void CProgressDlg::ApplyEnableOk()
{
    // A success that arrives after Cancel changes nothing on the dialog.
    if (!Running())
        return;
    ApplyLatestPercent();
    if (CWnd* cancel = GetDlgItem(IDCANCEL))
        cancel->EnableWindow(FALSE);
    if (CWnd* ok = GetDlgItem(IDOK)) {
        ok->EnableWindow(TRUE);
        ok->SetFocus();
    }
}

bool CProgressDlg::AskYesNo(const std::string& text)
{
    auto question = std::make_shared<Question>();
    {
        std::lock_guard lock(m_questionMutex);
        if (m_questionsClosed || !Running())
            return false;
        m_pendingQuestion = question;
    }
    m_post.Post([this, text, question] { PutQuestion(text, question); });
    std::unique_lock lock(m_questionMutex);
    m_questionAnswered.wait(lock, [&] { return question->answered; });
    m_pendingQuestion.reset();
    return question->yes;
}

void CProgressDlg::PutQuestion(const std::string& text, const std::shared_ptr<Question>& question)
{
    {
        std::lock_guard lock(m_questionMutex);
        if (question->answered)
            return;
    }
    if (!Running()) {
        AnswerQuestion(question, false);
        return;
    }
    AnswerQuestion(question, AfxMessageBox(text, MB_YESNO | MB_ICONEXCLAMATION) == IDYES);
}

void CProgressDlg::AnswerQuestion(const std::shared_ptr<Question>& question, bool yes)
{
    std::lock_guard lock(m_questionMutex);
    if (question->answered)
        return;
    question->answered = true;
    question->yes = yes;
    m_questionAnswered.notify_all();
}

void CProgressDlg::CloseQuestions()
{
    std::lock_guard lock(m_questionMutex);
    m_questionsClosed = true;
    if (m_pendingQuestion && !m_pendingQuestion->answered) {
        m_pendingQuestion->answered = true;
        m_pendingQuestion->yes = false;
    }
    m_questionAnswered.notify_all();
}
