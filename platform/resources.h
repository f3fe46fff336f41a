#pragma once
// Dialog templates, strings and icons, looked up by resource id in the set the program installs.
#include "platform/afx_types.h"

#include <QIcon>
#include <span>
#include <string>

enum class ControlKind { PushButton, Edit, Static, Icon, Progress };

struct DlgItemTemplate {
    int id;
    ControlKind kind;
    const char* text;   // for an Icon: unused, the icon's resource id is iconId
    short x, y, cx, cy; // dialog units
    DWORD style;
    DWORD exStyle = 0;
    UINT iconId = 0;
};

// What one control tells assistive technology beyond its own text: the static that labels it
// (a buddy relation, so that a screen reader names the control by its label), and a name of its
// own where its text says too little (a button labelled "...").
struct ControlAccessibility {
    int id;           // the control
    int labelId;      // the static that labels it, 0 for none
    const char* name; // the control's own accessible name (English, translated when shown), or nullptr
};

struct DlgTemplate {
    UINT id;
    const char* caption;
    short cx, cy; // dialog units
    const char* fontFace;
    int fontPixelSize;
    DWORD style;
    DWORD exStyle;
    std::span<const DlgItemTemplate> items; // in the order the template gives them
    std::span<const ControlAccessibility> accessibility = {};
};

struct StringResource {
    UINT id;
    const char* text;
};

struct IconResource {
    UINT id;
    std::span<const char* const> files; // Qt resource paths of the icon's sizes
};

struct ResourceSet {
    std::span<const DlgTemplate> dialogs;
    std::span<const StringResource> strings;
    std::span<const IconResource> icons;
};

// Installs the resources every later look-up uses.
void AfxSetResourceHandle(const ResourceSet* resources);

// nullptr when the id is unknown.
const DlgTemplate* AfxFindTemplate(UINT id);
// The string in the user's language; empty when the id is unknown.
std::string AfxLoadString(UINT id);
QIcon AfxLoadIcon(UINT id);
