/*
 * Turns a watermark font and a line of text into pixels. MakeFont builds the Qt font and
 * TextExtent measures the line. TextCoverage paints white glyphs to get an 8-bit coverage mask.
 * DrawTextTransparent and RenderText turn that mask into coloured pixels, the first by per-channel
 * mixing and the second by using it as alpha.
 */
#include "app/TextRenderer.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

int FontPixelSize(int points) {
    // Adding 36, half of 72, rounds to the nearest pixel: 11 pt gives (1056 + 36) / 72 = 15 px.
    return (points * 96 + 36) / 72;
}

QFont MakeFont(const TWmFont& font) {
    QFont f(QString::fromStdString(font.Name));
    // The max keeps a font of 0 points or less at a positive pixel size.
    f.setPixelSize(std::max(1, FontPixelSize(font.Size)));
    f.setBold(font.Style & fsBold);
    f.setItalic(font.Style & fsItalic);
    f.setUnderline(font.Style & fsUnderline);
    f.setStrikeOut(font.Style & fsStrikeOut);
    // Grey-level antialiasing only: the picture is blended onto video frames, where colour
    // fringes of sub-pixel rendering would show.
    f.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    f.setKerning(true);
    return f;
}

QSize TextExtent(const TWmFont& font, const QString& text) {
    const QFontMetrics metrics(MakeFont(font));
    return {metrics.horizontalAdvance(text), metrics.height()};
}

QImage TextCoverage(const TWmFont& font, const QString& text) {
    const QSize size = TextExtent(font, text);
    if (text.isEmpty() || size.isEmpty()) return {};
    // White glyphs on a transparent picture: the alpha that results is the coverage.
    QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter p(&canvas);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        p.setRenderHint(QPainter::Antialiasing, true);
        const QFont f = MakeFont(font);
        p.setFont(f);
        p.setPen(Qt::white);
        // The baseline sits at the ascent, so the top of the line is the top of the picture and
        // the text fits TextExtent's height.
        p.drawText(QPointF(0, QFontMetrics(f).ascent()), text);
    }
    return canvas.convertToFormat(QImage::Format_Alpha8);
}

void DrawTextTransparent(QImage& target, const TWmFont& font, const QString& text) {
    const QImage coverage = TextCoverage(font, text);
    if (coverage.isNull() || target.isNull()) return;
    if (target.format() != QImage::Format_ARGB32 && target.format() != QImage::Format_RGB32)
        target = target.convertToFormat(QImage::Format_ARGB32);
    const bool alpha = target.format() == QImage::Format_ARGB32;
    const int r = qRed(font.Color), g = qGreen(font.Color), b = qBlue(font.Color);
    // Drawing is clipped to the smaller of the two pictures.
    const int width = std::min(coverage.width(), target.width());
    const int height = std::min(coverage.height(), target.height());
    for (int y = 0; y < height; ++y) {
        const uchar* cov = coverage.constScanLine(y);
        auto* row = reinterpret_cast<QRgb*>(target.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int c = cov[x];
            if (c == 0) continue;
            const QRgb d = row[x];
            row[x] = qRgba(MixByCoverage(qRed(d), r, c), MixByCoverage(qGreen(d), g, c),
                           MixByCoverage(qBlue(d), b, c),
                           alpha ? MixByCoverage(qAlpha(d), 255, c) : 255);
        }
    }
}

QImage RenderText(const TWmFont& font, const QString& text, bool has_back_color, QRgb back_color) {
    const QSize size = TextExtent(font, text);
    if (text.isEmpty() || size.isEmpty()) return {};
    QImage picture(size, QImage::Format_ARGB32);
    if (has_back_color) {
        // The background colour's alpha is ignored, so the background is always opaque.
        picture.fill(QColor(qRgb(qRed(back_color), qGreen(back_color), qBlue(back_color))));
        DrawTextTransparent(picture, font, text);
        return picture;
    }
    // The font colour everywhere, its alpha the coverage: blending it gives the same pixels
    // as drawing the glyphs onto what lies under them.
    const QImage coverage = TextCoverage(font, text);
    // Format_ARGB32 is not premultiplied, so each pixel holds the full colour with the coverage as
    // its top byte.
    const QRgb colour = font.Color & 0x00FFFFFF;
    for (int y = 0; y < size.height(); ++y) {
        const uchar* cov = coverage.constScanLine(y);
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = colour | QRgb(cov[x]) << 24;
    }
    return picture;
}
