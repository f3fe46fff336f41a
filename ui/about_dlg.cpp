/*
 * Builds the About dialog from its resource template under an optional parent.
 */
#include "ui/about_dlg.h"

#include "res/resource.h"

CAboutDlg::CAboutDlg(CWnd* pParent) : CDialog(IDD_ABOUT, pParent) {}
