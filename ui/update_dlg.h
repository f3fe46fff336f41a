#pragma once
// The main window: the image file to write, "Update Flash", Close, and the state of an update.
#include "platform/controls.h"
#include "platform/dialog.h"
#include "update/flash_update.h"

#include <QIcon>
#include <cstdint>
#include <string>

class CProgressDlg;

class CUpdateDlg : public CDialog, public CFlashUpdate {
public:
    explicit CUpdateDlg(CWnd* pParent = nullptr);
    ~CUpdateDlg() override;

    // Opens the driver connection; true when an adapter is open.
    bool OpenDevice();
    // Closes the driver connection if it is open; a second call does nothing.
    void CloseDevice();

    std::int32_t m_hAdapter = -1;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    const MessageMap& GetMessageMap() const override;
    void ReportOutsideUpdate(const std::string& text, bool normal) override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnBrowse();
    void OnUpdateFlash();
    void OnCloseButton();
    void OnClose();
    void OnChangeImageFile();
    void RefreshUpdateButton();

    CProgressDlg* m_pProgressDlg = nullptr;
    CButton m_btnUpdate;
    CButton m_btnBrowse;
    std::string m_explanation;
    QIcon m_hIcon;
};
