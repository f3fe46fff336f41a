#pragma once
// Dialog units to pixels with the base units of the dialog's font, as dialog templates expect:
// a horizontal unit is a quarter of the average character width, a vertical unit an eighth of
// the character height.
#include <QFont>
#include <QRect>

struct DialogBaseUnits {
    int cx; // average width of the alphabet's letters, rounded
    int cy; // line height
};

QFont DialogFont(const char* face, int pixelSize);
DialogBaseUnits BaseUnitsOf(const QFont& font);
QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy);
