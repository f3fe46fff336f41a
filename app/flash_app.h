#pragma once
// The application object: opens the driver connection and runs the update dialog.
#include "platform/win_app.h"

class CFlashApp : public CWinApp {
public:
    CFlashApp();
    BOOL InitInstance() override;
};
