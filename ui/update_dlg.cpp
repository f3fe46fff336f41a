#include "ui/update_dlg.h"

#include "device/adapter.h"
#include "device/driver_api.h"
#include "i18n/i18n.h"
#include "platform/ddx.h"
#include "platform/file_dialog.h"
#include "platform/message_box.h"
#include "platform/resources.h"
#include "res/resource.h"
#include "session/recorded_update.h"
#include "sys/terminal_text.h"
#include "ui/about_dlg.h"
#include "ui/progress_dlg.h"
#include "update/update_texts.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace {

constexpr const char* kSimulatedTitleSuffix = N_("(simulated adapter)");
// After the caption, once an update has read the flash: the adapter and the version it runs.
// TRANSLATORS: the adapter's index, then the version of the image it runs.
constexpr const char* kFormatCaptionAdapterRuns = N_("adapter %s runs %s");
// TRANSLATORS: the adapter's index; the version it runs is not known.
constexpr const char* kFormatCaptionAdapter = N_("adapter %s");

constexpr const char* kExplanation =
    N_("This utility updates the firmware in the D7E7 Broadband Receiver USB Adapter.  When updating to new firmware, "
       "the previous firmware version will remain unaffected until after the upgrade is confirmed to have completed "
       "correctly. After updating the firmware, the USB Device must be powered off/on before resuming normal "
       "operation.");

// The final message of an update that wrote nothing, in place of the damage warning.
constexpr const char* kFormatNothingWritten = N_("Nothing was written: the adapter still runs %s.");
constexpr const char* kTextNothingWrittenUnknown =
    N_("Nothing was written: the adapter still runs the image it ran before.");

// TRANSLATORS: the file dialog's filter: "label|pattern||"; translate the label only.
constexpr const char* kImageFilter = N_("Encrypted Flash Images (*.efi)|*.efi||");

// A text from outside for a message box: control characters shown as escapes, as on a terminal,
// but a backslash as it is, since a message box shows plain text. TerminalSafe doubles every
// backslash of the text, and its own escapes begin with a single one.
std::string ShownInMessageBox(std::string_view text)
{
    const std::string safe = TerminalSafe(text);
    std::string shown;
    shown.reserve(safe.size());
    for (std::size_t at = 0; at < safe.size(); ++at) {
        shown += safe[at];
        if (safe[at] == '\\' && at + 1 < safe.size() && safe[at + 1] == '\\')
            ++at;
    }
    return shown;
}

// A message as the dialogs show it: translated, text from outside shown in a message box's way.
std::string DialogText(const Message& message)
{
    return TranslateMessage(message, nullptr, ShownInMessageBox);
}

// A note beside the dialogs goes to standard error as one line, control characters escaped.
std::string NoteLine(std::string_view text)
{
    return TerminalSafe(text);
}

} // namespace

CUpdateDlg::CUpdateDlg(CWnd* pParent) : CDialog(IDD_UPDATE, pParent), m_hIcon(AfxLoadIcon(IDI_MAIN)) {}

CUpdateDlg::~CUpdateDlg()
{
    CloseDevice();
}

bool CUpdateDlg::OpenDevice(OpenError* error)
{
    m_hAdapter = OpenAdapter(error);
    return m_hAdapter != -1;
}

void CUpdateDlg::CloseDevice()
{
    if (m_hAdapter != -1) {
        CloseAdapter();
        m_hAdapter = -1;
    }
}

const MessageMap& CUpdateDlg::GetMessageMap() const
{
    static constexpr AFX_MSGMAP_ENTRY kEntries[] = {
        MapSysCommand<&CUpdateDlg::OnSysCommand>(),
        MapBnClicked<&CUpdateDlg::OnBrowse>(IDC_BROWSE),
        MapBnClicked<&CUpdateDlg::OnUpdateFlash>(IDC_UPDATE_FLASH),
        MapBnClicked<&CUpdateDlg::OnCloseButton>(IDC_CLOSE),
        MapClose<&CUpdateDlg::OnClose>(),
        MapEnChange<&CUpdateDlg::OnChangeImageFile>(IDC_IMAGE_FILE),
    };
    static const MessageMap kMap(kEntries);
    return kMap;
}

void CUpdateDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_UPDATE_FLASH, m_btnUpdate);
    DDX_Text(pDX, IDC_IMAGE_FILE, m_imageFile);
    DDX_Text(pDX, IDC_EXPLANATION, m_explanation);
}

BOOL CUpdateDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (CMenu* systemMenu = GetSystemMenu(FALSE)) {
        const std::string about = AfxLoadString(IDS_ABOUT);
        if (!about.empty()) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            systemMenu->AppendMenu(MF_STRING, IDM_ABOUT, about);
        }
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    m_caption = GetWindowText();
    // Someone with a real adapter plugged in must see that the one updated is simulated.
    m_simulated = DriverIsSimulated();
    ShowCaption({});
    m_explanation = Translate(kExplanation);
    UpdateData(FALSE);
    if (!m_startFile.empty())
        PutFileNameAsTyped(m_startFile);
    return TRUE;
}

void CUpdateDlg::ShowCaption(const std::string& adapterState)
{
    std::string caption = m_caption;
    if (!adapterState.empty())
        caption += " \u2013 " + adapterState;
    if (m_simulated)
        caption += " " + std::string(Translate(kSimulatedTitleSuffix));
    SetWindowText(caption);
}

void CUpdateDlg::ShowAdapterState(const UpdateOutcome& outcome)
{
    // Only an update that read the flash knows what the adapter runs; one that ended before
    // leaves the caption as it was.
    if (!outcome.chipRead)
        return;
    const std::string adapter = std::to_string(AdapterIndex());
    const std::string& version = outcome.VersionAfter();
    ShowCaption(version.empty() ? TranslateFormat(kFormatCaptionAdapter, adapter)
                                : DialogText(MessageWith(kFormatCaptionAdapterRuns, adapter, version)));
}

void CUpdateDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUT) {
        CAboutDlg about;
        about.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CUpdateDlg::OnBrowse()
{
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, Translate(kImageFilter));
    if (dialog.DoModal() == IDOK)
        m_imageFile = dialog.GetPathName();
    UpdateData(FALSE);
    KeepFileName(m_imageFile);
    RefreshUpdateButton();
}

void CUpdateDlg::RefreshUpdateButton()
{
    m_btnUpdate.EnableWindow(!m_imageFile.empty());
}

void CUpdateDlg::PutFileNameAsTyped(const std::string& path)
{
    // The field's change notification applies the enable rule, as for typing.
    if (CWnd* field = GetDlgItem(IDC_IMAGE_FILE)) {
        field->SetWindowText(path);
        KeepFileName(path);
    }
}

void CUpdateDlg::KeepFileName(const std::string& path)
{
    m_namedFile = path;
    if (CWnd* field = GetDlgItem(IDC_IMAGE_FILE))
        m_namedFileShown = field->GetWindowText();
}

void CUpdateDlg::OnDropFiles(const std::vector<std::string>& paths)
{
    std::error_code ec;
    if (paths.size() != 1 || std::filesystem::is_directory(paths.front(), ec))
        return;
    PutFileNameAsTyped(paths.front());
}

void CUpdateDlg::OnChangeImageFile()
{
    m_btnUpdate.EnableWindow(TRUE);
}

void CUpdateDlg::Report(const std::string& shown, bool normal)
{
    if (m_pProgressDlg) {
        m_pProgressDlg->ShowStatus(shown, normal);
        return;
    }
    AfxMessageBox(shown, MB_OK | MB_ICONHAND);
    if (normal)
        return;
    m_imageFile.clear();
    UpdateData(FALSE);
    RefreshUpdateButton();
    if (CWnd* field = GetDlgItem(IDC_IMAGE_FILE))
        field->SetFocus();
}

void CUpdateDlg::OnEvent(const UpdateEvent& event)
{
    switch (event.kind) {
    case UpdateEventKind::Status:
        Report(DialogText(event.message), true);
        break;
    case UpdateEventKind::Error:
        // The dialogs keep to their own lines: a detail is for the command line and machine output.
        if (!event.detail)
            Report(DialogText(event.message), false);
        break;
    case UpdateEventKind::StepPercent:
        if (m_pProgressDlg)
            m_pProgressDlg->SetPercent(event.percent);
        break;
    case UpdateEventKind::Complete:
        if (m_pProgressDlg)
            m_pProgressDlg->EnableOk();
        break;
    case UpdateEventKind::Note:
        // Notes are the program's own remarks beside the dialogs (sleep could not be held off); a
        // bus error text inside one is shown with its control characters escaped.
        std::fprintf(stderr, "velflash: %s\n", TranslateMessage(event.message, NoteLine, NoteLine).c_str());
        break;
    case UpdateEventKind::Result:
        ShowResult(event.outcome);
        break;
    case UpdateEventKind::OverallPercent:
    case UpdateEventKind::Question:
    case UpdateEventKind::Answer:
    case UpdateEventKind::Committed:
        break;
    }
}

bool CUpdateDlg::Answer(const UpdateEvent& question)
{
    return m_pProgressDlg && m_pProgressDlg->AskYesNo(DialogText(question.message));
}

void CUpdateDlg::ShowResult(const UpdateOutcome& outcome)
{
    // A load that failed has shown its error line already: only an update that ran ends with
    // the final message.
    if (!m_updateRan)
        return;
    ShowAdapterState(outcome);
    // The damage warning is for a flash whose image may have been changed; an adapter left
    // untouched, or changed only in the slot the new image was to take, still runs what it ran.
    if (outcome.Succeeded()) {
        AfxMessageBox(Translate(kTextUpdateSucceeded), MB_OK | MB_ICONEXCLAMATION);
    } else if (!outcome.flashWritten) {
        AfxMessageBox(outcome.previousVersion.empty()
                          ? std::string(Translate(kTextNothingWrittenUnknown))
                          : DialogText(MessageWith(kFormatNothingWritten, outcome.previousVersion)),
                      MB_OK | MB_ICONEXCLAMATION);
    } else if (outcome.StoppedBeforeCommit()) {
        const std::string adapter = std::to_string(AdapterIndex());
        AfxMessageBox(outcome.previousVersion.empty()
                          ? DialogText(MessageWith(kFormatStoppedBeforeCommitUnknown, adapter))
                          : DialogText(MessageWith(kFormatStoppedBeforeCommit, adapter, outcome.previousVersion)),
                      MB_OK | MB_ICONINFORMATION);
    } else {
        AfxMessageBox(Translate(kTextUpdateFailed), MB_OK | MB_ICONEXCLAMATION);
    }
}

// One update: the recorded update reads the image and starts the worker, the progress dialog
// shows it, and its end gives the final message. The machine does not sleep or shut down while
// the worker runs; where that cannot be had, a line on standard error says so.
void CUpdateDlg::OnUpdateFlash()
{
    UpdateData(TRUE);
    if (m_imageFile == m_namedFileShown)
        m_imageFile = m_namedFile;
    // The dialog holds the adapter from its start.
    RecordedUpdate recorded(m_update, {.dryRun = false, .wantedSha256 = {}, .opensAdapter = false});
    recorded.Read(m_imageFile);
    // A file the signature check or the install policy refuses is said on the error line, and
    // nothing reaches the adapter.
    if (Message refusal; !recorded.Admitted(&refusal)) {
        recorded.Refuse(AdmissionErrorCode(recorded.AdmissionRefused().kind), refusal);
        Report(DialogText(refusal), false);
        return;
    }
    if (recorded.Start(*this) != RecordedStart::Started) {
        recorded.Finish();
        return;
    }
    CProgressDlg progress;
    progress.Bind(&m_update);
    m_pProgressDlg = &progress;
    // OK can only close the dialog after the update succeeded; any other close cancels an update
    // still running. One that ended (a failed write, a No) ended as it did.
    if (progress.DoModal() != IDOK && !m_update.WorkerEnded())
        m_update.Cancel();
    progress.ReleaseWorker();
    // The Result event brings the final message.
    m_updateRan = true;
    recorded.Finish();
    m_updateRan = false;
    m_pProgressDlg = nullptr;
}

void CUpdateDlg::OnCloseButton()
{
    CloseDevice();
    EndDialog(IDOK);
}

void CUpdateDlg::OnClose()
{
    CloseDevice();
    CDialog::OnClose();
}
