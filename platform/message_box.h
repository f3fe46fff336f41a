#pragma once
// Modal message boxes. The flags give the icon (MB_ICONHAND, MB_ICONEXCLAMATION,
// MB_ICONINFORMATION) and the buttons (MB_OK, MB_YESNO). User-interface thread only. The caller
// gives the text as it is to be shown (translated); the buttons are labelled in the user's
// language.
#include "platform/afx_types.h"

#include <string>

// Returns IDOK, IDYES or IDNO. A Yes/No box closed without an answer returns IDNO.
int AfxMessageBox(const std::string& text, UINT nType = MB_OK, UINT nIDHelp = 0);
// The same with a detail below the text: why, in a smaller type (empty: none).
int AfxMessageBoxWithDetail(const std::string& text, const std::string& detail, UINT nType = MB_OK);
