#pragma once
// The main window: the image file to write, "Update Flash", Close. It owns the update it runs and
// is that update's view: lines go to the progress dialog while one is up, else to a message box.
#include "device/adapter.h"
#include "platform/controls.h"
#include "platform/dialog.h"
#include "update/flash_update.h"
#include "update/update_view.h"

#include <QIcon>
#include <cstdint>
#include <string>
#include <vector>

class CProgressDlg;

class CUpdateDlg : public CDialog, public UpdateView {
public:
    explicit CUpdateDlg(CWnd* pParent = nullptr);
    ~CUpdateDlg() override;

    // Opens the driver connection; true when an adapter is open.
    [[nodiscard]] bool OpenDevice(OpenError* error);
    // Closes the driver connection if it is open; a second call does nothing.
    void CloseDevice();
    // Before DoModal: a file name put in the field at start, as if typed.
    void SetStartFile(const std::string& file) { m_startFile = file; }

    std::int32_t m_hAdapter = -1;

    // The update this dialog runs; the tests look at it.
    const CFlashUpdate& Update() const { return m_update; }

    // The update's events: lines, percentages, OK, notes and the final message; its questions.
    void OnEvent(const UpdateEvent& event) override;
    [[nodiscard]] bool Answer(const UpdateEvent& question) override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    const MessageMap& GetMessageMap() const override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnBrowse();
    void OnUpdateFlash();
    void OnCloseButton();
    void OnClose();
    void OnChangeImageFile();
    // One file dropped on the dialog goes into the field as if typed; a folder or several files
    // are refused without a word.
    void OnDropFiles(const std::vector<std::string>& paths) override;
    [[nodiscard]] bool AcceptsDroppedFiles() const override { return true; }
    void RefreshUpdateButton();
    void PutFileNameAsTyped(const std::string& path);
    // Keeps a file name's bytes beside the text the field shows for them.
    void KeepFileName(const std::string& path);
    // A status line (normal) or an error line, shown text: into the progress dialog while an
    // update runs, otherwise into a message box.
    void Report(const std::string& shown, bool normal);
    void ShowResult(const UpdateOutcome& outcome);
    // The caption: the dialog's own, then what the adapter runs where known, then whether the
    // adapter is simulated.
    void ShowCaption(const std::string& adapterState);
    void ShowAdapterState(const UpdateOutcome& outcome);

    CFlashUpdate m_update;
    // Set before the update's worker is released and cleared after it has ended.
    CProgressDlg* m_pProgressDlg = nullptr;
    // While Finish gives the Result of an update that ran.
    bool m_updateRan = false;
    CButton m_btnUpdate;
    std::string m_imageFile;
    // The last file named on the command line, browsed or dropped, and the field's text for it: a
    // name that is not UTF-8 is shown with replacement characters, so while the field holds that
    // text the update opens the name's own bytes.
    std::string m_namedFile;
    std::string m_namedFileShown;
    std::string m_explanation;
    std::string m_startFile;
    std::string m_caption; // the dialog's caption as its template gives it
    bool m_simulated = false;
    QIcon m_hIcon;
};
