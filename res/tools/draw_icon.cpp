// Draws the program's icon, a flash chip taking in a downward arrow, as PNG files of the given
// sizes: draw_icon <output folder> <size>...
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

QImage DrawIcon(int size)
{
    // A transparent fill keeps the corners outside the rounded tile clear.
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Everything is drawn on a 64-unit grid scaled to the size. For example, size 16 scales by
    // 0.25, so the 60-unit tile becomes 15 pixels.
    painter.scale(size / 64.0, size / 64.0);

    // Background tile.
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(0x2a, 0x6f, 0xd6));
    tile.setColorAt(1, QColor(0x14, 0x3d, 0x8c));
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // Chip legs and body.
    painter.setBrush(QColor(0xd8, 0xdd, 0xe6));
    // Four legs per side at y 30, 37, 44 and 51. They are drawn before the body, which starts at x
    // 16 and covers their inner ends, so each leg shows 5 units.
    for (int i = 0; i < 4; ++i) {
        painter.drawRect(QRectF(11, 30 + i * 7, 6, 3));
        painter.drawRect(QRectF(47, 30 + i * 7, 6, 3));
    }
    painter.setBrush(QColor(0x23, 0x27, 0x2e));
    painter.drawRoundedRect(QRectF(16, 26, 32, 32), 3, 3);
    painter.setBrush(QColor(0x5a, 0x60, 0x6b));
    painter.drawEllipse(QPointF(22, 32), 2, 2);

    // Arrow into the chip.
    QPainterPath arrow;
    arrow.moveTo(27, 6);
    arrow.lineTo(37, 6);
    arrow.lineTo(37, 22);
    arrow.lineTo(45, 22);
    // The arrow's tip at y 38 falls inside the chip body, which spans y 26 to 58.
    arrow.lineTo(32, 38);
    arrow.lineTo(19, 22);
    arrow.lineTo(27, 22);
    arrow.closeSubpath();
    painter.setPen(QPen(QColor(0x0b, 0x4d, 0x1c), 1.5));
    painter.setBrush(QColor(0x3d, 0xd6, 0x5c));
    painter.drawPath(arrow);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    // Needs a folder and at least one size. Exits with 2 on wrong usage and 1 on a failed write.
    if (argc < 3) {
        std::fprintf(stderr, "usage: draw_icon <output folder> <size>...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        // A size that is not a number converts to 0, which the size <= 0 check rejects.
        const int size = QString::fromLocal8Bit(argv[i]).toInt();
        // One PNG per size, named with that size, in the given folder.
        const QString path = QStringLiteral("%1/velflash-%2.png").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (size <= 0 || !DrawIcon(size).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
