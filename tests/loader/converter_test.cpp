#include "src/core/FFLoad.h"
#include "src/core/FormatConverter.h"
#include "src/core/PictureMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// A picture from the library's own allocator, as decoders give them. Its padding is zeroed, as
// a decoder that writes its edges leaves it: the scaler's vector code reads the padding, and
// under valgrind the values it finds there must be defined.
TFramePtr MakeFrame(AVPixelFormat fmt, int width, int height, int align = 1) {
    TFramePtr f(ff::av_frame_alloc());
    if (!f) return f;
    f->format = fmt;
    f->width = width;
    f->height = height;
    if (ff::av_frame_get_buffer(f.get(), align) < 0) f.reset();
    for (int i = 0; f && i < AV_NUM_DATA_POINTERS && f->buf[i]; ++i)
        std::memset(f->buf[i]->data, 0, f->buf[i]->size);
    return f;
}

// A packed picture whose byte at (row, column) is a function of both and of `seed`.
void FillPacked(AVFrame* f, int row_bytes, int seed) {
    for (int y = 0; y < f->height; ++y)
        for (int x = 0; x < row_bytes; ++x)
            f->data[0][y * f->linesize[0] + x] = uint8_t(x * 7 + y * 13 + seed);
}

// Index of the first row where bitmap and picture differ, or -1.
int FirstDifferentRow(const TBitmap& bmp, const AVFrame* f, int row_bytes) {
    for (int y = 0; y < bmp.Height(); ++y)
        if (std::memcmp(bmp.ScanLine(y), f->data[0] + y * f->linesize[0], row_bytes) != 0) return y;
    return -1;
}

class ConverterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(FFLoader().Load({liAVUtil, liSwScale})) << FFLoader().LastErrorMessage();
    }
};

TEST_F(ConverterTest, DirectOrConvertedPath) {
    struct TRow {
        const char* what;
        int bits;
        AVPixelFormat fmt;
        int frame_width;  // the frame's allocation; wider than `width` gives a longer line
        int width, height;
        bool direct;
    } rows[] = {
        {"bgr24 320x240, line 960", 24, AV_PIX_FMT_BGR24, 320, 320, 240, true},
        {"bgra 320x240, line 1280", 32, AV_PIX_FMT_BGRA, 320, 320, 240, true},
        {"bgr565 100x50, line 200", 16, AV_PIX_FMT_BGR565LE, 100, 100, 50, true},
        {"odd width", 24, AV_PIX_FMT_BGR24, 321, 321, 240, false},
        {"odd height", 24, AV_PIX_FMT_BGR24, 320, 320, 241, false},
        {"line longer than the bitmap row", 24, AV_PIX_FMT_BGR24, 340, 320, 240, false},
        {"other format", 24, AV_PIX_FMT_RGB24, 320, 320, 240, false},
        {"bgr24 at 32 bits", 32, AV_PIX_FMT_BGR24, 320, 320, 240, false},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        TFormatConverter conv;
        conv.SetBitsPixel(r.bits);
        TFramePtr frame = MakeFrame(r.fmt, r.frame_width, r.height);
        ASSERT_TRUE(frame);
        const int bytes = r.width * r.bits / 8;  // one bitmap row
        const int bpp = ff::av_get_bits_per_pixel(ff::av_pix_fmt_desc_get(r.fmt));
        FillPacked(frame.get(), r.width * bpp / 8, 1);

        ASSERT_TRUE(conv.ToRGB(frame.get(), r.fmt, r.width, r.height, true))
            << conv.ConversionError();
        EXPECT_EQ(conv.Bitmap().Width(), r.width);
        EXPECT_EQ(conv.Bitmap().Height(), r.height);
        if (r.direct) {
            EXPECT_EQ(conv.CurrentPicture(), frame.get());
            EXPECT_EQ(conv.Buffer(), nullptr);
            EXPECT_EQ(conv.ToRGBContext(), nullptr);
            EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), frame.get(), bytes), -1);
        } else {
            EXPECT_EQ(conv.CurrentPicture(), conv.RGBPictureAddress());
            EXPECT_NE(conv.Buffer(), nullptr);
            EXPECT_NE(conv.ToRGBContext(), nullptr);
            EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), conv.CurrentPicture(), bytes), -1);
        }
        if (r.fmt == conv.PixFmt()) {  // same layout: the bitmap holds the picture's pixels
            EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), frame.get(), bytes), -1);
        }
    }
}

TEST_F(ConverterTest, DirectPathWritesBackIntoTheCallersPicture) {
    TFormatConverter conv;
    TFramePtr frame = MakeFrame(AV_PIX_FMT_BGR24, 320, 240);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->linesize[0], 960);
    FillPacked(frame.get(), 960, 3);
    ASSERT_TRUE(conv.ToRGB(frame.get(), AV_PIX_FMT_BGR24, 320, 240, true));
    ASSERT_EQ(conv.CurrentPicture(), frame.get());
    std::memset(conv.Bitmap().ScanLine(100), 0xEE, 960);
    conv.CopyFromBitmap();
    for (int x = 0; x < 960; ++x)
        ASSERT_EQ(frame->data[0][100 * 960 + x], 0xEE) << "byte " << x;
    EXPECT_EQ(frame->data[0][99 * 960], uint8_t(99 * 13 + 3));
}

TEST_F(ConverterTest, BufferAndContextAreReused) {
    TFormatConverter conv;
    TFramePtr a = MakeFrame(AV_PIX_FMT_BGR24, 321, 240);
    TFramePtr b = MakeFrame(AV_PIX_FMT_BGR24, 321, 240);
    ASSERT_TRUE(a && b);
    FillPacked(a.get(), 963, 1);
    FillPacked(b.get(), 963, 2);
    ASSERT_TRUE(conv.ToRGB(a.get(), AV_PIX_FMT_BGR24, 321, 240, true));
    const uint8_t* buffer = conv.Buffer();
    const int size = conv.BufferSize();
    SwsContext* context = conv.ToRGBContext();
    ASSERT_TRUE(conv.ToRGB(b.get(), AV_PIX_FMT_BGR24, 321, 240, true));
    EXPECT_EQ(conv.Buffer(), buffer);
    EXPECT_EQ(conv.BufferSize(), size);
    EXPECT_EQ(conv.ToRGBContext(), context);
    EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), b.get(), 963), -1);  // the second picture
    ASSERT_TRUE(conv.FromRGB(a.get(), AV_PIX_FMT_BGR24, 321, 240)) << conv.ConversionError();
    SwsContext* back = conv.FromRGBContext();
    ASSERT_TRUE(conv.FromRGB(a.get(), AV_PIX_FMT_BGR24, 321, 240)) << conv.ConversionError();
    EXPECT_EQ(conv.FromRGBContext(), back);
    EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), a.get(), 963), -1);  // b's pixels written into a

    // A smaller picture keeps the buffer (it never shrinks); a larger one grows it.
    TFramePtr small = MakeFrame(AV_PIX_FMT_BGR24, 33, 20);
    ASSERT_TRUE(small);
    FillPacked(small.get(), 99, 5);
    ASSERT_TRUE(conv.ToRGB(small.get(), AV_PIX_FMT_BGR24, 33, 20, true));
    EXPECT_EQ(conv.Buffer(), buffer);
    EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), small.get(), 99), -1);
    TFramePtr large = MakeFrame(AV_PIX_FMT_BGR24, 641, 480);
    ASSERT_TRUE(large);
    FillPacked(large.get(), 1923, 6);
    ASSERT_TRUE(conv.ToRGB(large.get(), AV_PIX_FMT_BGR24, 641, 480, true));
    EXPECT_GT(conv.BufferSize(), size);
    EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), large.get(), 1923), -1);
}

TEST_F(ConverterTest, YuvPictureTakesTheDrawingAt32Bits) {
    const int w = 64, h = 48;
    TFramePtr frame = MakeFrame(AV_PIX_FMT_YUV420P, w, h, 32);
    ASSERT_TRUE(frame);
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? h : h / 2;
        for (int y = 0; y < rows; ++y)
            std::memset(frame->data[p] + y * frame->linesize[p], 128, p == 0 ? w : w / 2);
    }
    TFormatConverter conv;
    conv.SetBitsPixel(32);
    ASSERT_TRUE(conv.ToRGB(frame.get(), AV_PIX_FMT_YUV420P, w, h, true)) << conv.ConversionError();
    ASSERT_EQ(conv.CurrentPicture(), conv.RGBPictureAddress());
    // Mid grey in, grey out.
    const uint8_t* px = conv.Bitmap().ScanLine(10) + 10 * 4;
    EXPECT_NEAR(px[0], 130, 3);
    EXPECT_NEAR(px[1], 130, 3);
    EXPECT_NEAR(px[2], 130, 3);

    // Draw a red 16x16 square at the top left (B, G, R, A).
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* q = conv.Bitmap().ScanLine(y) + x * 4;
            q[0] = 0, q[1] = 0, q[2] = 255, q[3] = 255;
        }
    conv.CopyFromBitmap();
    ASSERT_TRUE(conv.FromRGB(frame.get(), AV_PIX_FMT_YUV420P, w, h)) << conv.ConversionError();

    auto Y = [&](int x, int y) { return int(frame->data[0][y * frame->linesize[0] + x]); };
    auto U = [&](int x, int y) { return int(frame->data[1][y * frame->linesize[1] + x]); };
    auto V = [&](int x, int y) { return int(frame->data[2][y * frame->linesize[2] + x]); };
    // Red in limited-range BT.601: Y 81, U 90, V 240.
    EXPECT_NEAR(Y(6, 6), 81, 4);
    EXPECT_NEAR(U(3, 3), 90, 5);
    EXPECT_NEAR(V(3, 3), 240, 5);
    // Away from the square the picture stays grey.
    EXPECT_NEAR(Y(48, 40), 128, 2);
    EXPECT_NEAR(U(24, 20), 128, 2);
    EXPECT_NEAR(V(24, 20), 128, 2);
}

TEST_F(ConverterTest, SetBitsPixelTable) {
    struct TRow {
        int value;
        TPixelFormat pixel_format;
        int bits;
        AVPixelFormat pix_fmt;
    } rows[] = {
        {8, pf8bit, 8, AV_PIX_FMT_BGR8},        {15, pf15bit, 16, AV_PIX_FMT_BGR555LE},
        {16, pf16bit, 16, AV_PIX_FMT_BGR565LE}, {32, pf32bit, 32, AV_PIX_FMT_BGRA},
        {24, pf24bit, 24, AV_PIX_FMT_BGR24},
    };
    TFormatConverter conv;
    EXPECT_EQ(conv.BitsPixel(), 24);
    EXPECT_EQ(conv.PixFmt(), AV_PIX_FMT_BGR24);
    EXPECT_EQ(conv.ScaleFlags, SWS_BICUBIC);
    for (const TRow& r : rows) {
        conv.SetBitsPixel(r.value);
        EXPECT_EQ(conv.PixelFormat(), r.pixel_format) << "value " << r.value;
        EXPECT_EQ(conv.BitsPixel(), r.bits) << "value " << r.value;
        EXPECT_EQ(conv.PixFmt(), r.pix_fmt) << "value " << r.value;
        EXPECT_EQ(conv.Bitmap().PixelFormat(), r.pixel_format) << "value " << r.value;
    }
}

TEST_F(ConverterTest, InvalidBitsPixelRaisesAndChangesNothing) {
    TFormatConverter conv;
    conv.SetBitsPixel(32);
    TFramePtr frame = MakeFrame(AV_PIX_FMT_BGRA, 16, 16);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(conv.ToRGB(frame.get(), AV_PIX_FMT_BGRA, 16, 16, false));
    for (int bad : {12, 0, -24, 64}) {
        try {
            conv.SetBitsPixel(bad);
            ADD_FAILURE() << bad << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), Format("Invalid BitsPixel %d", bad));
        }
        EXPECT_EQ(conv.BitsPixel(), 32);
        EXPECT_EQ(conv.PixFmt(), AV_PIX_FMT_BGRA);
        EXPECT_EQ(conv.PixelFormat(), pf32bit);
        EXPECT_EQ(conv.CurrentPicture(), frame.get()) << bad;
        EXPECT_EQ(conv.ConversionError(), "");
    }
    conv.SetBitsPixel(24);  // a new value drops the current picture
    EXPECT_EQ(conv.CurrentPicture(), nullptr);
}

TEST_F(ConverterTest, FailuresAreReportedNotRaised) {
    TFormatConverter conv;
    TFramePtr frame = MakeFrame(AV_PIX_FMT_BGR24, 32, 32);
    ASSERT_TRUE(frame);
    // Formats the scaler cannot take: a number outside the enum, a hardware format.
    for (int bad : {int(AV_PIX_FMT_NB) + 5, int(AV_PIX_FMT_VAAPI)}) {
        ASSERT_TRUE(conv.ToRGB(frame.get(), AV_PIX_FMT_BGR24, 31, 32, true));
        EXPECT_FALSE(conv.ToRGB(frame.get(), bad, 31, 32, true)) << bad;
        EXPECT_EQ(conv.ConversionError(), "Cannot initialize the toRGB conversion context");
        EXPECT_EQ(conv.CurrentPicture(), nullptr) << bad;

        ASSERT_TRUE(conv.ToRGB(frame.get(), AV_PIX_FMT_BGR24, 31, 32, true));
        EXPECT_FALSE(conv.FromRGB(frame.get(), bad, 31, 32)) << bad;
        EXPECT_EQ(conv.ConversionError(), "Cannot initialize the fromRGB conversion context");
    }
    // The converter keeps working after a failure.
    EXPECT_TRUE(conv.FromRGB(frame.get(), AV_PIX_FMT_BGR24, 31, 32)) << conv.ConversionError();
}

// Planes of a picture as one byte string (visible pixels only), for exact comparisons.
std::string PlaneBytes(const AVFrame* f, int plane, int row_bytes, int rows) {
    std::string out;
    for (int y = 0; y < rows; ++y)
        out.append(reinterpret_cast<const char*>(f->data[plane] + y * f->linesize[plane]),
                   size_t(row_bytes));
    return out;
}

// The hook cycle: nothing is found or written when the handler changed nothing; otherwise
// only the changed area (grown by the chroma context and to 64-pixel columns) is converted
// back, every pixel outside it keeps its exact value, and the drawn pixels come out as a
// whole-picture conversion gives them.
TEST_F(ConverterTest, HookCycleWritesOnlyTheChangedArea) {
    const int w = 256, h = 96;
    auto MakeGradient = [&] {
        TFramePtr f = MakeFrame(AV_PIX_FMT_YUV420P, w, h, 32);
        for (int p = 0; f && p < 3; ++p)
            for (int y = 0; y < (p ? h / 2 : h); ++y)
                for (int x = 0; x < (p ? w / 2 : w); ++x)
                    f->data[p][y * f->linesize[p] + x] = uint8_t(40 + x + y + p * 30);
        return f;
    };
    // Red over rows 41..50, columns 72..87.
    auto DrawRed = [](TBitmap& bmp) {
        for (int y = 41; y <= 50; ++y)
            for (int x = 72; x < 88; ++x) {
                uint8_t* q = bmp.ScanLine(y) + x * 3;
                q[0] = 0, q[1] = 0, q[2] = 255;
            }
    };
    TFramePtr original = MakeGradient(), hooked = MakeGradient(), whole = MakeGradient();
    ASSERT_TRUE(original && hooked && whole);

    TFormatConverter conv;
    ASSERT_TRUE(conv.BeginHook(original.get(), AV_PIX_FMT_YUV420P, w, h));
    conv.Bitmap().ScanLine(3)[0] ^= 0;  // taken for writing, left as it was
    EXPECT_FALSE(conv.FindChanges());
    EXPECT_TRUE(conv.ChangedArea().Empty());

    ASSERT_TRUE(conv.BeginHook(original.get(), AV_PIX_FMT_YUV420P, w, h));
    DrawRed(conv.Bitmap());
    ASSERT_TRUE(conv.FindChanges());
    const TFormatConverter::TArea area = conv.ChangedArea();
    EXPECT_EQ(area.Left, 72);
    EXPECT_EQ(area.Right, 88);
    EXPECT_EQ(area.Top, 41);
    EXPECT_EQ(area.Bottom, 51);
    ASSERT_TRUE(conv.WriteChanges(hooked.get(), AV_PIX_FMT_YUV420P, w, h))
        << conv.ConversionError();
    EXPECT_NE(conv.AreaContext(), nullptr);

    TFormatConverter full;
    ASSERT_TRUE(full.ToRGB(whole.get(), AV_PIX_FMT_YUV420P, w, h, true));
    DrawRed(full.Bitmap());
    full.CopyFromBitmap();
    ASSERT_TRUE(full.FromRGB(whole.get(), AV_PIX_FMT_YUV420P, w, h));

    // Written area: rows 36..55 (two chroma rows of context), columns 64..127 (whole runs of
    // 64 columns).
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        const int div = p ? 2 : 1;
        for (int y = 0; y < h / div; ++y)
            for (int x = 0; x < w / div; ++x) {
                const int ly = y * div, lx = x * div;
                const uint8_t got = hooked->data[p][y * hooked->linesize[p] + x];
                if (ly < 36 || ly >= 56 || lx < 64 || lx >= 128) {
                    ASSERT_EQ(got, original->data[p][y * original->linesize[p] + x])
                        << "outside, x " << lx << " y " << ly;
                } else if (ly >= 42 && ly <= 49 && lx >= 72 && lx < 88) {
                    ASSERT_EQ(got, whole->data[p][y * whole->linesize[p] + x])
                        << "drawn, x " << lx << " y " << ly;
                }
            }
    }
    EXPECT_NEAR(hooked->data[0][45 * hooked->linesize[0] + 80], 81, 4);  // red's luma

    // A picture already in the bitmap's layout gets exactly the changed bytes back, at any width.
    TFramePtr bgr = MakeFrame(AV_PIX_FMT_BGR24, 33, 20, 32);
    ASSERT_TRUE(bgr);
    FillPacked(bgr.get(), 33 * 3, 5);
    TFramePtr copy = MakeFrame(AV_PIX_FMT_BGR24, 33, 20, 32);
    ASSERT_TRUE(copy && ff::av_frame_copy(copy.get(), bgr.get()) >= 0);
    ASSERT_TRUE(conv.BeginHook(bgr.get(), AV_PIX_FMT_BGR24, 33, 20));
    EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), bgr.get(), 33 * 3), -1);
    uint8_t* row = conv.Bitmap().Bits() + 7 * conv.Bitmap().RowBytes();  // taken through Bits
    row[32 * 3] = uint8_t(row[32 * 3] + 1);
    ASSERT_TRUE(conv.FindChanges());
    EXPECT_EQ(conv.ChangedArea().Left, 32);
    ASSERT_TRUE(conv.WriteChanges(copy.get(), AV_PIX_FMT_BGR24, 33, 20));
    EXPECT_EQ(FirstDifferentRow(conv.Bitmap(), copy.get(), 33 * 3), -1);
    EXPECT_EQ(copy->data[0][7 * copy->linesize[0] + 96],
              uint8_t(bgr->data[0][7 * bgr->linesize[0] + 96] + 1));
}

// A paletted picture: the drawn pixels take the nearest palette colour, every other index and
// the palette itself stay as they were.
TEST_F(ConverterTest, HookCycleKeepsThePalette) {
    const int w = 32, h = 16;
    TFramePtr frame = MakeFrame(AV_PIX_FMT_PAL8, w, h, 32);
    ASSERT_TRUE(frame);
    uint32_t* pal = reinterpret_cast<uint32_t*>(frame->data[1]);
    for (int i = 0; i < 256; ++i)
        pal[i] = 0xFF000000u | uint32_t(i) * 0x010101u;  // greys
    pal[7] = 0xFFF01010u;                                // a red
    pal[9] = 0xFF1020E0u;                                // a blue
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            frame->data[0][y * frame->linesize[0] + x] = uint8_t(x < 16 ? 9 : 200);
    const std::string before_palette(reinterpret_cast<const char*>(pal), 1024);
    const std::string before = PlaneBytes(frame.get(), 0, w, h);

    for (int bits : {24, 32}) {
        SCOPED_TRACE(bits);
        TFormatConverter conv;
        conv.SetBitsPixel(bits);
        ASSERT_TRUE(conv.BeginHook(frame.get(), AV_PIX_FMT_PAL8, w, h)) << conv.ConversionError();
        // Pure red over rows 4..7, columns 12..19 (across both halves).
        for (int y = 4; y < 8; ++y)
            for (int x = 12; x < 20; ++x) {
                uint8_t* q = conv.Bitmap().ScanLine(y) + x * (bits / 8);
                q[0] = 0, q[1] = 0, q[2] = 255;
            }
        ASSERT_TRUE(conv.FindChanges());
        ASSERT_TRUE(conv.WriteChanges(frame.get(), AV_PIX_FMT_PAL8, w, h))
            << conv.ConversionError();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pal), 1024), before_palette);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool in = y >= 4 && y < 8 && x >= 12 && x < 20;
                const int expected = in ? 7 : (x < 16 ? 9 : 200);
                ASSERT_EQ(frame->data[0][y * frame->linesize[0] + x], expected)
                    << "x " << x << " y " << y;
            }
        // Back to the start for the next bit depth.
        for (int y = 0; y < h; ++y)
            std::memcpy(frame->data[0] + y * frame->linesize[0], before.data() + y * w, size_t(w));
    }
}

TEST_F(ConverterTest, HookConvertsOnlyTheRowsTouchedAndAsTheWholePictureDoes) {
    struct TRow {
        const char* what;
        AVPixelFormat fmt;
        int width, height;
        int bits;
    } rows[] = {
        {"yuv420p 1080 rows", AV_PIX_FMT_YUV420P, 320, 1080, 24},
        {"yuv420p odd size", AV_PIX_FMT_YUV420P, 97, 203, 24},
        {"yuv420p odd width", AV_PIX_FMT_YUV420P, 97, 202, 24},
        {"yuv422p10le", AV_PIX_FMT_YUV422P10LE, 64, 150, 24},
        {"yuv444p", AV_PIX_FMT_YUV444P, 48, 130, 32},
        {"nv12", AV_PIX_FMT_NV12, 64, 162, 24},
        {"yuv410p", AV_PIX_FMT_YUV410P, 64, 140, 24},
        {"pal8", AV_PIX_FMT_PAL8, 40, 100, 24},
        {"gray", AV_PIX_FMT_GRAY8, 40, 100, 24},
        {"bgr0", AV_PIX_FMT_BGR0, 40, 100, 24},
        {"yuv420p to 16 bits", AV_PIX_FMT_YUV420P, 64, 120, 16},
        {"bgr24 as it is", AV_PIX_FMT_BGR24, 40, 100, 24},
        {"yuv420p smaller than a window", AV_PIX_FMT_YUV420P, 32, 30, 24},
        {"yuv420p 720p", AV_PIX_FMT_YUV420P, 1280, 720, 24},
        {"yuv420p width not a multiple of 32", AV_PIX_FMT_YUV420P, 202, 98, 24},
        {"yuv420p10le", AV_PIX_FMT_YUV420P10LE, 258, 100, 24},
        {"yuv422p wide", AV_PIX_FMT_YUV422P, 300, 90, 32},
        {"yuv444p wide", AV_PIX_FMT_YUV444P, 196, 70, 24},
        {"nv12 wide", AV_PIX_FMT_NV12, 230, 96, 24},
        {"yuv420p wide to 15 bits", AV_PIX_FMT_YUV420P, 262, 100, 15},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        TFramePtr f = MakeFrame(r.fmt, r.width, r.height, 32);
        ASSERT_TRUE(f);
        // Every byte of every plane a function of its place (the palette too).
        const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(r.fmt);
        ASSERT_TRUE(desc);
        for (int p = 0; p < 4 && f->data[p]; ++p) {
            const bool chroma =
                p > 0 && !(desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_RGB));
            const int plane_rows = (desc->flags & AV_PIX_FMT_FLAG_PAL) && p == 1 ? 1
                                   : chroma ? -((-r.height) >> desc->log2_chroma_h)
                                            : r.height;
            const int bytes = (desc->flags & AV_PIX_FMT_FLAG_PAL) && p == 1 ? 1024 : f->linesize[p];
            for (int i = 0; i < bytes * plane_rows; ++i)
                f->data[p][i] = uint8_t(i * 7 + (i / std::max(1, f->linesize[p])) * 13 + p * 50);
        }
        TFormatConverter whole, hooked;
        whole.SetBitsPixel(r.bits);
        hooked.SetBitsPixel(r.bits);
        ASSERT_TRUE(whole.ToBitmap(f.get(), r.fmt, r.width, r.height)) << whole.ConversionError();
        const int row_bytes = r.width * whole.Bitmap().BitsPerPixel() / 8;

        // Nothing touched: nothing converted.
        ASSERT_TRUE(hooked.BeginHook(f.get(), r.fmt, r.width, r.height));
        EXPECT_FALSE(hooked.FindChanges());
        hooked.EndHook();
        EXPECT_EQ(hooked.HookRows(), 0);
        EXPECT_EQ(hooked.Conversions(), 0);

        // Rows touched from the bottom, the middle and the top: each as the whole conversion
        // has it, and only windows around them converted.
        ASSERT_TRUE(hooked.BeginHook(f.get(), r.fmt, r.width, r.height));
        const TBitmap& b = hooked.Bitmap();
        for (int y : {r.height - 1, r.height / 2, r.height / 2 + 1, 0, 5, r.height - 20}) {
            if (y < 0) continue;
            ASSERT_EQ(std::memcmp(b.ScanLine(y), whole.Bitmap().ScanLine(y), size_t(row_bytes)), 0)
                << "row " << y;
        }
        EXPECT_EQ(hooked.Conversions(), 1) << "one picture, in part";
        if (r.height > 300) {
            EXPECT_LT(hooked.HookRows(), 5 * 96);
        }
        // All of it, once every row was asked for.
        for (int y = 0; y < r.height; ++y)
            ASSERT_EQ(std::memcmp(b.ScanLine(y), whole.Bitmap().ScanLine(y), size_t(row_bytes)), 0)
                << "row " << y;
        EXPECT_TRUE(hooked.HookFilledAll());
        hooked.EndHook();

        // Rectangles asked for by columns, at the frame's edges and inside, of odd sizes: each
        // as the whole conversion has it, and only about their own area converted.
        struct TRect {
            int left, top, right, bottom;
        };
        const int w = r.width, h = r.height;
        const TRect rects[] = {
            {0, 0, 7, 5},
            {w - 9, h - 3, w, h},
            {w / 2 - 3, h / 2, w / 2 + 11, h / 2 + 20},
            {w / 3, 1, w / 3 + 1, 2},
            {0, h - 1, 1, h},
            {w - 1, 0, w, 3},
        };
        const int pixel_bytes = whole.Bitmap().BitsPerPixel() / 8;
        const int64_t pixels_before = hooked.HookPixels();
        ASSERT_TRUE(hooked.BeginHook(f.get(), r.fmt, r.width, r.height));
        for (const TRect& q : rects) {
            if (q.left < 0 || q.right > w || q.left >= q.right || q.bottom > h) continue;
            for (int y = q.top; y < q.bottom; ++y)
                ASSERT_EQ(std::memcmp(b.ScanLines(y, 1, q.left, q.right) + q.left * pixel_bytes,
                                      whole.Bitmap().ScanLine(y) + q.left * pixel_bytes,
                                      size_t((q.right - q.left) * pixel_bytes)),
                          0)
                    << "row " << y << " columns " << q.left << ".." << q.right - 1;
        }
        if (w >= 6 * 32) {
            EXPECT_FALSE(hooked.HookFilledAll());
        }
        // Then the rest through whole rows: still the whole conversion.
        for (int y = 0; y < r.height; ++y)
            ASSERT_EQ(std::memcmp(b.ScanLine(y), whole.Bitmap().ScanLine(y), size_t(row_bytes)), 0)
                << "row " << y << " after the rectangles";
        EXPECT_TRUE(hooked.HookFilledAll());
        hooked.EndHook();

        // A 200 x 80 watermark on a 720p frame converts about its own area: at most three row
        // windows of its columns with their context, not full-width bands.
        if (r.width == 1280) {
            ASSERT_TRUE(hooked.BeginHook(f.get(), r.fmt, r.width, r.height));
            const int64_t start = hooked.HookPixels();
            for (int y = 500; y < 580; ++y)
                ASSERT_EQ(std::memcmp(b.ScanLines(y, 1, 1001, 1201) + 1001 * pixel_bytes,
                                      whole.Bitmap().ScanLine(y) + 1001 * pixel_bytes,
                                      size_t(200 * pixel_bytes)),
                          0);
            EXPECT_LE(hooked.HookPixels() - start, 3 * 80 * (200 + 4 * 32));
            hooked.EndHook();
        }
        EXPECT_GT(hooked.HookPixels(), pixels_before);
    }
}

// A drawing written back from a hook that converted only the pixels it touched gives the same
// picture as one whose bitmap held every pixel: drawn through whole rows or through columns,
// boxes far apart in rows or side by side in the same rows (the pixels between them are not
// converted by the drawing, but the write-back needs them), at the frame's edges.
TEST_F(ConverterTest, WrittenChangesDoNotDependOnThePixelsConverted) {
    struct TBox {
        int left, top, right, bottom;
    };
    struct TCase {
        const char* what;
        AVPixelFormat fmt;
        int width, height;
        bool by_columns;
        std::vector<TBox> boxes;
        int64_t max_pixels;  // converted for the drawing, context included (0: no bound)
    } cases[] = {
        {"yuv420p, whole rows, far apart in rows",
         AV_PIX_FMT_YUV420P,
         96,
         400,
         false,
         {{60, 20, 90, 30}, {10, 303, 50, 360}},
         3 * 80 * 96},
        {"yuv420p, columns, side by side",
         AV_PIX_FMT_YUV420P,
         640,
         200,
         true,
         {{3, 50, 41, 70}, {590, 55, 633, 90}},
         3 * 80 * 200},
        {"yuv420p, columns, at every edge",
         AV_PIX_FMT_YUV420P,
         330,
         250,
         true,
         {{0, 0, 20, 9}, {317, 241, 330, 250}, {0, 240, 5, 250}, {322, 0, 330, 4}},
         0},
        {"yuv422p, columns", AV_PIX_FMT_YUV422P, 400, 160, true, {{101, 33, 301, 113}}, 0},
        {"yuv444p, columns", AV_PIX_FMT_YUV444P, 258, 130, true, {{7, 7, 207, 87}}, 0},
        {"yuv420p10le, columns",
         AV_PIX_FMT_YUV420P10LE,
         512,
         180,
         true,
         {{200, 60, 400, 140}},
         3 * 80 * 328},
        {"yuv420p odd width, columns", AV_PIX_FMT_YUV420P, 201, 120, true, {{150, 30, 201, 61}}, 0},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.what);
        const int w = k.width, h = k.height;
        const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(k.fmt);
        ASSERT_TRUE(desc);
        const int sample = desc->comp[0].step;  // bytes per luma sample
        auto plane_width = [&](int p) { return p ? -((-w) >> desc->log2_chroma_w) : w; };
        auto plane_height = [&](int p) { return p ? -((-h) >> desc->log2_chroma_h) : h; };
        auto gradient = [&] {
            TFramePtr f = MakeFrame(k.fmt, w, h, 32);
            for (int p = 0; f && p < 3; ++p)
                for (int y = 0; y < plane_height(p); ++y)
                    for (int x = 0; x < plane_width(p) * sample; ++x)
                        f->data[p][y * f->linesize[p] + x] =
                            uint8_t(sample == 2 && x % 2 ? (x / 2 + y) % 3
                                                         : 30 + x / sample + y / 2 + p * 40);
            return f;
        };
        TFramePtr source = gradient(), lazy = gradient(), full = gradient();
        ASSERT_TRUE(source && lazy && full);
        auto draw = [&](TBitmap& bmp, bool by_columns) {
            for (const TBox& q : k.boxes)
                for (int y = q.top; y < q.bottom; ++y) {
                    uint8_t* row =
                        by_columns ? bmp.ScanLines(y, 1, q.left, q.right) : bmp.ScanLine(y);
                    for (int x = q.left; x < q.right; ++x) {
                        uint8_t* px = row + x * 3;
                        px[0] = uint8_t(255 - px[0]), px[1] = 250, px[2] = uint8_t(x + y);
                    }
                }
        };
        TFormatConverter a, c;
        ASSERT_TRUE(a.BeginHook(source.get(), k.fmt, w, h));
        draw(a.Bitmap(), k.by_columns);
        const int64_t drawn_pixels = a.HookPixels();
        ASSERT_TRUE(a.FindChanges());
        ASSERT_TRUE(a.WriteChanges(lazy.get(), k.fmt, w, h)) << a.ConversionError();
        if (w % 2 == 0) {
            EXPECT_FALSE(a.HookFilledAll());
        }
        if (k.max_pixels) {
            EXPECT_LE(drawn_pixels, k.max_pixels) << "pixels away from the boxes not converted";
        }
        ASSERT_TRUE(c.BeginHook(source.get(), k.fmt, w, h));
        c.Bitmap().Bits();  // every pixel, before drawing
        draw(c.Bitmap(), false);
        a.EndHook();
        ASSERT_TRUE(c.FindChanges());
        ASSERT_TRUE(c.WriteChanges(full.get(), k.fmt, w, h)) << c.ConversionError();
        c.EndHook();
        bool changed = false;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < plane_height(p); ++y) {
                const size_t bytes = size_t(plane_width(p) * sample);
                ASSERT_EQ(std::memcmp(lazy->data[p] + y * lazy->linesize[p],
                                      full->data[p] + y * full->linesize[p], bytes),
                          0)
                    << "plane " << p << " row " << y;
                changed =
                    changed || std::memcmp(lazy->data[p] + y * lazy->linesize[p],
                                           source->data[p] + y * source->linesize[p], bytes) != 0;
            }
        EXPECT_TRUE(changed) << "the drawing reached the picture";
        // Luma rows well away from every box were not written.
        for (int y = 0; y < h; ++y) {
            bool near = false;
            for (const TBox& q : k.boxes)
                near = near || (y >= q.top - 8 && y < q.bottom + 8);
            if (!near) {
                ASSERT_EQ(std::memcmp(lazy->data[0] + y * lazy->linesize[0],
                                      source->data[0] + y * source->linesize[0],
                                      size_t(w * sample)),
                          0)
                    << "row " << y;
            }
        }
    }
}

// Odd sizes through every road on which the scaler gets our buffers: the whole picture into
// the bitmap, the hook's windows by rows and by columns, the write-back of a drawing, the RGB
// picture of ToRGB and back. Widths 1 to 48 and some odd real sizes, in the formats decoders
// give. The scaler's vector code reads and writes past the rows' ends; without room for that
// (PictureMemory's rule) it reaches outside our buffers, which crashes a release build now
// and then and which valgrind's memcheck reports every time (CI runs this suite under it).
// The results must also be those of a whole-picture conversion.
TEST_F(ConverterTest, OddSizesStayInsideTheirBuffersOnEveryRoad) {
    struct TCase {
        AVPixelFormat fmt;
        int width, height, bits;
    };
    std::vector<TCase> cases;
    for (int w = 1; w <= 48; ++w)
        cases.push_back({AV_PIX_FMT_YUV420P, w, w % 3 ? 36 : 98, 24});
    for (AVPixelFormat fmt : {AV_PIX_FMT_YUV422P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUVJ420P,
                              AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUV420P10LE})
        for (int w : {1, 2, 7, 9, 11, 16, 23, 25, 27, 33, 39, 41, 43, 48})
            cases.push_back({fmt, w, 34, w % 2 ? 24 : 32});
    for (int bits : {15, 16})
        cases.push_back({AV_PIX_FMT_YUV420P, 25, 20, bits});
    const TCase real_sizes[] = {
        {AV_PIX_FMT_YUV420P, 201, 120, 24},  {AV_PIX_FMT_YUV420P, 202, 98, 24},
        {AV_PIX_FMT_YUV422P, 300, 90, 32},   {AV_PIX_FMT_YUV420P, 855, 48, 24},
        {AV_PIX_FMT_YUVJ420P, 1913, 18, 24},
    };
    cases.insert(cases.end(), std::begin(real_sizes), std::end(real_sizes));

    for (const TCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << ff::av_get_pix_fmt_name(k.fmt) << " " << k.width << "x"
                                          << k.height << " at " << k.bits << " bits");
        const int w = k.width, h = k.height;
        const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(k.fmt);
        ASSERT_TRUE(desc);
        const int planes = ff::av_pix_fmt_count_planes(k.fmt);
        auto plane_rows = [&](int p) {
            return p == 1 || p == 2 ? -((-h) >> desc->log2_chroma_h) : h;
        };
        auto plane_bytes = [&](int p) {
            int lines[4] = {};
            ff::av_image_fill_linesizes(lines, k.fmt, w);
            return lines[p];
        };
        // A picture as a decoder gives it, every visible byte a function of its place.
        auto picture = [&] {
            TFramePtr f = MakeFrame(k.fmt, w, h, 32);
            for (int p = 0; f && p < planes; ++p)
                for (int y = 0; y < plane_rows(p); ++y)
                    for (int x = 0; x < plane_bytes(p); ++x)
                        f->data[p][y * f->linesize[p] + x] =
                            uint8_t(desc->comp[0].depth > 8 && x % 2 ? (x + y) % 4
                                                                     : 40 + x * 3 + y * 5 + p * 20);
            return f;
        };
        TFramePtr source = picture(), lazy = picture(), full = picture();
        ASSERT_TRUE(source && lazy && full);

        TFormatConverter whole;
        whole.SetBitsPixel(k.bits);
        ASSERT_TRUE(whole.ToBitmap(source.get(), k.fmt, w, h)) << whole.ConversionError();
        const TBitmap& wb = whole.Bitmap();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(wb.Bits()) % 64, 0u);
        EXPECT_EQ(wb.RowBytes() % 64, 0);
        const int pixel_bytes = wb.BitsPerPixel() / 8;

        // The hook's windows: a rectangle at the right edge by columns, then every row.
        TFormatConverter hooked;
        hooked.SetBitsPixel(k.bits);
        ASSERT_TRUE(hooked.BeginHook(source.get(), k.fmt, w, h));
        const TBitmap& hb = hooked.Bitmap();
        const int left = std::max(0, w - 5);
        for (int y = std::max(0, h - 4); y < h; ++y)
            ASSERT_EQ(std::memcmp(hb.ScanLines(y, 1, left, w) + left * pixel_bytes,
                                  wb.ScanLine(y) + left * pixel_bytes,
                                  size_t((w - left) * pixel_bytes)),
                      0)
                << "row " << y << " from column " << left;
        for (int y = h - 1; y >= 0; --y)
            ASSERT_EQ(std::memcmp(hb.ScanLine(y), wb.ScanLine(y), size_t(w * pixel_bytes)), 0)
                << "row " << y;
        hooked.EndHook();

        // A box drawn at the bottom-right corner through the column accessors, written back
        // into a copy: as a bitmap that held every pixel writes it back.
        auto draw = [&](TBitmap& bmp, bool by_columns) {
            const int x0 = w / 2, y0 = h / 2;
            for (int y = y0; y < h; ++y) {
                uint8_t* row = by_columns ? bmp.ScanLines(y, 1, x0, w) : bmp.ScanLine(y);
                for (int x = x0; x < w; ++x)
                    for (int c = 0; c < std::min(pixel_bytes, 3); ++c)
                        row[x * pixel_bytes + c] = uint8_t(255 - row[x * pixel_bytes + c]);
            }
        };
        TFormatConverter a, c;
        a.SetBitsPixel(k.bits);
        c.SetBitsPixel(k.bits);
        ASSERT_TRUE(a.BeginHook(source.get(), k.fmt, w, h));
        draw(a.Bitmap(), true);
        ASSERT_TRUE(a.FindChanges());
        ASSERT_TRUE(a.WriteChanges(lazy.get(), k.fmt, w, h)) << a.ConversionError();
        a.EndHook();
        ASSERT_TRUE(c.BeginHook(source.get(), k.fmt, w, h));
        c.Bitmap().Bits();
        draw(c.Bitmap(), false);
        ASSERT_TRUE(c.FindChanges());
        ASSERT_TRUE(c.WriteChanges(full.get(), k.fmt, w, h)) << c.ConversionError();
        c.EndHook();
        for (int p = 0; p < planes; ++p)
            EXPECT_EQ(PlaneBytes(lazy.get(), p, plane_bytes(p), plane_rows(p)),
                      PlaneBytes(full.get(), p, plane_bytes(p), plane_rows(p)))
                << "plane " << p;

        // ToRGB's own RGB picture and back.
        TFormatConverter rgb;
        rgb.SetBitsPixel(k.bits);
        ASSERT_TRUE(rgb.ToRGB(source.get(), k.fmt, w, h, true)) << rgb.ConversionError();
        ASSERT_EQ(rgb.CurrentPicture(), rgb.RGBPictureAddress());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(rgb.Buffer()) % 64, 0u);
        EXPECT_EQ(
            std::memcmp(rgb.Bitmap().ScanLine(h - 1), wb.ScanLine(h - 1), size_t(w * pixel_bytes)),
            0);
        rgb.CopyFromBitmap();
        ASSERT_TRUE(rgb.FromRGB(full.get(), k.fmt, w, h)) << rgb.ConversionError();
    }
}

// The frames we hand the libraries, allocated one by one or taken from a pool: every plane on
// rows that start on 64 bytes, one more row and 64 bytes of room after its last row before the
// next plane or the end of the buffer, all of it zeroed; a frame like any other to the
// library's own functions.
TEST_F(ConverterTest, PictureFramesFollowTheAllocationRule) {
    for (const bool pooled : {false, true})
        for (AVPixelFormat fmt :
             {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUV420P10LE,
              AV_PIX_FMT_BGR24, AV_PIX_FMT_PAL8, AV_PIX_FMT_GRAY8}) {
            for (const auto& [w, h] : {std::pair{1, 1}, {7, 3}, {201, 121}, {855, 480}}) {
                SCOPED_TRACE(::testing::Message()
                             << (pooled ? "pool " : "") << ff::av_get_pix_fmt_name(fmt) << " " << w
                             << "x" << h);
                TPicturePool pool;
                TFramePtr f(ff::av_frame_alloc());
                ASSERT_TRUE(f);
                f->format = fmt, f->width = w, f->height = h;
                ASSERT_EQ(pooled ? pool.Get(f.get()) : AllocatePictureFrame(f.get()), 0);
                ASSERT_TRUE(f->buf[0]);
                EXPECT_TRUE(ff::av_frame_is_writable(f.get()));
                const uint8_t* begin = f->buf[0]->data;
                const uint8_t* end = begin + f->buf[0]->size;
                EXPECT_TRUE(std::all_of(begin, end, [](uint8_t v) { return v == 0; }));
                int lines[4] = {};
                ASSERT_GE(ff::av_image_fill_linesizes(lines, fmt, w), 0);
                const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(fmt);
                const int planes = ff::av_pix_fmt_count_planes(fmt);
                for (int p = 0; p < planes; ++p) {
                    SCOPED_TRACE(p);
                    ASSERT_NE(f->data[p], nullptr);
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data[p]) % 64, 0u);
                    if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && p == 1) continue;
                    EXPECT_EQ(f->linesize[p] % 64, 0);
                    EXPECT_GE(f->linesize[p], lines[p]);
                    const int rows = p == 1 || p == 2 ? -((-h) >> desc->log2_chroma_h) : h;
                    const uint8_t* room_end = f->data[p] + size_t(f->linesize[p]) * (rows + 1) + 64;
                    EXPECT_LE(room_end, p + 1 < planes ? f->data[p + 1] : end);
                }
                // Filled from a library picture and handed on by reference.
                TFramePtr src = MakeFrame(fmt, w, h, 32);
                ASSERT_TRUE(src);
                std::memset(src->data[0], 7, size_t(src->linesize[0]) * size_t(h));
                EXPECT_GE(ff::av_frame_copy(f.get(), src.get()), 0);
                EXPECT_EQ(f->data[0][size_t(f->linesize[0]) * size_t(h - 1)], 7);
                TFramePtr ref(ff::av_frame_alloc());
                ASSERT_TRUE(ref && ff::av_frame_ref(ref.get(), f.get()) >= 0);
                EXPECT_FALSE(ff::av_frame_is_writable(f.get()));
            }
        }
}

// A pool hands a buffer out again once nobody holds it, and a new one while the last is held
// (by a filter or an encoder that keeps pictures); another layout makes a new pool; a buffer
// held when its pool goes stays good until it is let go.
TEST_F(ConverterTest, PicturePoolHandsBuffersOutAgainOnceLetGo) {
    TPicturePool pool;
    auto take = [&](AVPixelFormat fmt, int w, int h) {
        TFramePtr f(ff::av_frame_alloc());
        if (!f) return f;
        f->format = fmt, f->width = w, f->height = h;
        if (pool.Get(f.get()) < 0) f.reset();
        return f;
    };
    TFramePtr a = take(AV_PIX_FMT_YUV420P, 64, 48);
    ASSERT_TRUE(a);
    const uint8_t* first = a->data[0];
    std::memset(a->data[0], 9, size_t(a->linesize[0]) * 48);
    a.reset();
    TFramePtr b = take(AV_PIX_FMT_YUV420P, 64, 48);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data[0], first) << "the buffer let go comes back";
    EXPECT_EQ(b->data[0][0], 9) << "as it was left";
    EXPECT_TRUE(ff::av_frame_is_writable(b.get()));
    TFramePtr held(ff::av_frame_alloc());
    ASSERT_TRUE(held && ff::av_frame_ref(held.get(), b.get()) >= 0);
    b.reset();
    TFramePtr c = take(AV_PIX_FMT_YUV420P, 64, 48);
    ASSERT_TRUE(c);
    EXPECT_NE(c->data[0], held->data[0]) << "a held buffer is not handed out";
    EXPECT_EQ(c->data[0][0], 0) << "a new buffer is zeroed";
    EXPECT_EQ(pool.Made(), 2);

    TFramePtr d = take(AV_PIX_FMT_YUV420P10LE, 64, 48);
    ASSERT_TRUE(d);
    EXPECT_EQ(pool.Made(), 1) << "a new pool for the new layout";
    EXPECT_EQ(d->linesize[0], 128);
    pool.Reset();
    // The old pool's and the reset pool's buffers outlive them.
    held->data[0][0] = 1;
    d->data[0][size_t(d->linesize[0]) * 47] = 2;
    held.reset();
    c.reset();
    d.reset();
    EXPECT_TRUE(take(AV_PIX_FMT_GRAY8, 1, 1));
    EXPECT_FALSE(take(AV_PIX_FMT_NONE, 8, 8)) << "a format without layout is refused";
    EXPECT_FALSE(take(AV_PIX_FMT_GRAY8, 0, 8));
}

}  // namespace
