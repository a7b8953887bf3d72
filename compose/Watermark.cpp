/*
 * Maps the nine anchors to names and to fractions of the picture through one table, and converts
 * between a watermark's stored place and the top-left pixel of its picture. The place is either a
 * free corner or an anchor plus margins in percent of the visible part of the frame.
 * PlaceWatermark and SetPlaceFromCorner use the same anchor-point formula in opposite directions;
 * the margins written back are rounded to hundredths. FadeAt turns the start, end and fade times
 * into a 0..256 opacity for one timestamp.
 */
#include "compose/Watermark.h"

#include <cmath>

namespace {

struct TAnchorRow {
    TAnchor anchor;
    const char* name;
    double fx, fy;
};

// Rows are in row-major order of the 3 x 3 grid, which AnchorAt relies on: index = row * 3 + col.
constexpr TAnchorRow kAnchors[] = {
    {TAnchor::TopLeft, "top-left", 0, 0},         {TAnchor::Top, "top", 0.5, 0},
    {TAnchor::TopRight, "top-right", 1, 0},       {TAnchor::Left, "left", 0, 0.5},
    {TAnchor::Center, "center", 0.5, 0.5},        {TAnchor::Right, "right", 1, 0.5},
    {TAnchor::BottomLeft, "bottom-left", 0, 1},   {TAnchor::Bottom, "bottom", 0.5, 1},
    {TAnchor::BottomRight, "bottom-right", 1, 1},
};

// None has no row, so it yields nullptr; the callers then answer "" or a fraction of 0.
const TAnchorRow* RowOf(TAnchor anchor) {
    for (const TAnchorRow& r : kAnchors)
        if (r.anchor == anchor) return &r;
    return nullptr;
}

// The sign a margin takes on an axis: inward from the left/top edge and from the centre (to the
// right and down), inward from the right/bottom edge.
double MarginSign(double fraction) {
    // Fractions 0 and 0.5 give +1 and fraction 1 gives -1; 0.75 only separates the two cases.
    return fraction > 0.75 ? -1.0 : 1.0;
}

}  // namespace

const char* AnchorName(TAnchor anchor) {
    const TAnchorRow* r = RowOf(anchor);
    return r ? r->name : "";
}

bool AnchorFromName(const std::string& name, TAnchor& anchor) {
    if (name == "none") {
        anchor = TAnchor::None;
        return true;
    }
    for (const TAnchorRow& r : kAnchors)
        if (name == r.name) {
            anchor = r.anchor;
            return true;
        }
    return false;
}

double AnchorFractionX(TAnchor anchor) {
    const TAnchorRow* r = RowOf(anchor);
    return r ? r->fx : 0;
}

double AnchorFractionY(TAnchor anchor) {
    const TAnchorRow* r = RowOf(anchor);
    return r ? r->fy : 0;
}

TAnchor AnchorAt(int col, int row) {
    if (col < 0 || col > 2 || row < 0 || row > 2) return TAnchor::None;
    // For example, col 2 and row 1 give index 5, Right.
    return kAnchors[row * 3 + col].anchor;
}

int RoundHalfEven(double value) {
    return int(std::nearbyint(value));  // the default rounding mode: halves to even
}

int64_t TenthsToUs(double seconds) {
    // For example, 1.26 s becomes llround(12.6) = 13 tenths, that is 1300000 us.
    return int64_t(std::llround(seconds * 10.0)) * kTenthUs;
}

TFrameGeometry WholeFrame(int width, int height) {
    TFrameGeometry g;
    g.Width = width;
    g.Height = height;
    g.Visible = TSourceRect{0, 0, double(width), double(height)};
    return g;
}

TFrameGeometry OutputGeometry(int src_w, int src_h, int out_w, int out_h, TFrameFit fit) {
    TFrameGeometry g = WholeFrame(src_w, src_h);
    // A zero or negative output size keeps the whole frame visible.
    if (out_w > 0 && out_h > 0) g.Visible = VisibleSource(src_w, src_h, out_w, out_h, fit);
    return g;
}

void PlaceWatermark(const TWatermark& w, int width, int height, const TFrameGeometry& g, int& left,
                    int& top) {
    if (w.Anchor == TAnchor::None) {
        left = RoundHalfEven(w.X);
        top = RoundHalfEven(w.Y);
        return;
    }
    const TSourceRect& v = g.Visible;
    const double fx = AnchorFractionX(w.Anchor), fy = AnchorFractionY(w.Anchor);
    // For example, BottomRight on a visible part of 1920 wide at X 0, with a picture 200 wide and
    // MarginX 2, gives 1920 - 200 - 38.4 = 1681.6, so left is 1682.
    const double x = v.X + fx * v.Width - fx * width + MarginSign(fx) * w.MarginX * v.Width / 100;
    const double y =
        v.Y + fy * v.Height - fy * height + MarginSign(fy) * w.MarginY * v.Height / 100;
    left = RoundHalfEven(x);
    top = RoundHalfEven(y);
}

void SetPlaceFromCorner(TWatermark& w, double left, double top, int width, int height,
                        const TFrameGeometry& g) {
    if (w.Anchor == TAnchor::None) {
        w.X = left;
        w.Y = top;
        return;
    }
    const TSourceRect& v = g.Visible;
    const double fx = AnchorFractionX(w.Anchor), fy = AnchorFractionY(w.Anchor);
    // This is the offset from the corner the item would have with zero margins; the sign and the
    // percentage of the visible size then make it a margin.
    const double dx = left - (v.X + fx * v.Width - fx * width);
    const double dy = top - (v.Y + fy * v.Height - fy * height);
    // Margins to a hundredth of a percent: what the controls and the file show.
    auto hundredths = [](double v) { return std::round(v * 100) / 100; };
    // A visible part of zero width or height cannot carry a percentage, so the margin becomes 0.
    w.MarginX = v.Width > 0 ? hundredths(MarginSign(fx) * dx * 100 / v.Width) : 0;
    w.MarginY = v.Height > 0 ? hundredths(MarginSign(fy) * dy * 100 / v.Height) : 0;
}

int FadeAt(const TWatermark& w, int64_t pts_us, int64_t duration_us) {
    if (pts_us < w.StartUs) return 0;
    // Any negative EndUs means an open end.
    const int64_t end = w.EndUs >= 0 ? w.EndUs : -1;
    if (end >= 0 && pts_us >= end) return 0;
    double f = 1.0;
    // For example, StartUs 0, FadeInUs 1 s and pts 0.25 s give f 0.25, which is opacity 64.
    if (w.FadeInUs > 0) f = std::min(f, double(pts_us - w.StartUs) / double(w.FadeInUs));
    // An open-ended item fades out before duration_us; with an unknown duration, fade_end is not
    // above 0 and there is no fade-out.
    const int64_t fade_end = end >= 0 ? end : duration_us;
    if (w.FadeOutUs > 0 && fade_end > 0)
        f = std::min(f, double(fade_end - pts_us) / double(w.FadeOutUs));
    return std::clamp(int(std::lround(f * 256)), 0, 256);
}
