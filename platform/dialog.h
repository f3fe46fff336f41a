#pragma once
// The modal dialog base: lays out its template, exchanges data with its controls, and routes
// button clicks, edit changes, showing, closing and system commands through its message map.
#include "platform/afx_types.h"
#include "platform/menu.h"
#include "platform/message_map.h"
#include "platform/wnd.h"

#include <QIcon>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CDataExchange;
class DialogWindow;

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Runs the dialog until EndDialog; returns its result, or -1 when the template is unknown.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);

    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    CWnd* GetDlgItem(int nID);
    // The window's system menu when its template has one, else nullptr.
    CMenu* GetSystemMenu(BOOL bRevert);
    void SetIcon(const QIcon& icon, BOOL bBigIcon);

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    // TRUE: the focus goes to the first enabled control with a tab stop.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual const MessageMap& GetMessageMap() const;
    // Files dropped on the window, as local paths; a dialog that takes them overrides this, and
    // the window then accepts drops.
    virtual void OnDropFiles(const std::vector<std::string>& paths) { static_cast<void>(paths); }
    [[nodiscard]] virtual bool AcceptsDroppedFiles() const { return false; }

    // Default processing of the routed messages, for handlers that pass a message on.
    void OnClose();
    void OnSysCommand(UINT nID, LPARAM lParam);

private:
    friend class DialogWindow;
    friend class ControlNotifier;
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
    void RouteCommand(UINT id, UINT code);
    void RouteShowWindow(BOOL show);
    void RouteClose();
    void RouteSysCommand(UINT id);
    void RouteEnter();
    void RouteEscape();
    void ShowSystemMenu(QPoint globalPos);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
    int m_nModalResult = -1;
    bool m_ended = false;
    DialogWindow* m_pWindow = nullptr;
    std::unique_ptr<CMenu> m_pSystemMenu;
    std::map<int, std::unique_ptr<CWnd>> m_items;
};
