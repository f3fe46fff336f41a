/*
 * Holds the program's dialog templates, their controls, accessible names, string table and icon
 * files as constexpr tables, and hands them out as one ResourceSet. Each dialog template points at
 * its own item list and accessibility list. Texts wrapped in N_ are marked for translation. The
 * tables have static storage, so the reference VelFlashResources returns stays valid for the whole
 * run.
 */
#include "res/velflash_resources.h"

#include "i18n/mark.h"
#include "res/resource.h"

namespace {

// The dialogs' font: DejaVu Sans at 11 pixels has the 13-pixel line of an 8-point sans-serif at
// 96 dots per inch; dialog units follow its own character width.
constexpr const char* kFontFace = "DejaVu Sans";
constexpr int kFontPixelSize = 11;

// Shared by all three dialogs; the update dialog adds WS_VISIBLE.
constexpr DWORD kDialogStyle = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

// Each item gives its ID, kind, text, then x, y, width and height in dialog units, then its style.
// The icon item also gives extended style 0 and IDI_MAIN as the icon it shows.
constexpr DlgItemTemplate kAboutItems[] = {
    {IDC_ABOUT_ICON, ControlKind::Icon, "", 11, 17, 20, 20, SS_ICON, 0, IDI_MAIN},
    {IDC_ABOUT_VERSION, ControlKind::Static, N_("VelFlash Version 1.0"), 40, 10, 119, 8, SS_LEFT | SS_NOPREFIX},
    {IDOK, ControlKind::PushButton, N_("OK"), 178, 7, 50, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP},
};

// The icon has no visible text, so it is given a name of its own.
constexpr ControlAccessibility kAboutAccessibility[] = {
    {IDC_ABOUT_ICON, 0, N_("VelFlash icon")},
};

// Update Flash starts disabled and the dialog enables it. The title carries WS_EX_CLIENTEDGE as
// its extended style.
constexpr DlgItemTemplate kUpdateItems[] = {
    {IDC_IMAGE_LABEL, ControlKind::Static, N_("Image File Name:"), 10, 107, 60, 8, SS_LEFT},
    {IDC_TITLE, ControlKind::Static, N_("USB Broadband Receiver Flash Update Utility"), 10, 10, 230, 15,
     SS_CENTER | SS_CENTERIMAGE, WS_EX_CLIENTEDGE},
    {IDC_IMAGE_FILE, ControlKind::Edit, "", 10, 117, 210, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
    {IDC_BROWSE, ControlKind::PushButton, "...", 225, 117, 15, 15, WS_TABSTOP | BS_LEFT},
    {IDC_UPDATE_FLASH, ControlKind::PushButton, N_("Update Flash"), 10, 142, 230, 14, WS_TABSTOP | WS_DISABLED},
    {IDC_CLOSE, ControlKind::PushButton, N_("Close"), 98, 171, 52, 15, WS_TABSTOP},
    // The explanation's text is set by the dialog.
    {IDC_EXPLANATION, ControlKind::Static, "explanation", 34, 38, 187, 66, SS_LEFT},
};

// Each entry pairs a control either with a label control's ID or with a text of its own.
constexpr ControlAccessibility kUpdateAccessibility[] = {
    {IDC_IMAGE_FILE, IDC_IMAGE_LABEL, nullptr},
    {IDC_BROWSE, 0, N_("Browse for an image file")},
};

// OK starts disabled while Cancel is enabled. The progress bar's text is null rather than empty.
constexpr DlgItemTemplate kProgressItems[] = {
    {IDOK, ControlKind::PushButton, N_("OK"), 55, 60, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_DISABLED},
    {IDCANCEL, ControlKind::PushButton, N_("Cancel"), 145, 60, 50, 14, WS_TABSTOP},
    {IDC_STATUS_LABEL, ControlKind::Static, N_("Status:"), 10, 12, 35, 10, SS_LEFT},
    {IDC_STATUS, ControlKind::Edit, "", 50, 10, 195, 14, WS_BORDER | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL},
    {IDC_PROGRESS, ControlKind::Progress, nullptr, 50, 35, 195, 14, WS_BORDER | PBS_SMOOTH},
    {IDC_PROGRESS_LABEL, ControlKind::Static, N_("Progress:"), 10, 35, 35, 10, SS_LEFT},
};

constexpr ControlAccessibility kProgressAccessibility[] = {
    {IDC_STATUS, IDC_STATUS_LABEL, nullptr},
    {IDC_PROGRESS, IDC_PROGRESS_LABEL, nullptr},
};

// Each template gives its ID, caption, width and height in dialog units, font, style, extended
// style, items and accessibility entries.
constexpr DlgTemplate kDialogs[] = {
    {IDD_ABOUT, N_("About VelFlash"), 235, 55, kFontFace, kFontPixelSize, kDialogStyle, 0, kAboutItems,
     kAboutAccessibility},
    {IDD_UPDATE, N_("USB Flash"), 247, 193, kFontFace, kFontPixelSize, kDialogStyle | WS_VISIBLE, WS_EX_APPWINDOW,
     kUpdateItems, kUpdateAccessibility},
    {IDD_PROGRESS, N_("Flash Update"), 252, 86, kFontFace, kFontPixelSize, kDialogStyle, 0, kProgressItems,
     kProgressAccessibility},
};

constexpr StringResource kStrings[] = {
    {IDS_ABOUT, N_("&About VelFlash...")},
};

// Qt resource paths to the PNG sizes the icon tool draws.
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

// Returns a reference to the static table, not a copy.
const ResourceSet& VelFlashResources()
{
    return kResources;
}
