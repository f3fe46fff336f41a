/*
 * Builds the dialog font, derives base units from its metrics and scales template rectangles from
 * dialog units to pixels with them.
 */
#include "platform/dialog_units.h"

#include <QFontMetrics>

QFont DialogFont(const char* face, int pixelSize)
{
    QFont font(QString::fromUtf8(face));
    font.setPixelSize(pixelSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int alphabet =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters measure twice the average over 26. For example, 364 px gives 364 / 26 = 14,
    // and (14 + 1) / 2 = 7 px, rounded half up.
    return {(alphabet / 26 + 1) / 2, metrics.height()};
}

namespace {
int MulDiv(int value, int numerator, int denominator)
{
    // Adding half the denominator rounds to the nearest integer: MulDiv(10, 7, 4) = (70 + 2) / 4 =
    // 18, where 17.5 rounds up.
    return (value * numerator + denominator / 2) / denominator;
}
} // namespace

QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy)
{
    return QRect(MulDiv(x, units.cx, 4), MulDiv(y, units.cy, 8), MulDiv(cx, units.cx, 4), MulDiv(cy, units.cy, 8));
}
