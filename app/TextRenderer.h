// The one text renderer of watermarks: the preview's layers and the conversion's compositing
// both draw text through it, so the preview shows what the output gets. Needs Qt's GUI module
// (a QGuiApplication must exist) but no widgets. Fonts are resolved on the thread that calls;
// the program calls it on the main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

#include <string>

// Style bits of a watermark font.
enum TFontStyleBit { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

// A watermark's font: name, size in points, style bits and colour (opaque RGB).
struct TWmFont {
    std::string Name;
    int Size = 0;   // points
    int Style = 0;  // TFontStyleBit bits
    QRgb Color = 0xFF000000;
    bool operator==(const TWmFont&) const = default;
};

// Points to pixels as the desktop counts them (96 pixels per inch), rounded to the nearest.
int FontPixelSize(int points);

// The Qt font of a watermark font, antialiased, at FontPixelSize of its size.
QFont MakeFont(const TWmFont& font);

// Width (the sum of the advances) and height (ascent + descent) of a line of text.
QSize TextExtent(const TWmFont& font, const QString& text);

// The text's coverage at (0, 0) in a picture of TextExtent's size: 0 where no glyph touches,
// 255 inside a glyph. 8 bits per pixel (QImage::Format_Alpha8).
QImage TextCoverage(const TWmFont& font, const QString& text);

// One channel moved toward `source` by `coverage` (0..255), rounded to the nearest.
inline int MixByCoverage(int destination, int source, int coverage) {
    return (destination * (255 - coverage) + source * coverage + 127) / 255;
}

// Draws the text at (0, 0) onto `target` with a transparent background: every pixel moves
// toward the font colour by the glyphs' coverage (alpha, where the target has one, likewise),
// so pixels between the glyphs keep their exact values. `target` is converted to 32-bit ARGB
// when it has another format.
void DrawTextTransparent(QImage& target, const TWmFont& font, const QString& text);

// The picture of a text watermark, TextExtent's size, 32-bit ARGB: with a background, the
// opaque background colour with the text drawn on it; without, the font colour everywhere
// with the coverage as alpha. A null picture for empty text.
QImage RenderText(const TWmFont& font, const QString& text, bool has_back_color, QRgb back_color);
