/*
 * Collects items in the order appended and shows them as a Qt popup, mapping the chosen action
 * back to its command id.
 */
#include "platform/menu.h"

#include <QAction>
#include <QMenu>

BOOL CMenu::AppendMenu(UINT flags, UINT id, const std::string& text)
{
    m_items.push_back({flags, id, text});
    return TRUE;
}

UINT CMenu::TrackPopupMenu(QPoint globalPos, QWidget* parent) const
{
    QMenu menu(parent);
    for (const Item& item : m_items) {
        if (item.flags & MF_SEPARATOR) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(item.text));
        // The id rides in the action's data and is read back from whichever action exec returns;
        // exec returns null when dismissed, hence 0.
        action->setData(item.id);
    }
    const QAction* chosen = menu.exec(globalPos);
    return chosen ? chosen->data().toUInt() : 0;
}
