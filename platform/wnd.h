#pragma once
// A window or control seen by the dialog code: a handle on a widget of the user-interface thread.
#include "platform/afx_types.h"

#include <QPointer>
#include <QWidget>
#include <string>

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    QWidget* GetSafeHwnd() const { return m_hWnd.data(); }
    void Attach(QWidget* widget) { m_hWnd = widget; }
    void Detach() { m_hWnd = nullptr; }

    // Returns whether the window was disabled before.
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetFocus();
    // An edit's text, a static's or a button's label, or a window's caption.
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;

    QPointer<QWidget> m_hWnd;
};

// The property that holds a control's id on its widget.
inline constexpr const char* kCtrlIdProperty = "dlgCtrlId";
