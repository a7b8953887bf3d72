// One watermark of a set, as a value: what it shows (a text with its look, or an image file),
// where (anchored to the picture with margins in % of it, or free at source pixels), how large
// (relative to the picture or absolute), how opaque, and when (start, end and fades, to the
// tenth of a second). The window's document, the job file, velloran-convert and the
// compositing all use this one record. No widgets; any thread may hold copies.
#pragma once

#include "src/presets/FrameFit.h"

#include <QColor>

#include <cstdint>
#include <optional>
#include <string>

enum TWmKind { wkText = 0, wkImage = 1 };

// Style bits of a watermark font.
enum TFontStyleBit { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

// Where an item is placed: free (x, y in source pixels) or at one of nine points of the picture.
enum class TAnchor {
    None,
    TopLeft,
    Top,
    TopRight,
    Left,
    Center,
    Right,
    BottomLeft,
    Bottom,
    BottomRight
};

// "top-left" ... "bottom-right"; "" for None.
const char* AnchorName(TAnchor anchor);
// The anchor of a name above ("none" too); false for anything else.
bool AnchorFromName(const std::string& name, TAnchor& anchor);
// The anchor's point as fractions of the picture's width and height (0, 0.5 or 1).
double AnchorFractionX(TAnchor anchor);
double AnchorFractionY(TAnchor anchor);
// The anchor at column `col` and row `row` of the 3 x 3 grid (0..2 each).
TAnchor AnchorAt(int col, int row);

// Nearest integer, a half going to the even neighbour.
int RoundHalfEven(double value);

constexpr int64_t kTenthUs = 100000;
// Seconds rounded to the nearest tenth, in microseconds.
int64_t TenthsToUs(double seconds);

struct TWatermark {
    int Kind = wkText;

    // ---- text ----
    std::string Text;
    std::string Font = "DejaVu Sans";
    // The size: the line's height in % of the picture's height, or points (96 per inch, of the
    // source picture) when SizeInPoints.
    double Size = 5.0;
    bool SizeInPoints = false;
    int Style = 0;  // TFontStyleBit bits
    QRgb Color = 0xFFFFFFFF;
    std::optional<QRgb> Background;  // an opaque box behind the text, or none
    // Outline around the glyphs and a shadow behind them; widths and offsets in % of the text's
    // line height, so they keep their weight at any size.
    bool HasOutline = false;
    QRgb OutlineColor = 0xFF000000;
    double OutlineWidth = 4.0;
    bool HasShadow = false;
    QRgb ShadowColor = 0xFF000000;
    double ShadowDx = 4.0, ShadowDy = 4.0;

    // ---- image ----
    std::string File;
    // The width: % of the picture's width (aspect kept), or pixels; neither = the file's own.
    std::optional<double> WidthPercent;
    std::optional<int> WidthPx;

    int Opacity = 255;  // 0..255

    // ---- place ----
    TAnchor Anchor = TAnchor::None;
    double MarginX = 0, MarginY = 0;  // % of the picture's width and height, from the anchor
    double X = 0, Y = 0;              // free items: top-left corner in source pixels

    // ---- time (microseconds, whole tenths) ----
    int64_t StartUs = 0;
    int64_t EndUs = -1;  // -1: to the end of the video
    int64_t FadeInUs = 0, FadeOutUs = 0;

    bool operator==(const TWatermark&) const = default;
};

// The picture the watermarks are placed on: the source frame's size and the part of it that
// the output shows (all of it, or the middle with fill). Anchors, margins and relative sizes
// refer to that part.
struct TFrameGeometry {
    int Width = 0, Height = 0;
    TSourceRect Visible;
};

// A source frame of width x height shown whole.
TFrameGeometry WholeFrame(int width, int height);
// A source frame of src_w x src_h going into an output of out_w x out_h (0: the source's size).
TFrameGeometry OutputGeometry(int src_w, int src_h, int out_w, int out_h, TFrameFit fit);

// The top-left corner, in whole source pixels, of an item whose picture is `width` x `height`.
void PlaceWatermark(const TWatermark& w, int width, int height, const TFrameGeometry& g, int& left,
                    int& top);
// The margins (or free position) that put such a picture's top-left corner at (left, top);
// the inverse of PlaceWatermark.
void SetPlaceFromCorner(TWatermark& w, double left, double top, int width, int height,
                        const TFrameGeometry& g);

// Whether the item shows at `pts_us`, and its opacity then, 0..256 of its own (fades ramp
// linearly over their durations). `duration_us` is the video's length, used by an item that
// runs to the end (0 or below: unknown, no fade-out then).
int FadeAt(const TWatermark& w, int64_t pts_us, int64_t duration_us);
