/*
 * Paints the application's icon in code: a film strip with perforations, a small landscape and a
 * two-tone watermark stroke, drawn on a 64-unit grid scaled to the requested size. AppIcon gathers
 * these renderings at several sizes into one icon.
 */
#include "compose/AppIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

QImage AppIconImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // Starts fully transparent so the area outside the rounded frame stays clear.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 64 x 64 grid.
    p.scale(size / 64.0, size / 64.0);

    // A strip of film: a dark frame with perforations above and below the picture.
    const QRectF frame(2, 6, 60, 52);
    QLinearGradient ground(0, frame.top(), 0, frame.bottom());
    ground.setColorAt(0, QColor(44, 62, 96));
    ground.setColorAt(1, QColor(22, 32, 54));
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawRoundedRect(frame, 7, 7);
    p.setBrush(QColor(235, 240, 250, 200));
    // Six holes 9.5 apart run from x 6 to 58.5, inside the frame's 2 to 62.
    for (int i = 0; i < 6; ++i) {
        // The rows at y 9 and 51 sit between the frame's edges and the picture, which spans y 16
        // to 48.
        p.drawRoundedRect(QRectF(6 + i * 9.5, 9, 5, 4), 1, 1);
        p.drawRoundedRect(QRectF(6 + i * 9.5, 51, 5, 4), 1, 1);
    }

    // The picture: sky, a hill and a sun.
    const QRectF picture(6, 16, 52, 32);
    QLinearGradient sky(0, picture.top(), 0, picture.bottom());
    sky.setColorAt(0, QColor(120, 190, 245));
    sky.setColorAt(1, QColor(200, 232, 255));
    p.setBrush(sky);
    p.drawRect(picture);
    p.setBrush(QColor(255, 214, 80));
    p.drawEllipse(QPointF(18, 25), 4.5, 4.5);
    QPainterPath hill;
    hill.moveTo(6, 48);
    hill.lineTo(6, 40);
    hill.cubicTo(18, 30, 30, 36, 40, 41);
    hill.cubicTo(48, 44, 54, 38, 58, 37);
    hill.lineTo(58, 48);
    // Closing back to (6, 48) runs the hill's lower edge along the picture's bottom.
    hill.closeSubpath();
    p.setBrush(QColor(70, 160, 90));
    p.drawPath(hill);

    // The watermark: a half-transparent mark over the picture's lower right corner.
    QPainterPath mark;
    mark.moveTo(36, 27);
    mark.lineTo(45, 44);
    mark.lineTo(54, 27);
    // The same V is stroked twice: a wide pale line, then a narrower orange one over it, leaving a
    // light rim around the mark.
    QPen pen(QColor(255, 255, 255, 190), 5.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setBrush(Qt::NoBrush);
    p.setPen(pen);
    p.drawPath(mark);
    pen.setColor(QColor(230, 90, 40, 170));
    pen.setWidthF(2.5);
    p.setPen(pen);
    p.drawPath(mark);
    // Painting is ended before the image is returned, so the painter no longer holds it.
    p.end();
    return image;
}

QIcon AppIcon() {
    QIcon icon;
    // One pixmap per size, so a scaled-down large one is not used for small icons.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(AppIconImage(size)));
    return icon;
}
