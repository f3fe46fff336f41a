#pragma once
// The file-open dialog. On acceptance the chosen file's folder becomes the process's current
// directory, so that the next browse starts where the last one ended.
#include "platform/afx_types.h"

#include <string>

class CWnd;

struct OPENFILENAME {
    DWORD Flags;
    const char* lpstrInitialDir; // nullptr: the current directory
};

class CFileDialog {
public:
    // lpszFilter: "Label|pattern|...|" pairs, ending with "||".
    CFileDialog(BOOL bOpenFileDialog, const char* lpszDefExt = nullptr, const char* lpszFileName = nullptr,
                DWORD dwFlags = 0, const char* lpszFilter = nullptr, CWnd* pParentWnd = nullptr);

    INT_PTR DoModal();
    std::string GetPathName() const { return m_pathName; }

    OPENFILENAME m_ofn;

private:
    std::string m_defExt;
    std::string m_fileName;
    std::string m_filter;
    CWnd* m_pParentWnd;
    std::string m_pathName;
};
