// The example module (examples/vhook-box) inverts exactly its rectangle, in every pixel format
// it handles, and leaves everything else alone.
#include "hooks/hooks_fixture.h"
#include "src/hooks/FrameHook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hooks_test;

namespace {

// One case for the module: the picture's format and size, the box it is given, and how a byte
// column of a plane maps back to pixels.
struct TRow {
    const char* name;
    AVPixelFormat fmt;
    int width, height;
    int x, y, w, h;  // the module's arguments
    // Planar: chroma shifts. Packed: bytes per pixel and the alpha byte (-1: none).
    int log2_w, log2_h;
    // packed_bytes of zero means planar. alpha_at is the byte inside each pixel the module must
    // keep: 3 for BGRA, 0 for ARGB.
    int packed_bytes = 0, alpha_at = -1;
    // When false, every sample must come out unchanged, as in the NV12 row.
    bool handled = true;
};

// Whether sample (x, y) of plane p lies in the box as the module covers it.
bool Inside(const TRow& r, int p, int x, int y) {
    // Clips the box to the picture: "partly outside" (-5, -5, 10, 10) on 20x20 gives x0 = y0 = 0
    // and x1 = y1 = 5.
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int x1 = std::min(r.x + r.w, r.width), y1 = std::min(r.y + r.h, r.height);
    // After clipping, "wholly outside" at (100, 100) is empty, so nothing counts as inside.
    if (x1 <= x0 || y1 <= y0) return false;
    if (r.packed_bytes) {
        // In packed formats x is a byte column, so it is divided into a pixel, and the alpha byte
        // is excluded.
        const int px = x / r.packed_bytes;
        return px >= x0 && px < x1 && y >= y0 && y < y1 && x % r.packed_bytes != r.alpha_at;
    }
    if (p > 0) {
        const int sw = 1 << r.log2_w, sh = 1 << r.log2_h;
        // Chroma bounds round outward, so a chroma sample that touches any box pixel counts. "420,
        // odd box" x 11..16 gives chroma 5..8, and y 3..6 gives 1..3.
        x0 /= sw, y0 /= sh;
        x1 = (x1 + sw - 1) / sw, y1 = (y1 + sh - 1) / sh;
    }
    return x >= x0 && x < x1 && y >= y0 && y < y1;
}

}  // namespace

TEST(ExampleModule, InvertsItsRectangleInEveryHandledFormat) {
    ASSERT_TRUE(LoadLibraries());
    const TRow rows[] = {
        {"420, even box", AV_PIX_FMT_YUV420P, 33, 17, 10, 4, 8, 6, 1, 1},
        {"420, odd box", AV_PIX_FMT_YUV420P, 33, 17, 11, 3, 5, 3, 1, 1},
        {"420, partly outside", AV_PIX_FMT_YUV420P, 20, 20, -5, -5, 10, 10, 1, 1},
        {"420, beyond the edge", AV_PIX_FMT_YUV420P, 20, 20, 15, 15, 40, 40, 1, 1},
        {"420, wholly outside", AV_PIX_FMT_YUV420P, 20, 20, 100, 100, 5, 5, 1, 1},
        {"422", AV_PIX_FMT_YUV422P, 24, 12, 3, 3, 7, 5, 1, 0},
        {"444 full range", AV_PIX_FMT_YUVJ444P, 16, 16, 2, 2, 4, 4, 0, 0},
        {"grey", AV_PIX_FMT_GRAY8, 16, 16, 2, 2, 4, 4, 0, 0},
        {"rgb24", AV_PIX_FMT_RGB24, 16, 8, 2, 2, 5, 3, 0, 0, 3},
        {"bgra keeps alpha", AV_PIX_FMT_BGRA, 16, 8, 2, 2, 5, 3, 0, 0, 4, 3},
        {"argb keeps alpha", AV_PIX_FMT_ARGB, 16, 8, 2, 2, 5, 3, 0, 0, 4, 0},
        {"nv12 passes unchanged", AV_PIX_FMT_NV12, 16, 8, 2, 2, 5, 3, 1, 1, 0, -1, false},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.name);
        TFrameHookList list;
        ASSERT_EQ(load_module(list, {BOX_MODULE, std::to_string(r.x), std::to_string(r.y),
                                     std::to_string(r.w), std::to_string(r.h)}),
                  0);
        TFrame pic = MakePicture(r.fmt, r.width, r.height);
        ASSERT_TRUE(pic);
        run_modules(list.get(), pic.get(), r.fmt, r.width, r.height, 0);
        release_modules(list);

        const AVPixFmtDescriptor* d = ff::av_pix_fmt_desc_get(r.fmt);
        int wrong = 0;
        for (int p = 0; p < 4 && pic->data[p]; ++p) {
            // Planar chroma widths round up, so 33 at log2_w 1 gives 17. NV12's interleaved chroma
            // plane is checked at full width.
            const int row_bytes =
                r.packed_bytes
                    ? r.width * r.packed_bytes
                    : (p == 0 || r.fmt == AV_PIX_FMT_NV12 ? r.width : -((-r.width) >> r.log2_w));
            for (int y = 0; y < PlaneRows(d, p, r.height); ++y)
                for (int x = 0; x < row_bytes; ++x) {
                    // The expected value is recomputed from MakePicture's fill pattern, since the
                    // picture was changed in place.
                    const uint8_t v = Sample(p, x, y);
                    const bool inverted = r.handled && Inside(r, p, x, y);
                    const uint8_t want = inverted ? uint8_t(255 - v) : v;
                    // Only the first three mismatches are reported, while wrong still counts every
                    // one.
                    if (pic->data[p][y * pic->linesize[p] + x] != want && ++wrong <= 3)
                        ADD_FAILURE() << "plane " << p << " at " << x << "," << y;
                }
        }
        EXPECT_EQ(wrong, 0);
    }
}
