// The one text renderer of watermarks: the preview's layers and the conversion's compositing
// both draw text through it, so the preview shows what the output gets. Needs Qt's GUI module
// (a QGuiApplication must exist) but no widgets. Fonts are resolved on the thread that calls;
// the program calls it on the main thread only (velloran-convert in its preparing process).
//
// Glyphs are drawn one by one as outlines, so the time and memory a text takes grow with the
// picture drawn, not with the square of its length (the paint engine's own text drawing fills
// a whole line of large glyphs as one outline).
#pragma once

#include "compose/Watermark.h"

#include <QFont>
#include <QImage>
#include <QString>

#include <functional>
#include <string>

// The largest text picture drawn: larger than any frame a video can have.
constexpr int kMaxTextSide = 16384;
constexpr int64_t kMaxTextPixels = int64_t(8192) * 8192;
// Longer texts are refused before they are laid out.
constexpr int kMaxTextLength = 20000;

// Points to pixels as the desktop counts them (96 pixels per inch), rounded to the nearest.
int FontPixelSize(double points);

// The font's pixel size for the item on the picture `g`: its points, or the pixel size whose
// line height is its share of the visible picture's height.
int TextPixelSize(const TWatermark& w, const TFrameGeometry& g);

// The Qt font of the item (name and style) at `pixel_size`, grey-level antialiased.
QFont WatermarkFont(const TWatermark& w, int pixel_size);

// The family the font system draws for `name`: the name itself when it is installed, else the
// family it falls back to.
std::string UsedFontFamily(const std::string& name);
// Whether `name` is an installed family (compared without regard to case).
bool FontInstalled(const std::string& name);

// Called now and then while a text is drawn: glyph operations done of all.
using TRenderProgress = std::function<void(int64_t done, int64_t total)>;

// The picture of a text item at its size on `g`, 32-bit ARGB (not premultiplied), before its
// opacity: the background box (when it has one), the shadow, the outline and the glyphs with
// underline and strike-out. The outline and shadow widen the picture on their sides. A null
// picture with `error` saying why for a text too long or too large for any frame, or whose
// picture cannot be allocated; a null picture without error for an empty text.
QImage RenderTextPicture(const TWatermark& w, const TFrameGeometry& g, std::string& error,
                         const TRenderProgress& progress = {});

// Only the part `part` (in the whole picture's pixels) of that picture: what lands on a frame,
// so that the time and memory follow what is drawn. `whole` gets the whole picture's size (also
// when nothing of it lies in `part`); `part` is cut to the picture. The same refusals.
QImage RenderTextPart(const TWatermark& w, const TFrameGeometry& g, QRect& part, QSize& whole,
                      std::string& error, const TRenderProgress& progress = {});
