// The planes of a decoded picture as the compositing draws on them (TPlanes), for the pixel
// formats it can draw on directly; the others go through the 24-bit bitmap. Header only: the
// includer links the media libraries (the window, velloran-convert).
#pragma once

#include "compose/Compositing.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

// False when the picture's format is not one of the planar YUV layouts handled.
inline bool PlanesOf(const AVFrame* f, TPlanes& p) {
    if (!f) return false;
    p = TPlanes{};
    int sx = 1, sy = 1, bits = 8;
    bool full = false, nv = false, swap = false;
    switch (AVPixelFormat(f->format)) {
    case AV_PIX_FMT_YUVJ420P:
        full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV420P:
        break;
    case AV_PIX_FMT_YUVJ422P:
        full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV422P:
        sy = 0;
        break;
    case AV_PIX_FMT_YUVJ444P:
        full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV444P:
        sx = sy = 0;
        break;
    case AV_PIX_FMT_YUV411P:
        sx = 2;
        sy = 0;
        break;
    case AV_PIX_FMT_NV21:
        swap = true;
        [[fallthrough]];
    case AV_PIX_FMT_NV12:
        nv = true;
        break;
    case AV_PIX_FMT_YUV420P10LE:
        bits = 10;
        break;
    case AV_PIX_FMT_YUV422P10LE:
        bits = 10;
        sy = 0;
        break;
    case AV_PIX_FMT_YUV444P10LE:
        bits = 10;
        sx = sy = 0;
        break;
    case AV_PIX_FMT_YUV420P12LE:
        bits = 12;
        break;
    default:
        return false;
    }
    if (f->color_range == AVCOL_RANGE_JPEG) full = true;
    p.Data[0] = f->data[0];
    p.Data[1] = f->data[1];
    p.Data[2] = nv ? nullptr : f->data[2];
    for (int i = 0; i < 3; ++i)
        p.Linesize[i] = f->linesize[i];
    p.Width = f->width;
    p.Height = f->height;
    p.ChromaShiftX = sx;
    p.ChromaShiftY = sy;
    p.Bits = bits;
    p.Interleaved = nv;
    p.SwapUV = swap;
    p.FullRange = full;
    p.Bt709 = f->colorspace == AVCOL_SPC_BT709;
    return true;
}
