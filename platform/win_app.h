#pragma once
// The application object: the program's start-up runs its InitInstance, and the program ends
// when that returns FALSE.
#include "platform/afx_types.h"

class CWnd;

class CWinApp {
public:
    explicit CWinApp(const char* lpszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance();

    CWnd* m_pMainWnd = nullptr;
    // The program's exit status when InitInstance returns FALSE.
    int m_nExitCode = 0;
    const char* m_pszAppName;
};

CWnd* AfxGetMainWnd();

// Font and style of every window the program shows.
void AfxInitUserInterface();

// The program's main: creates the Qt application, runs the application object's InitInstance and
// returns the process's exit code.
int AfxWinMain(int argc, char** argv);
