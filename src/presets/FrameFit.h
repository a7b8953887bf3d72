// How a picture of one aspect goes into an output frame of another: fit (whole picture, black
// bars), fill (the frame covered, the picture cropped) or stretch (the picture takes the frame's
// shape). Plain arithmetic: used by the option strings and by the watermarks' placement.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

enum class TFrameFit { Fit, Fill, Stretch };

inline const char* FrameFitName(TFrameFit fit) {
    switch (fit) {
    case TFrameFit::Fill:
        return "fill";
    case TFrameFit::Stretch:
        return "stretch";
    default:
        return "fit";
    }
}

// "fit", "fill" or "stretch"; false for anything else.
inline bool FrameFitFromName(const std::string& name, TFrameFit& fit) {
    for (TFrameFit f : {TFrameFit::Fit, TFrameFit::Fill, TFrameFit::Stretch})
        if (name == FrameFitName(f)) {
            fit = f;
            return true;
        }
    return false;
}

// Where the whole source picture lands in an output frame of out_w x out_h: inside it with bars
// (fit), over it and beyond (fill: the parts outside are cropped), or the frame itself
// (stretch). Sides and offsets are multiples of `align` (2 suits every chroma layout), and a
// picture within 2 % (or one step) of the frame's shape takes the frame: no bar of a pixel or
// two where an encoder's multiples moved the size a little.
struct TFitRect {
    int X = 0, Y = 0, Width = 0, Height = 0;
};

inline TFitRect FitPicture(int src_w, int src_h, int out_w, int out_h, TFrameFit fit,
                           int align = 2) {
    TFitRect r{0, 0, out_w, out_h};
    if (fit == TFrameFit::Stretch || src_w <= 0 || src_h <= 0 || out_w <= 0 || out_h <= 0) return r;
    const double sx = double(out_w) / src_w, sy = double(out_h) / src_h;
    const double s = fit == TFrameFit::Fit ? std::min(sx, sy) : std::max(sx, sy);
    auto snap = [align](double v) { return std::max(align, int(std::lround(v / align)) * align); };
    int w = snap(src_w * s), h = snap(src_h * s);
    const bool near_w = std::abs(w - out_w) <= std::max(align, out_w / 50);
    const bool near_h = std::abs(h - out_h) <= std::max(align, out_h / 50);
    if (near_w && near_h) return r;
    if (near_w) w = out_w;
    if (near_h) h = out_h;
    r.Width = w;
    r.Height = h;
    // Centred; the offset is a whole multiple of the alignment (down for odd remainders).
    r.X = (out_w - w) / 2 / align * align;
    r.Y = (out_h - h) / 2 / align * align;
    if (fit == TFrameFit::Fill) {
        r.X = -((w - out_w) / 2 / align * align);
        r.Y = -((h - out_h) / 2 / align * align);
    }
    return r;
}

// The part of the source picture (in source pixels) that the output shows: all of it with fit
// and stretch, the middle part with fill.
struct TSourceRect {
    double X = 0, Y = 0, Width = 0, Height = 0;
};

inline TSourceRect VisibleSource(int src_w, int src_h, int out_w, int out_h, TFrameFit fit) {
    TSourceRect v{0, 0, double(src_w), double(src_h)};
    if (fit != TFrameFit::Fill || out_w <= 0 || out_h <= 0) return v;
    const TFitRect p = FitPicture(src_w, src_h, out_w, out_h, fit);
    if (p.Width <= 0 || p.Height <= 0) return v;
    const double kx = double(src_w) / p.Width, ky = double(src_h) / p.Height;
    v.X = -p.X * kx;
    v.Y = -p.Y * ky;
    v.Width = std::min(double(out_w), double(p.Width)) * kx;
    v.Height = std::min(double(out_h), double(p.Height)) * ky;
    return v;
}
