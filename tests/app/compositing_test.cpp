// Compositing of watermarks onto frame bitmaps: the blend rule with its clipping, and the
// watermarks prepared once per conversion against the per-frame way (a text drawn anew on
// every frame into a bitmap of its own, then blended).
#include "app/Compositing.h"
#include "common/TestSupport.h"

#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <cstdlib>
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

int MaxDifference(const TBitmap& a, const TBitmap& b) {
    int worst = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width() * 3; ++x)
            worst = std::max(worst, std::abs(int(a.ScanLine(y)[x]) - int(b.ScanLine(y)[x])));
    return worst;
}

int ChangedPixels(const TBitmap& a, const TBitmap& b) {
    int n = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            n += std::memcmp(a.ScanLine(y) + x * 3, b.ScanLine(y) + x * 3, 3) != 0;
    return n;
}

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

// The per-frame way: a bitmap of the watermark's size, filled with the background or with the
// frame's pixels under it, the text drawn on it, then blended.
void DrawTextPerFrame(TBitmap& frame, const TWmRec& w) {
    TBitmap temp(w.TextWidth, w.TextHeight, pf24bit);
    QImage canvas(w.TextWidth, w.TextHeight, QImage::Format_RGB32);
    for (int y = 0; y < w.TextHeight; ++y)
        for (int x = 0; x < w.TextWidth; ++x) {
            QRgb c = w.BackColor;
            const int fx = w.TextLeft + x, fy = w.TextTop + y;
            if (!w.HasBackColor) {
                c = qRgb(0, 0, 0);
                if (fx >= 0 && fx < frame.Width() && fy >= 0 && fy < frame.Height()) {
                    const uint8_t* p = frame.ScanLine(fy) + fx * 3;
                    c = qRgb(p[2], p[1], p[0]);
                }
            }
            canvas.setPixel(x, y, c);
        }
    DrawTextTransparent(canvas, w.Font, QString::fromStdString(w.Text));
    for (int y = 0; y < w.TextHeight; ++y)
        for (int x = 0; x < w.TextWidth; ++x) {
            const QRgb c = canvas.pixel(x, y);
            uint8_t* p = temp.ScanLine(y) + x * 3;
            p[0] = uint8_t(qBlue(c));
            p[1] = uint8_t(qGreen(c));
            p[2] = uint8_t(qRed(c));
        }
    BlendBitmap(frame, temp, w.TextLeft, w.TextTop, w.TextAlpha);
}

TEST(PreparedWatermarks, MatchThePerFrameWayWithinOne) {
    const int fw = 96, fh = 40;
    TWmFont font{"DejaVu Sans", 14, fsBold | fsUnderline, qRgb(250, 240, 20)};
    const QString text = "Wq, 42";
    const QSize extent = TextExtent(font, text);
    ASSERT_GT(extent.width(), 20);
    // Inside, at position 0, and cut at every edge.
    const QPoint places[] = {{10, 5},
                             {0, 0},
                             {-extent.width() / 2, 8},
                             {4, -extent.height() / 2},
                             {fw - extent.width() / 2, 12},
                             {20, fh - extent.height() / 2},
                             {fw + 1, 0}};
    for (const bool background : {false, true})
        for (const int alpha : {0, 128, 255})
            for (const QPoint& at : places)
                for (const unsigned seed : {7u, 8u}) {
                    SCOPED_TRACE(testing::Message()
                                 << "background " << background << " alpha " << alpha << " at "
                                 << at.x() << "," << at.y() << " frame " << seed);
                    TWmRec w;
                    w.Kind = 0;
                    w.Text = text.toStdString();
                    w.Font = font;
                    w.TextLeft = at.x();
                    w.TextTop = at.y();
                    w.TextWidth = extent.width();
                    w.TextHeight = extent.height();
                    w.TextAlpha = alpha;
                    w.HasBackColor = background;
                    w.BackColor = qRgb(20, 60, 200);
                    w.StartTime = 0;
                    w.EndTime = 10;
                    std::string error;
                    ASSERT_TRUE(PrepareWatermark(w, error)) << error;

                    const TNoise original(fw, fh, seed);
                    TNoise reference(fw, fh, seed);
                    DrawTextPerFrame(reference, w);
                    TNoise prepared(fw, fh, seed);
                    TlvFilesRecord job;
                    job.Watermarks.push_back(std::make_unique<TWmRec>());
                    *job.Watermarks[0] = w;
                    DrawWatermarks(job, prepared, 3'500'000);

                    EXPECT_LE(MaxDifference(prepared, reference), 1);
                    const bool visible = alpha > 0 && at.x() < fw;
                    EXPECT_EQ(ChangedPixels(prepared, original) > 0, visible);
                    if (!background) {
                        // Pixels between the glyphs keep their exact values.
                        const QImage coverage = TextCoverage(font, text);
                        for (int y = 0; y < fh; ++y)
                            for (int x = 0; x < fw; ++x) {
                                const int cx = x - at.x(), cy = y - at.y();
                                const bool glyph = cx >= 0 && cy >= 0 && cx < coverage.width() &&
                                                   cy < coverage.height() &&
                                                   coverage.constScanLine(cy)[cx] > 0;
                                if (glyph) continue;
                                ASSERT_EQ(std::memcmp(prepared.ScanLine(y) + x * 3,
                                                      original.ScanLine(y) + x * 3, 3),
                                          0)
                                    << "pixel " << x << "," << y;
                            }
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

    TWmRec w;
    w.Kind = 1;
    w.ImageFile = file.fileName().toStdString();
    w.ImageAlpha = 200;
    w.ImageLeft = 1;
    w.ImageTop = 1;
    std::string error;
    ASSERT_TRUE(PrepareWatermark(w, error)) << error;
    // Read once, when the job is prepared: the file going away afterwards changes nothing.
    ASSERT_TRUE(file.remove());
    TlvFilesRecord job;
    job.Watermarks.push_back(std::make_unique<TWmRec>());
    *job.Watermarks[0] = w;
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
    w.ImageFile = "/nonexistent/logo.png";
    EXPECT_FALSE(PrepareWatermark(w, error));
    EXPECT_NE(error.find("/nonexistent/logo.png"), std::string::npos) << error;
}

}  // namespace
