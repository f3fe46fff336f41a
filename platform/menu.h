#pragma once
// A window's system menu. Linux window managers keep their window menus to themselves, so the
// dialog shows this one as its context menu (right button, the menu key, or Alt+Space).
#include "platform/afx_types.h"

#include <QPoint>
#include <string>
#include <vector>

class QWidget;

class CMenu {
public:
    BOOL AppendMenu(UINT flags, UINT id = 0, const std::string& text = {});
    // Shows the menu at a global position; returns the chosen command id, 0 when dismissed.
    UINT TrackPopupMenu(QPoint globalPos, QWidget* parent) const;

    struct Item {
        UINT flags;
        UINT id;
        std::string text;
    };
    const std::vector<Item>& Items() const { return m_items; }

private:
    std::vector<Item> m_items;
};
