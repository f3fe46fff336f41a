#pragma once
// Data exchange between a dialog's members and its controls.
#include "platform/afx_types.h"

#include <string>

class CDialog;
class CWnd;

class CDataExchange {
public:
    CDataExchange(CDialog* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate; // TRUE: controls to members
    CDialog* m_pDlgWnd;
};

// Text of an edit or static control.
void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value);
// Binds a control object to the control with that id.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control);
