#include "res/velflash_resources.h"

#include "res/resource.h"

namespace {

// The dialogs' font: DejaVu Sans at 11 pixels has the 13-pixel line of an 8-point sans-serif at
// 96 dots per inch; dialog units follow its own character width.
constexpr const char* kFontFace = "DejaVu Sans";
constexpr int kFontPixelSize = 11;

constexpr DWORD kDialogStyle = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

constexpr DlgItemTemplate kAboutItems[] = {
    {IDC_STATIC, ControlKind::Icon, "", 11, 17, 20, 20, SS_ICON, 0, IDI_MAIN},
    {IDC_STATIC, ControlKind::Static, "VelFlash Version 1.0", 40, 10, 119, 8, SS_LEFT | SS_NOPREFIX},
    {IDOK, ControlKind::PushButton, "OK", 178, 7, 50, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP},
};

constexpr DlgItemTemplate kUpdateItems[] = {
    {IDC_IMAGE_LABEL, ControlKind::Static, "Image File Name:", 10, 107, 60, 8, SS_LEFT},
    {IDC_TITLE, ControlKind::Static, "USB Broadband Receiver Flash Update Utility", 10, 10, 230, 15,
     SS_CENTER | SS_CENTERIMAGE, WS_EX_CLIENTEDGE},
    {IDC_IMAGE_FILE, ControlKind::Edit, "", 10, 117, 210, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
    {IDC_BROWSE, ControlKind::PushButton, "...", 225, 117, 15, 15, WS_TABSTOP | BS_LEFT},
    {IDC_UPDATE_FLASH, ControlKind::PushButton, "Update Flash", 10, 142, 230, 14, WS_TABSTOP | WS_DISABLED},
    {IDC_CLOSE, ControlKind::PushButton, "Close", 98, 171, 52, 15, WS_TABSTOP},
    {IDC_EXPLANATION, ControlKind::Static, "explanation", 34, 38, 187, 66, SS_LEFT},
};

constexpr DlgItemTemplate kProgressItems[] = {
    {IDOK, ControlKind::PushButton, "OK", 55, 60, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_DISABLED},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 145, 60, 50, 14, WS_TABSTOP},
    {IDC_STATIC, ControlKind::Static, "Status:", 10, 12, 35, 10, SS_LEFT},
    {IDC_STATUS, ControlKind::Edit, "", 50, 10, 195, 14, WS_BORDER | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL},
    {IDC_PROGRESS, ControlKind::Progress, nullptr, 50, 35, 195, 14, WS_BORDER | PBS_SMOOTH},
    {IDC_STATIC, ControlKind::Static, "Progress:", 10, 35, 35, 10, SS_LEFT},
};

constexpr DlgTemplate kDialogs[] = {
    {IDD_ABOUT, "About VelFlash", 235, 55, kFontFace, kFontPixelSize, kDialogStyle, 0, kAboutItems},
    {IDD_UPDATE, "USB Flash", 247, 193, kFontFace, kFontPixelSize, kDialogStyle | WS_VISIBLE, WS_EX_APPWINDOW,
     kUpdateItems},
    {IDD_PROGRESS, "Flash Update", 252, 86, kFontFace, kFontPixelSize, kDialogStyle, 0, kProgressItems},
};

constexpr StringResource kStrings[] = {
    {IDS_ABOUT, "&About VelFlash..."},
};

constexpr const char* kMainIconFiles[] = {
    ":/velflash/icons/velflash-16.png",
    ":/velflash/icons/velflash-32.png",
    ":/velflash/icons/velflash-48.png",
    ":/velflash/icons/velflash-256.png",
};

constexpr IconResource kIcons[] = {
    {IDI_MAIN, kMainIconFiles},
};

constexpr ResourceSet kResources{kDialogs, kStrings, kIcons};

} // namespace

const ResourceSet& VelFlashResources()
{
    return kResources;
}
