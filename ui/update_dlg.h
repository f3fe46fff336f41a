#pragma once
// The main window: the image file to write, "Update Flash", Close. It owns the update it runs and
// is that update's view: lines go to the progress dialog while one is up, else to a message box.
#include "platform/controls.h"
#include "platform/dialog.h"
#include "update/flash_update.h"

#include <QIcon>
#include <cstdint>
#include <string>

class CProgressDlg;

class CUpdateDlg : public CDialog, public UpdateView {
public:
    explicit CUpdateDlg(CWnd* pParent = nullptr);
    ~CUpdateDlg() override;

    // Opens the driver connection; true when an adapter is open.
    bool OpenDevice();
    // Closes the driver connection if it is open; a second call does nothing.
    void CloseDevice();

    std::int32_t m_hAdapter = -1;

    // The update this dialog runs; the tests look at it.
    const CFlashUpdate& Update() const { return m_update; }

    // UpdateView: the update's lines, percentages, questions and OK.
    void ShowLoadError(const std::string& text) override;
    void ShowStatus(const std::string& text, bool normal) override;
    void SetPercent(int percent) override;
    void EnableOk() override;
    bool AskYesNo(const std::string& question) override;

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
    void RefreshUpdateButton();
    // A status line (normal) or an error line: into the progress dialog while an update runs,
    // otherwise into a message box.
    void Report(const std::string& text, bool normal);

    CFlashUpdate m_update;
    // Set before the update's worker is released and cleared after it has ended.
    CProgressDlg* m_pProgressDlg = nullptr;
    CButton m_btnUpdate;
    std::string m_imageFile;
    std::string m_explanation;
    QIcon m_hIcon;
};
