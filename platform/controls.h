#pragma once
// The control classes the dialogs bind with DDX_Control.
#include "platform/wnd.h"

class CButton : public CWnd {};

class CProgressCtrl : public CWnd {
public:
    void SetRange(short lower, short upper);
    int SetPos(int position); // returns the previous position
    int GetPos() const;
};
