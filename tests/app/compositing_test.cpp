// Compositing of watermarks onto frames: the blend rule with its clipping, placement by anchor
// and margin, fades, the text renderer's pictures and refusals, images resampled once, and the
// planes' way against the bitmap's.
#include "compose/Compositing.h"
#include "common/TestSupport.h"

#include <QPainter>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// A 24-bit bitmap of random pixels; the same seed gives the same pixels.
struct TNoise : TBitmap {
    TNoise(int width, int height, unsigned seed) : TBitmap(width, height, pf24bit) {
        std::mt19937 random(seed);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = ScanLine(y);
            for (int x = 0; x < width * 3; ++x)
                row[x] = uint8_t(random());
        }
    }
};

TEST(BlendBitmap, ClipsAndBlendsEachChannel) {
    const TNoise source(3, 2, 1);
    struct {
        int x, y, alpha;
    } const rows[] = {
        {0, 0, 128}, {2, 1, 255},  {-1, -1, 200}, {6, 5, 128},  {7, 0, 77},
        {0, 5, 255}, {8, 0, 128},  {0, 6, 128},   {-3, 0, 128}, {0, -2, 128},
        {-2, 4, 0},  {5, -1, 255}, {-100, 3, 9},  {1, 100, 90},
    };
    for (const auto& r : rows) {
        TNoise d(8, 6, 2);
        const TNoise before(8, 6, 2);
        BlendBitmap(d, source, r.x, r.y, r.alpha);
        // Every destination pixel, straight from its source pixel when it has one.
        for (int dy = 0; dy < 6; ++dy)
            for (int dx = 0; dx < 8; ++dx)
                for (int k = 0; k < 3; ++k) {
                    const int sx = dx - r.x, sy = dy - r.y;
                    const int old = before.ScanLine(dy)[dx * 3 + k];
                    const int expected =
                        sx >= 0 && sx < 3 && sy >= 0 && sy < 2
                            ? ((256 - r.alpha) * old + r.alpha * source.ScanLine(sy)[sx * 3 + k]) >>
                                  8
                            : old;
                    ASSERT_EQ(d.ScanLine(dy)[dx * 3 + k], expected)
                        << "at " << r.x << "," << r.y << " alpha " << r.alpha << ", pixel " << dx
                        << "," << dy;
                }
    }
}

TEST(PreparedWatermarks, ImagesTakeTheirAlphaTimesTheOpacity) {
    QImage logo(4, 2, QImage::Format_ARGB32);
    const QRgb pixels[] = {qRgba(255, 0, 0, 255),  qRgba(0, 255, 0, 128),    qRgba(0, 0, 255, 0),
                           qRgba(10, 20, 30, 255), qRgba(200, 100, 50, 64),  qRgba(1, 2, 3, 255),
                           qRgba(9, 9, 9, 0),      qRgba(255, 255, 255, 255)};
    for (int i = 0; i < 8; ++i)
        logo.setPixel(i % 4, i / 4, pixels[i]);
    QTemporaryFile file(QString::fromStdString(velloran_test::TempPath("logo-XXXXXX.png")));
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(logo.save(&file, "PNG"));
    file.close();

    TlvFilesRecord job;
    job.Watermarks.push_back(std::make_unique<TWmRec>());
    TWmRec& w = *job.Watermarks[0];
    w.Mark.Kind = wkImage;
    w.Mark.File = file.fileName().toStdString();
    w.Mark.Opacity = 200;
    w.Mark.X = 1;
    w.Mark.Y = 1;
    std::string error;
    ASSERT_TRUE(PrepareWatermark(w, WholeFrame(6, 4), error)) << error;
    // Read once, when the job is prepared: the file going away afterwards changes nothing.
    ASSERT_TRUE(file.remove());
    TNoise frame(6, 4, 3);
    const TNoise before(6, 4, 3);
    DrawWatermarks(job, frame, 0);
    for (int i = 0; i < 8; ++i) {
        const int x = 1 + i % 4, y = 1 + i / 4;
        const int weight = (200 * qAlpha(pixels[i]) + 127) / 255;
        const uint8_t* d = before.ScanLine(y) + x * 3;
        const uint8_t* out = frame.ScanLine(y) + x * 3;
        const int source[3] = {qBlue(pixels[i]), qGreen(pixels[i]), qRed(pixels[i])};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(out[k], ((256 - weight) * d[k] + weight * source[k]) >> 8) << "pixel " << i;
    }

    // A file that cannot be read: the reason names it.
    w.Mark.File = "/nonexistent/logo.png";
    EXPECT_FALSE(PrepareWatermark(w, WholeFrame(6, 4), error));
    EXPECT_NE(error.find("/nonexistent/logo.png"), std::string::npos) << error;
}

TEST(Placement, AnchorsMarginsAndTheVisiblePart) {
    const TFrameGeometry g = WholeFrame(1000, 500);
    struct {
        TAnchor anchor;
        double mx, my;
        int left, top;
    } const rows[] = {
        {TAnchor::TopLeft, 2, 4, 20, 20},         {TAnchor::Top, 0, 4, 450, 20},
        {TAnchor::TopRight, 2, 4, 880, 20},       {TAnchor::Left, 2, 0, 20, 225},
        {TAnchor::Center, 0, 0, 450, 225},        {TAnchor::Center, 10, -10, 550, 175},
        {TAnchor::Right, 2, 0, 880, 225},         {TAnchor::BottomLeft, 2, 4, 20, 430},
        {TAnchor::Bottom, 0, 4, 450, 430},        {TAnchor::BottomRight, 2, 4, 880, 430},
        {TAnchor::BottomRight, -1, -2, 910, 460}, {TAnchor::None, 0, 0, 33, -7},
    };
    for (const auto& r : rows) {
        TWatermark w;
        w.Anchor = r.anchor;
        w.MarginX = r.mx;
        w.MarginY = r.my;
        w.X = 33.4;
        w.Y = -7;
        int left = 0, top = 0;
        PlaceWatermark(w, 100, 50, g, left, top);
        EXPECT_EQ(left, r.left) << AnchorName(r.anchor) << " " << r.mx;
        EXPECT_EQ(top, r.top) << AnchorName(r.anchor) << " " << r.my;
        // Dragging the picture to that corner gives the margins back.
        TWatermark back = w;
        back.MarginX = back.MarginY = 99;
        SetPlaceFromCorner(back, left, top, 100, 50, g);
        if (r.anchor != TAnchor::None) {
            EXPECT_DOUBLE_EQ(back.MarginX, r.mx);
            EXPECT_DOUBLE_EQ(back.MarginY, r.my);
        }
        TAnchor named = TAnchor::None;
        EXPECT_TRUE(
            AnchorFromName(r.anchor == TAnchor::None ? "none" : AnchorName(r.anchor), named));
        EXPECT_EQ(named, r.anchor);
    }
    TAnchor a;
    EXPECT_FALSE(AnchorFromName("bottom-rihgt", a));

    // 1280 x 720 filling 640 x 480: the middle 960 x 720 shows; anchors keep to it.
    const TFrameGeometry fill = OutputGeometry(1280, 720, 640, 480, TFrameFit::Fill);
    EXPECT_NEAR(fill.Visible.X, 160, 2);
    EXPECT_NEAR(fill.Visible.Width, 960, 3);
    EXPECT_EQ(fill.Visible.Height, 720);
    TWatermark w;
    w.Anchor = TAnchor::TopLeft;
    int left = 0, top = 0;
    PlaceWatermark(w, 10, 10, fill, left, top);
    EXPECT_NEAR(left, 160, 2);
    // Fit and stretch show the whole picture.
    for (TFrameFit fit : {TFrameFit::Fit, TFrameFit::Stretch}) {
        const TFrameGeometry whole = OutputGeometry(1280, 720, 640, 480, fit);
        EXPECT_EQ(whole.Visible.Width, 1280);
        EXPECT_EQ(whole.Visible.Height, 720);
    }
}

TEST(Placement, PeriodsAndFadesToTheTenth) {
    TWatermark w;
    w.StartUs = 2'000'000;
    w.EndUs = 6'000'000;
    w.FadeInUs = 1'000'000;
    w.FadeOutUs = 2'000'000;
    struct {
        int64_t pts;
        int fade;
    } const rows[] = {{1'999'999, 0},   {2'000'000, 0},   {2'500'000, 128}, {3'000'000, 256},
                      {4'000'000, 256}, {5'000'000, 128}, {5'999'999, 0},   {6'000'000, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(FadeAt(w, r.pts, 0), r.fade) << r.pts;
    // To the end of the video: the fade-out ends at the video's end.
    w.EndUs = -1;
    EXPECT_EQ(FadeAt(w, 9'000'000, 10'000'000), 128);
    EXPECT_EQ(FadeAt(w, 9'000'000, 0), 256) << "an unknown length has no fade-out";
    EXPECT_EQ(TenthsToUs(1.26), 1'300'000);
    EXPECT_EQ(TenthsToUs(0.04), 0);
}

TEST(TextPictures, SizesOutlineShadowAndRefusals) {
    const TFrameGeometry g = WholeFrame(1280, 720);
    TWatermark w;
    w.Text = "Velloran";
    w.Size = 10;  // % of the height: 72 pixels of line
    std::string error;
    const QImage plain = RenderTextPicture(w, g, error);
    ASSERT_FALSE(plain.isNull()) << error;
    EXPECT_NEAR(plain.height(), 72, 2);
    // Relative: the same share of any picture's height.
    const QImage small = RenderTextPicture(w, WholeFrame(640, 360), error);
    EXPECT_NEAR(small.height(), 36, 2);
    // Points stay available (96 per inch of the source picture).
    TWatermark pt = w;
    pt.SizeInPoints = true;
    pt.Size = 36;
    EXPECT_EQ(TextPixelSize(pt, g), 48);

    // An outline widens the picture on every side and darkens around the glyphs; a shadow
    // widens it on its side.
    TWatermark outlined = w;
    outlined.Color = qRgb(255, 255, 255);
    outlined.HasOutline = true;
    outlined.OutlineWidth = 5;  // 3.6 pixels
    const QImage o = RenderTextPicture(outlined, g, error);
    EXPECT_EQ(o.width(), plain.width() + 2 * 5);
    EXPECT_EQ(o.height(), plain.height() + 2 * 5);
    int black = 0;
    for (int y = 0; y < o.height(); ++y)
        for (int x = 0; x < o.width(); ++x)
            black += qAlpha(o.pixel(x, y)) == 255 && qRed(o.pixel(x, y)) < 20;
    EXPECT_GT(black, 200);
    TWatermark shadowed = w;
    shadowed.HasShadow = true;
    shadowed.ShadowDx = 10;  // 7.2 pixels right
    shadowed.ShadowDy = -5;  // 3.6 up
    const QImage s = RenderTextPicture(shadowed, g, error);
    EXPECT_EQ(s.width(), plain.width() + 8);
    EXPECT_EQ(s.height(), plain.height() + 4);
    // A part of the picture is that part of the whole, drawn alone.
    QRect part(40, 10, 90, 50);
    QSize whole;
    const QImage cut = RenderTextPart(outlined, g, part, whole, error);
    EXPECT_EQ(whole, o.size());
    EXPECT_EQ(part, QRect(40, 10, 90, 50));
    EXPECT_EQ(cut, o.copy(part));
    part = QRect(o.width() - 10, 0, 100, 100);
    EXPECT_EQ(RenderTextPart(outlined, g, part, whole, error).size(), QSize(10, o.height()))
        << "cut to the picture";
    // With a background the whole picture is opaque.
    TWatermark boxed = w;
    boxed.Background = qRgb(0, 0, 128);
    const QImage b = RenderTextPicture(boxed, g, error);
    EXPECT_EQ(qAlpha(b.pixel(0, 0)), 255);
    EXPECT_EQ(b.pixel(0, 0), qRgb(0, 0, 128));

    // Longer or larger than any frame: refused with a message, not drawn for minutes or
    // gigabytes.
    TWatermark huge = pt;
    huge.Size = 1000;
    huge.Text = std::string(2000, 'W');
    EXPECT_TRUE(RenderTextPicture(huge, g, error).isNull());
    EXPECT_NE(error.find("too large to draw"), std::string::npos) << error;
    huge.Text = std::string(kMaxTextLength + 1, 'a');
    EXPECT_TRUE(RenderTextPicture(huge, g, error).isNull());
    EXPECT_NE(error.find("too long to draw"), std::string::npos) << error;
    TWatermark empty = w;
    empty.Text.clear();
    EXPECT_TRUE(RenderTextPicture(empty, g, error).isNull());
    EXPECT_EQ(error, "");
}

TEST(PreparedWatermarks, ImagesResampledToTheirWidth) {
    QImage logo(200, 100, QImage::Format_ARGB32);
    logo.fill(qRgba(0, 0, 255, 255));
    QTemporaryFile file(QString::fromStdString(velloran_test::TempPath("wide-XXXXXX.png")));
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(logo.save(&file, "PNG"));
    file.close();
    TWatermark w;
    w.Kind = wkImage;
    w.File = file.fileName().toStdString();
    std::string error;
    EXPECT_EQ(RenderWatermark(w, WholeFrame(1000, 500), error).size(), QSize(200, 100));
    w.WidthPercent = 10;
    EXPECT_EQ(RenderWatermark(w, WholeFrame(1000, 500), error).size(), QSize(100, 50));
    EXPECT_EQ(RenderWatermark(w, WholeFrame(3840, 2160), error).size(), QSize(384, 192));
    w.WidthPercent.reset();
    w.WidthPx = 50;
    EXPECT_EQ(RenderWatermark(w, WholeFrame(1000, 500), error).size(), QSize(50, 25));
}

// BT.601 limited range, as the planes' way converts.
void ToYuv(int r, int g, int b, double& y, double& u, double& v) {
    const double yy = (0.299 * r + 0.587 * g + 0.114 * b) / 255.0;
    y = 16 + 219 * yy;
    u = 128 + 224 * (b / 255.0 - yy) / 1.772;
    v = 128 + 224 * (r / 255.0 - yy) / 1.402;
}

TEST(PreparedWatermarks, PlanesGetWhatTheBitmapGets) {
    // A text with outline over a picture of noise, drawn both ways: into 24-bit RGB then
    // converted, and straight into 4:4:4 and 4:2:0 planes. They agree within rounding.
    const int w = 96, h = 48;
    const TNoise rgb(w, h, 7);
    TlvFilesRecord job;
    job.Watermarks.push_back(std::make_unique<TWmRec>());
    TWmRec& r = *job.Watermarks[0];
    r.Mark.Text = "Ag";
    r.Mark.Color = qRgb(250, 200, 20);
    r.Mark.HasOutline = true;
    r.Mark.Size = 60;
    r.Mark.Opacity = 200;
    r.Mark.Anchor = TAnchor::Center;
    std::string error;
    ASSERT_TRUE(PrepareWatermark(r, WholeFrame(w, h), error)) << error;
    TBitmap drawn(w, h, pf24bit);
    for (int y = 0; y < h; ++y)
        std::memcpy(drawn.ScanLine(y), rgb.ScanLine(y), size_t(w) * 3);
    DrawWatermarks(job, drawn, 0);

    for (const int shift : {0, 1}) {
        SCOPED_TRACE(shift ? "4:2:0" : "4:4:4");
        const int cw = w >> shift, ch = h >> shift;
        std::vector<uint8_t> Y(size_t(w) * h), U(size_t(cw) * ch), V(size_t(cw) * ch);
        auto fill = [&](const TBitmap& from, std::vector<uint8_t>& y, std::vector<uint8_t>& u,
                        std::vector<uint8_t>& v) {
            std::vector<double> su(U.size()), sv(U.size());
            for (int py = 0; py < h; ++py)
                for (int px = 0; px < w; ++px) {
                    const uint8_t* p = from.ScanLine(py) + px * 3;
                    double yy, uu, vv;
                    ToYuv(p[2], p[1], p[0], yy, uu, vv);
                    y[size_t(py) * w + px] = uint8_t(std::lround(yy));
                    const size_t c = size_t(py >> shift) * cw + size_t(px >> shift);
                    su[c] += uu;
                    sv[c] += vv;
                }
            const double n = double(1 << (2 * shift));
            for (size_t c = 0; c < su.size(); ++c) {
                u[c] = uint8_t(std::lround(su[c] / n));
                v[c] = uint8_t(std::lround(sv[c] / n));
            }
        };
        fill(rgb, Y, U, V);
        std::vector<uint8_t> EY(Y.size()), EU(U.size()), EV(V.size());
        fill(drawn, EY, EU, EV);
        TPlanes planes;
        planes.Data[0] = Y.data();
        planes.Data[1] = U.data();
        planes.Data[2] = V.data();
        planes.Linesize[0] = w;
        planes.Linesize[1] = planes.Linesize[2] = cw;
        planes.Width = w;
        planes.Height = h;
        planes.ChromaShiftX = planes.ChromaShiftY = shift;
        ASSERT_TRUE(DrawWatermarksOnPlanes(job, planes, 0));
        int worst_y = 0, worst_c = 0, changed = 0;
        double sum_c = 0;
        for (size_t i = 0; i < Y.size(); ++i)
            worst_y = std::max(worst_y, std::abs(int(Y[i]) - int(EY[i])));
        for (size_t i = 0; i < U.size(); ++i) {
            const int du = std::abs(int(U[i]) - int(EU[i])), dv = std::abs(int(V[i]) - int(EV[i]));
            worst_c = std::max({worst_c, du, dv});
            sum_c += du + dv;
        }
        fill(rgb, EY, EU, EV);
        for (size_t i = 0; i < Y.size(); ++i)
            changed += Y[i] != EY[i];
        EXPECT_LE(worst_y, 2);
        // 4:4:4 within rounding; 4:2:0 blends a sample's average over a noise picture whose
        // four pixels differ widely, where the glyphs' edges cross a sample.
        EXPECT_LE(worst_c, shift ? 24 : 3);
        EXPECT_LT(sum_c / double(2 * U.size()), shift ? 1.0 : 0.6);
        EXPECT_GT(changed, 100) << "the text is there";
    }
    // A layout it does not draw on: nothing drawn, and said so.
    TPlanes odd;
    odd.Bits = 8;
    EXPECT_FALSE(DrawWatermarksOnPlanes(job, odd, 0));
}

// The planes' blend rule, exactly, for every sample value under every weight, at full
// opacity and at points of a fade, in 8 and 10 bits: a white mark (luma 255, or 1020 in 10
// bits, chroma at the middle) whose weight grows along the rows over a picture whose samples
// grow down the columns.
TEST(PreparedWatermarks, PlanesBlendEveryValueAndWeightExactly) {
    const int n = 256;
    TlvFilesRecord job;
    job.Watermarks.push_back(std::make_unique<TWmRec>());
    TWmRec& r = *job.Watermarks[0];
    r.Mark.FadeInUs = 256;  // the fade at t microseconds is t / 256
    r.Picture.Width = r.Picture.Height = n;
    r.Picture.Pixels.resize(size_t(n) * n * 4, 255);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            r.Picture.Pixels[(size_t(y) * n + size_t(x)) * 4 + 3] = uint8_t(x);
    for (const int bits : {8, 10}) {
        for (const int fade : {256, 255, 128, 1}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits, fade " << fade);
            const int scale = 1 << (bits - 8);
            const size_t sample = bits > 8 ? 2 : 1;
            std::vector<uint8_t> planes_data[3];
            TPlanes planes;
            for (int p = 0; p < 3; ++p) {
                planes_data[p].resize(size_t(n) * n * sample);
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x) {
                        const int v = y * scale;
                        uint8_t* at = planes_data[p].data() + (size_t(y) * n + size_t(x)) * sample;
                        if (sample == 1)
                            *at = uint8_t(v);
                        else
                            std::memcpy(at, &v, 2);  // little-endian
                    }
                planes.Data[p] = planes_data[p].data();
                planes.Linesize[p] = int(size_t(n) * sample);
            }
            planes.Width = planes.Height = n;
            planes.ChromaShiftX = planes.ChromaShiftY = 0;
            planes.Bits = bits;
            planes.FullRange = true;
            ASSERT_TRUE(DrawWatermarksOnPlanes(job, planes, fade == 256 ? 1000 : fade));
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x) {
                        const int weight = fade == 256 ? x : (x * fade + 128) >> 8;
                        const int mark = p == 0 ? 255 * scale : 128 * scale;
                        const int expected = ((256 - weight) * y * scale + weight * mark) >> 8;
                        const uint8_t* at =
                            planes_data[p].data() + (size_t(y) * n + size_t(x)) * sample;
                        int got = *at;
                        if (sample == 2) got = at[0] | at[1] << 8;
                        ASSERT_EQ(got, expected)
                            << "plane " << p << " value " << y * scale << " weight " << x;
                    }
        }
    }
}

}  // namespace
