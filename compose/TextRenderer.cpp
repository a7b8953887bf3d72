/*
 * Turns a watermark's text into a picture. The font's pixel size comes from points or from a share
 * of the visible height, and the text is laid out as one unwrapped line. Each glyph becomes a path
 * at its place, with rectangles added for underline and strike-out; these are stroked for an
 * outline, then shadow, outline and glyphs are filled in that order. The canvas covers only the
 * requested part of the whole picture. RenderTextPicture is RenderTextPart with a part as large as
 * the largest picture allowed.
 */
#include "compose/TextRenderer.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>

// At 96 pixels per inch: 12 points give 16 pixels, 10.5 points give 14.
int FontPixelSize(double points) {
    return int(std::lround(points * 96.0 / 72.0));
}

QFont WatermarkFont(const TWatermark& w, int pixel_size) {
    QFont f(QString::fromStdString(w.Font));
    f.setPixelSize(std::max(1, pixel_size));
    f.setBold(w.Style & fsBold);
    f.setItalic(w.Style & fsItalic);
    f.setUnderline(w.Style & fsUnderline);
    f.setStrikeOut(w.Style & fsStrikeOut);
    // Grey-level antialiasing only: the picture is blended onto video frames, where colour
    // fringes of sub-pixel rendering would show.
    f.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    f.setKerning(true);
    return f;
}

// A size in percent is the line height wanted. For example, a visible height of 1080 and Size 5
// want 54 pixels; if the font is 232 pixels high at 200, per_pixel is 1.16 and the size is
// lround(46.55) = 47.
int TextPixelSize(const TWatermark& w, const TFrameGeometry& g) {
    if (w.SizeInPoints) return std::max(1, FontPixelSize(w.Size));
    // The line height of a font grows with its pixel size: measured once at a large size.
    const double wanted = std::max(0.0, w.Size) * g.Visible.Height / 100.0;
    const QFontMetricsF reference(WatermarkFont(w, 200));
    // A font reporting no height falls back to one line pixel per font pixel, so the division
    // never meets zero.
    const double per_pixel = reference.height() > 0 ? reference.height() / 200.0 : 1.0;
    return std::max(1, int(std::lround(wanted / per_pixel)));
}

// QFontInfo reports the family actually matched, which differs from the name when the font system
// falls back.
std::string UsedFontFamily(const std::string& name) {
    return QFontInfo(QFont(QString::fromStdString(name))).family().toStdString();
}

bool FontInstalled(const std::string& name) {
    const QString wanted = QString::fromStdString(name);
    for (const QString& family : QFontDatabase::families())
        if (family.compare(wanted, Qt::CaseInsensitive) == 0) return true;
    return false;
}

namespace {

// Messages show at most the first 40 bytes of the text, followed by "...".
std::string Quoted(const std::string& text) {
    constexpr size_t kShown = 40;
    return "\"" + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + "\"";
}

}  // namespace

QImage RenderTextPicture(const TWatermark& w, const TFrameGeometry& g, std::string& error,
                         const TRenderProgress& progress) {
    // Every picture wider or higher than kMaxTextSide is refused, so this part always holds the
    // whole picture.
    QRect part(0, 0, kMaxTextSide, kMaxTextSide);
    QSize whole;
    return RenderTextPart(w, g, part, whole, error, progress);
}

QImage RenderTextPart(const TWatermark& w, const TFrameGeometry& g, QRect& part, QSize& whole,
                      std::string& error, const TRenderProgress& progress) {
    error.clear();
    whole = QSize();
    const QString text = QString::fromStdString(w.Text);
    // An empty text gives a null picture with no error, and `whole` stays invalid.
    if (text.isEmpty()) return {};
    if (text.size() > kMaxTextLength) {
        error = "The text " + Quoted(w.Text) +
                " is too long to draw: " + std::to_string(text.size()) + " characters, at most " +
                std::to_string(kMaxTextLength) + ".";
        return {};
    }
    const int pixel_size = TextPixelSize(w, g);
    // Refused before any font is built or the text is laid out.
    if (pixel_size > kMaxTextSide) {
        error = "The text " + Quoted(w.Text) + " is too large to draw: its font would be " +
                std::to_string(pixel_size) + " pixels high, at most " +
                std::to_string(kMaxTextSide) + ".";
        return {};
    }
    const QFont font = WatermarkFont(w, pixel_size);
    const QFontMetricsF metrics(font);
    const double line_height = metrics.height();

    // The glyphs of the line as the layout shapes them (kerning, ligatures, other scripts).
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // With no wrapping and an enormous width, the whole text stays on one line, and
    // naturalTextWidth is its true width.
    if (line.isValid()) line.setLineWidth(8.0e6);
    layout.endLayout();
    const double text_width = line.isValid() ? line.naturalTextWidth() : 0.0;

    // Outline and shadow are percents of the line height. At line height 50, an OutlineWidth of 4
    // gives outline 2 and pad 3, and a ShadowDx of 6 gives dx 3 and shift_x 3, so width is
    // ceil(text_width) + 6 + 3.
    const double outline = w.HasOutline ? std::max(0.0, w.OutlineWidth) * line_height / 100 : 0;
    const double dx = w.HasShadow ? w.ShadowDx * line_height / 100 : 0;
    const double dy = w.HasShadow ? w.ShadowDy * line_height / 100 : 0;
    // The extra pixel leaves room for the antialiased edge of the stroke.
    const int pad = outline > 0 ? int(std::ceil(outline)) + 1 : 0;
    const int shift_x = int(std::ceil(std::abs(dx))), shift_y = int(std::ceil(std::abs(dy)));
    const double width = std::ceil(text_width) + 2 * pad + shift_x;
    const double height = std::ceil(line_height) + 2 * pad + shift_y;
    if (width > kMaxTextSide || height > kMaxTextSide || width * height > double(kMaxTextPixels)) {
        error = "The text " + Quoted(w.Text) + " is too large to draw: its picture would be " +
                std::to_string(int64_t(width)) + " x " + std::to_string(int64_t(height)) +
                " pixels, larger than any frame (at most " + std::to_string(kMaxTextSide) +
                " pixels a side).";
        return {};
    }
    if (width < 1 || height < 1) return {};
    whole = QSize(int(width), int(height));
    // `whole` is set before the cut, so the caller learns the full size even when `part` ends up
    // empty.
    part = part.intersected(QRect(QPoint(0, 0), whole));
    if (part.isEmpty()) return {};

    QImage canvas(part.size(), QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) {
        error = "The text " + Quoted(w.Text) + " cannot be drawn: its picture of " +
                std::to_string(part.width()) + " x " + std::to_string(part.height()) + " pixels (" +
                std::to_string(int64_t(part.width()) * int64_t(part.height()) * 4 / (1024 * 1024)) +
                " MB) cannot be allocated.";
        return {};
    }
    canvas.fill(Qt::transparent);

    // Each glyph's outline at its place; underline and strike-out as rectangles.
    const QPointF origin(pad + (dx < 0 ? shift_x : 0), pad + (dy < 0 ? shift_y : 0));
    const double baseline = metrics.ascent();
    std::vector<QPainterPath> shapes;
    // Glyphs that cannot reach the part (with their outline and shadow) are left out.
    const double reach = outline + std::max(std::abs(dx), std::abs(dy)) + 2;
    const QRectF wanted = QRectF(part).adjusted(-reach, -reach, reach, reach);
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QRawFont raw = run.rawFont();
        const QList<quint32> glyphs = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        const QRectF cell(0, -metrics.ascent() - 2, metrics.maxWidth() + 2, line_height + 4);
        for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i) {
            if (!wanted.intersects(cell.translated(origin + positions[i]))) continue;
            QPainterPath path = raw.pathForGlyph(glyphs[i]);
            if (path.isEmpty()) continue;
            path.translate(origin + positions[i]);
            shapes.push_back(std::move(path));
        }
    }
    // Rules are at least one pixel thick. The underline sits below the baseline and the strike-out
    // above it, both measured from the picture's top through the ascent.
    const double rule = std::max(1.0, metrics.lineWidth());
    auto add_rule = [&](double y) {
        QPainterPath path;
        path.addRect(QRectF(origin.x(), origin.y() + y, text_width, rule));
        shapes.push_back(std::move(path));
    };
    if (w.Style & fsUnderline) add_rule(baseline + metrics.underlinePos());
    if (w.Style & fsStrikeOut) add_rule(baseline - metrics.strikeOutPos());

    std::vector<QPainterPath> strokes;
    if (outline > 0) {
        QPainterPathStroker stroker;
        // The stroker centres its width on the path, so twice the outline puts `outline` pixels
        // outside each glyph.
        stroker.setWidth(2 * outline);
        stroker.setJoinStyle(Qt::RoundJoin);
        stroker.setCapStyle(Qt::RoundCap);
        strokes.reserve(shapes.size());
        for (const QPainterPath& s : shapes)
            strokes.push_back(stroker.createStroke(s));
    }

    const int64_t total = int64_t(shapes.size()) * (1 + (outline > 0) + (w.HasShadow ? 2 : 0));
    int64_t done = 0;
    auto step = [&] {
        // Progress is reported every 64 draw calls; the final call after painting reports
        // completion.
        if (progress && ++done % 64 == 0) progress(done, total);
    };
    {
        QPainter p(&canvas);
        if (!p.isActive()) {
            error = "The text " + Quoted(w.Text) + " cannot be drawn: no painter for its picture.";
            return {};
        }
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        // The background fills the whole canvas before the part offset is applied. Its colour and
        // every other fill colour are forced fully opaque; opacity is applied later by the caller.
        if (w.Background) p.fillRect(canvas.rect(), QColor(QRgb(*w.Background | 0xFF000000u)));
        // Paths are in the whole picture's coordinates; this shift lands them on the part's
        // canvas.
        p.translate(-part.topLeft());
        auto fill_all = [&](const std::vector<QPainterPath>& paths, QRgb color, QPointF shift) {
            p.setBrush(QColor(QRgb(color | 0xFF000000u)));
            p.save();
            p.translate(shift);
            for (const QPainterPath& path : paths) {
                p.drawPath(path);
                step();
            }
            p.restore();
        };
        // The shadow includes the outline strokes, so outlined text casts the shadow of its
        // outline, and both lie beneath the outline and glyphs.
        if (w.HasShadow) {
            fill_all(strokes, w.ShadowColor, QPointF(dx, dy));
            fill_all(shapes, w.ShadowColor, QPointF(dx, dy));
        }
        if (outline > 0) fill_all(strokes, w.OutlineColor, {});
        fill_all(shapes, w.Color, {});
    }
    if (progress) progress(total, total);
    // Converted to non-premultiplied ARGB as the caller expects; the conversion can fail to
    // allocate, which is checked next.
    canvas.convertTo(QImage::Format_ARGB32);
    if (canvas.isNull()) {
        error = "The text " + Quoted(w.Text) + " cannot be drawn: its picture cannot be allocated.";
        return {};
    }
    return canvas;
}
