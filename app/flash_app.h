#pragma once
// The application object: opens the driver connection and runs the update dialog.
#include "app/desktop_command_line.h"
#include "platform/win_app.h"

class CFlashApp : public CWinApp {
public:
    CFlashApp();
    BOOL InitInstance() override;
    // Before the application starts: what the command line asked for.
    void SetCommandLine(const DesktopCommandLine& line) { m_line = line; }

private:
    DesktopCommandLine m_line;
};
