#pragma once
// Resource identifiers of the program: dialog templates, controls, the icon, strings, menu commands.

// Dialog templates
inline constexpr unsigned IDD_ABOUT = 100;
inline constexpr unsigned IDD_UPDATE = 102;
inline constexpr unsigned IDD_PROGRESS = 129;

// Icon and strings
inline constexpr unsigned IDI_MAIN = 131;
inline constexpr unsigned IDS_ABOUT = 101;

// System-menu command
inline constexpr unsigned IDM_ABOUT = 0x0010;

// Controls of the update dialog
inline constexpr int IDC_IMAGE_LABEL = 1004;
inline constexpr int IDC_TITLE = 1005;
inline constexpr int IDC_IMAGE_FILE = 1006;
inline constexpr int IDC_BROWSE = 1007;
inline constexpr int IDC_UPDATE_FLASH = 1008;
inline constexpr int IDC_CLOSE = 1042;
inline constexpr int IDC_EXPLANATION = 1044;

// Controls of the progress dialog
inline constexpr int IDC_STATUS = 1009;
inline constexpr int IDC_PROGRESS = 1010;
inline constexpr int IDC_STATUS_LABEL = 1011;
inline constexpr int IDC_PROGRESS_LABEL = 1012;

// Controls of the About box
inline constexpr int IDC_ABOUT_ICON = 1013;
inline constexpr int IDC_ABOUT_VERSION = 1014;
