#pragma once
// The Qt window behind a running CDialog: holds the template's controls and turns Qt's events
// into the dialog's messages.
#include "platform/dialog_units.h"
#include "platform/resources.h"

#include <QDialog>
#include <span>
#include <vector>

class CDialog;

// Forwards one control's Qt signals as WM_COMMAND notifications with the control's id.
class ControlNotifier : public QObject {
    Q_OBJECT
public:
    ControlNotifier(CDialog& dialog, int id, QObject* parent) : QObject(parent), m_dialog(dialog), m_id(id) {}
    void Clicked();
    void TextChanged();

private:
    CDialog& m_dialog;
    int m_id;
};

class DialogWindow : public QDialog {
    Q_OBJECT
public:
    DialogWindow(CDialog& dialog, const DlgTemplate& dlgTemplate, QWidget* owner);

    QWidget* Control(int id) const;
    void FocusFirstTabStop();
    [[nodiscard]] bool HasSystemMenu() const { return m_hasSystemMenu; }
    // The id of the template's default push button, 0 when it has none.
    int DefaultButtonId() const { return m_defaultId; }

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    [[nodiscard]] bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyAccessibility(std::span<const ControlAccessibility> entries);
    void OrderTabStopsByLayout();

    CDialog& m_dialog;
    std::vector<QWidget*> m_controls; // in the template's order
    bool m_hasSystemMenu;
    int m_defaultId = 0;
};
