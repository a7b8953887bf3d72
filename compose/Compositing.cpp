/*
 * Sets up conversion jobs, turns each watermark (rendered text or an image file) into a cropped
 * picture of colour plus blend weight, and blends those pictures onto video frames.
 * PrepareWatermark or PrepareFromPicture runs first and fills a TWmRec's Picture, Left and Top.
 * DrawWatermarks then blends that picture onto 24- or 32-bit bitmaps. DrawWatermarksOnPlanes
 * instead converts it once per plane layout into luma and chroma values with weights, caches them
 * in PlaneForms, and blends them into YUV planes. Each blend computes ((256 - weight) * old +
 * weight * new) >> 8, with the weight scaled by the fade FadeAt gives for the frame's time.
 */
#include "compose/Compositing.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <cstdlib>

void InitJob(TlvFilesRecord& job, const std::string& file_name, int64_t duration_us) {
    job.ListIndex = 0;
    job.FileName = file_name;
    job.OutputFileName.clear();
    // A negative duration is clamped to 0. DurationSeconds truncates, so 2,999,999 µs gives 2.
    job.DurationUs = std::max<int64_t>(duration_us, 0);
    job.DurationSeconds = int(job.DurationUs / 1000000);
    job.RangeStart = job.RangeEnd = 0;
    job.RangeMode = "full";
    std::fill(std::begin(job.Margins), std::end(job.Margins), 0);
    job.Brightness = 255;
    job.Contrast = 0;
    job.Saturation = 255;
    job.Lightness = 0;
    job.Flags[0] = job.Flags[1] = false;
}

QImage ReadWatermarkImage(const std::string& path, std::string& error) {
    QImageReader reader(QString::fromStdString(path));
    // Applies the orientation the file records, so the picture stands as image viewers show it.
    reader.setAutoTransform(true);
    // The format is taken before reading so that a BMP can be told apart below.
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull()) {
        error = reader.errorString().toStdString();
        return {};
    }
    error.clear();
    // A BMP shows opaque whatever its fourth byte holds, as the desktop's readers show it.
    if (format == "bmp" || !image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32);
    // Straight, not premultiplied, ARGB32, so PictureOf can read qAlpha and the colour channels
    // directly.
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage RenderWatermark(const TWatermark& w, const TFrameGeometry& g, std::string& error,
                       const TRenderProgress& progress) {
    // Cleared first: callers tell failure from an empty result by a non-empty error.
    error.clear();
    if (w.Kind == wkText) return RenderTextPicture(w, g, error, progress);
    // An image item without a file name yields a null picture and no error, which callers treat as
    // nothing to draw.
    if (w.File.empty()) return {};
    std::string why;
    QImage image = ReadWatermarkImage(w.File, why);
    if (image.isNull()) {
        error = "Cannot read the image file \"" + w.File + "\": " + why + ".";
        return {};
    }
    // Width is the file's own unless set: a percent of the visible width (25% of 1920 gives 480)
    // or a fixed pixel count. Width is at least 1.
    int width = image.width();
    if (w.WidthPercent)
        width = int(std::lround(*w.WidthPercent * g.Visible.Width / 100.0));
    else if (w.WidthPx)
        width = *w.WidthPx;
    width = std::max(width, 1);
    // Height keeps the file's aspect ratio: an 800 x 600 file drawn 480 wide becomes 360 high. The
    // max(1, ...) keeps the division defined.
    const int height =
        std::max(1, int(std::lround(double(width) * image.height() / std::max(1, image.width()))));
    if (width > kMaxImageSide || height > kMaxImageSide) {
        error = "The image \"" + w.File + "\" is too large to draw at " + std::to_string(width) +
                " x " + std::to_string(height) + " pixels (at most " +
                std::to_string(kMaxImageSide) + " a side).";
        return {};
    }
    // At the file's own size the picture is returned as read, with no resampling.
    if (width == image.width() && height == image.height()) return image;
    // Resampled once per job with premultiplied alpha, so transparent pixels lend no colour
    // to the edges.
    QImage scaled = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                        .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Qt returns a null image when the scaled picture cannot be allocated.
    if (scaled.isNull()) {
        error = "The image \"" + w.File + "\" cannot be drawn: its picture of " +
                std::to_string(width) + " x " + std::to_string(height) +
                " pixels cannot be allocated.";
        return {};
    }
    // Back to straight ARGB32, the form PictureOf expects.
    return scaled.convertToFormat(QImage::Format_ARGB32);
}

namespace {

// Weight of a pixel of coverage (or alpha) `a` in a watermark of opacity `alpha`.
int Weight(int alpha, int a) {
    // Rounded to nearest. Opacity 128 on a fully opaque pixel gives 128, and 255 on 255 gives 255.
    // Opacity 1 on alpha 127 gives (127 + 127) / 255 = 0, so that pixel is dropped.
    return (alpha * a + 127) / 255;
}

// The picture's pixels as colour and weight, cropped to the weights above 0.
TWmPicture PictureOf(const QImage& image, int opacity) {
    TWmPicture p;
    const int width = image.width(), height = image.height();
    // left starts past the right edge and right at 0 so the min/max below shrink onto the found
    // pixels. top = -1 means no row with a visible pixel yet.
    int left = width, right = 0, top = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int first = -1, last = -1;
        for (int x = 0; x < width; ++x)
            if (Weight(opacity, qAlpha(row[x]))) {
                if (first < 0) first = x;
                last = x;
            }
        // Rows with nothing visible do not move the bounds, but rows between visible ones are
        // still copied into the rectangle.
        if (first < 0) continue;
        left = std::min(left, first);
        right = std::max(right, last + 1);
        if (top < 0) top = y;
        bottom = y + 1;
    }
    // With no visible pixel the picture stays empty (Width 0), which Empty() reports and every
    // draw function skips.
    if (top < 0) return p;
    p.Left = left;
    p.Top = top;
    p.Width = right - left;
    p.Height = bottom - top;
    // Four bytes per pixel, rows packed at Width * 4 bytes with no padding.
    p.Pixels.resize(size_t(p.Width) * size_t(p.Height) * 4);
    for (int y = 0; y < p.Height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(top + y)) + left;
        uint8_t* out = p.Pixels.data() + size_t(y) * size_t(p.Width) * 4;
        for (int x = 0; x < p.Width; ++x) {
            // B, G, R order, the byte order of the 24- and 32-bit bitmaps, so BlendPicture can mix
            // channel k with channel k.
            out[x * 4 + 0] = uint8_t(qBlue(row[x]));
            out[x * 4 + 1] = uint8_t(qGreen(row[x]));
            out[x * 4 + 2] = uint8_t(qRed(row[x]));
            // The fourth byte holds the weight with opacity already applied, not the file's alpha.
            out[x * 4 + 3] = uint8_t(Weight(opacity, qAlpha(row[x])));
        }
    }
    return p;
}

// Rows or columns of a source of `source_size` at `at` (may be negative) that fall inside a
// destination of `destination_size`: the count, and the first source and destination index.
struct TSpan {
    int count, source, destination;
};

TSpan Clip(int at, int source_size, int destination_size) {
    TSpan s;
    if (at >= 0) {
        // With at = 95, a source of 10 and a destination of 100, count is 5. A source wholly
        // outside gives a count of 0 or less, which every caller checks.
        s.count = source_size + at < destination_size ? source_size : destination_size - at;
        s.source = 0;
        s.destination = at;
    } else {
        // With at = -3 and a source of 10, the first 3 rows are cut: count 7 from source index 3
        // to destination index 0.
        const int cut = std::abs(at);
        s.count = source_size - cut < destination_size ? source_size - cut : destination_size;
        s.source = cut;
        s.destination = 0;
    }
    return s;
}

int BytesPerPixel(const TBitmap& b) {
    switch (b.PixelFormat()) {
    case pf24bit:
        return 3;
    case pf32bit:
        return 4;
    default:
        // 0 marks a pixel format the blend functions leave alone.
        return 0;
    }
}

}  // namespace

void PrepareFromPicture(TWmRec& r, const QImage& picture, const TFrameGeometry& g) {
    // Reset first so an empty or unreadable item keeps nothing from an earlier conversion.
    // PlaneForms are cleared because they are derived from the old Picture.
    r.Picture = TWmPicture{};
    r.PlaneForms.clear();
    r.Left = r.Top = 0;
    if (picture.isNull()) return;
    // Placement uses the whole picture's size, so Left and Top are set even when opacity leaves
    // nothing to draw.
    PlaceWatermark(r.Mark, picture.width(), picture.height(), g, r.Left, r.Top);
    if (r.Mark.Opacity <= 0) return;
    // Opacity is clamped to 255 so weights stay within one byte.
    r.Picture = PictureOf(picture, std::min(r.Mark.Opacity, 255));
}

bool PrepareWatermark(TWmRec& r, const TFrameGeometry& g, std::string& error,
                      const TRenderProgress& progress) {
    r.Picture = TWmPicture{};
    r.PlaneForms.clear();
    r.Left = r.Top = 0;
    if (r.Mark.Kind == wkText) {
        // The whole picture's size places it; only the part that lands on the frame is drawn.
        QRect part;
        QSize whole;
        // This first call is used only for `whole` and `error`; its returned picture is ignored.
        RenderTextPart(r.Mark, g, part, whole, error);
        if (!error.empty()) return false;
        // An empty text measures as an empty size and counts as success with nothing to draw.
        if (whole.isEmpty()) return true;
        PlaceWatermark(r.Mark, whole.width(), whole.height(), g, r.Left, r.Top);
        // A frame of unknown size (placing needed none of it) takes the whole picture.
        part = g.Width > 0 && g.Height > 0 ? QRect(-r.Left, -r.Top, g.Width, g.Height)
                                           : QRect(QPoint(0, 0), whole);
        const QImage picture = RenderTextPart(r.Mark, g, part, whole, error, progress);
        if (!error.empty()) return false;
        if (picture.isNull() || r.Mark.Opacity <= 0) return true;
        r.Picture = PictureOf(picture, std::min(r.Mark.Opacity, 255));
        // PictureOf crops relative to the rendered part, so adding the part's corner makes
        // Picture.Left and Top relative to the whole picture's corner. BlendPicture then adds
        // r.Left and r.Top to reach frame coordinates.
        r.Picture.Left += part.left();
        r.Picture.Top += part.top();
        return true;
    }
    const QImage picture = RenderWatermark(r.Mark, g, error, progress);
    if (!error.empty()) return false;
    PrepareFromPicture(r, picture, g);
    return true;
}

void BlendBitmap(TBitmap& destination, const TBitmap& source, int x, int y, int alpha) {
    // Both bitmaps must be 24 or 32 bits per pixel; any other depth returns with nothing drawn.
    const int dbpp = BytesPerPixel(destination), sbpp = BytesPerPixel(source);
    if (!dbpp || !sbpp) return;
    const TSpan rows = Clip(y, source.Height(), destination.Height());
    const TSpan cols = Clip(x, source.Width(), destination.Width());
    if (rows.count <= 0 || cols.count <= 0) return;
    // alpha 256 replaces the destination and 0 leaves it as it is. With alpha 128, a destination
    // of 200 and a source of 100 give (128 * 200 + 128 * 100) >> 8 = 150.
    const int keep = 256 - alpha;
    // Only the watermark's columns: a frame mirrored on demand converts just those.
    uint8_t* drow = destination.ScanLines(rows.destination, rows.count, cols.destination,
                                          cols.destination + cols.count);
    // The returned pointer is the first requested row; later rows are reached by stepping
    // RowBytes.
    for (int r = 0; r < rows.count; ++r, drow += destination.RowBytes()) {
        // The source may have a different depth, so its offset uses its own bytes per pixel.
        const uint8_t* s = source.ScanLine(rows.source + r) + cols.source * sbpp;
        uint8_t* d = drow + cols.destination * dbpp;
        for (int c = 0; c < cols.count; ++c, s += sbpp, d += dbpp)
            for (int k = 0; k < 3; ++k)
                d[k] = uint8_t((keep * d[k] + alpha * s[k]) >> 8);
    }
}

void BlendPicture(TBitmap& destination, const TWmPicture& picture, int x, int y, int fade) {
    const int dbpp = BytesPerPixel(destination);
    if (!dbpp || picture.Empty() || fade <= 0) return;
    // The picture's crop offset is added so only its stored rectangle is clipped against the
    // frame.
    const TSpan rows = Clip(y + picture.Top, picture.Height, destination.Height());
    const TSpan cols = Clip(x + picture.Left, picture.Width, destination.Width());
    if (rows.count <= 0 || cols.count <= 0) return;
    // Only the watermark's columns: a frame mirrored on demand converts just those.
    uint8_t* drow = destination.ScanLines(rows.destination, rows.count, cols.destination,
                                          cols.destination + cols.count);
    for (int r = 0; r < rows.count; ++r, drow += destination.RowBytes()) {
        const uint8_t* s =
            picture.Pixels.data() +
            (size_t(rows.source + r) * size_t(picture.Width) + size_t(cols.source)) * 4;
        uint8_t* d = drow + cols.destination * dbpp;
        for (int c = 0; c < cols.count; ++c, s += 4, d += dbpp) {
            // At full fade the stored weight is used as is; otherwise it is scaled with rounding.
            // Weight 200 at fade 128 gives (25600 + 128) >> 8 = 100.
            const int weight = fade >= 256 ? s[3] : (s[3] * fade + 128) >> 8;
            // Pixels of weight 0 are skipped; the destination keeps its bytes.
            if (weight == 0) continue;
            const int keep = 256 - weight;
            d[0] = uint8_t((keep * d[0] + weight * s[0]) >> 8);
            d[1] = uint8_t((keep * d[1] + weight * s[1]) >> 8);
            d[2] = uint8_t((keep * d[2] + weight * s[2]) >> 8);
        }
    }
}

void DrawWatermarks(const TlvFilesRecord& job, TBitmap& frame, int64_t pts_us) {
    // Slots are drawn in vector order, so later watermarks cover earlier ones. Empty slots and
    // empty pictures are skipped.
    for (const std::unique_ptr<TWmRec>& slot : job.Watermarks) {
        if (!slot || slot->Picture.Empty()) continue;
        const int fade = FadeAt(slot->Mark, pts_us, job.DurationUs);
        if (fade > 0) BlendPicture(frame, slot->Picture, slot->Left, slot->Top, fade);
    }
}

// ---- planes ----

namespace {

// The picture converted to the planes' layout and matrix, at its place on the frame.
TPlaneMark MakePlaneMark(const TWmRec& r, const TPlanes& planes) {
    TPlaneMark m;
    m.ChromaShiftX = planes.ChromaShiftX;
    m.ChromaShiftY = planes.ChromaShiftY;
    m.Bits = planes.Bits;
    m.FullRange = planes.FullRange;
    m.Bt709 = planes.Bt709;
    const TWmPicture& p = r.Picture;
    m.X = r.Left + p.Left;
    m.Y = r.Top + p.Top;
    m.W = p.Width;
    m.H = p.Height;
    // Luma coefficients of BT.709 or BT.601, as the planes' matrix says.
    const double kr = planes.Bt709 ? 0.2126 : 0.299, kb = planes.Bt709 ? 0.0722 : 0.114;
    // Values are worked out on the 8-bit scale and then multiplied: at 10 bits the scale is 4, so
    // limited-range white 235 becomes 940.
    const double scale = double(1 << (planes.Bits - 8));
    // Limited range maps luma 0..1 onto 16..235 and chroma onto 224 steps around 128. Full range
    // uses 0..255 for both.
    const double y_off = planes.FullRange ? 0 : 16, y_range = planes.FullRange ? 255 : 219;
    const double c_range = planes.FullRange ? 255 : 224;
    const size_t n = size_t(m.W) * size_t(m.H);
    m.Luma.resize(n);
    m.LumaWeight.resize(n);
    std::vector<double> cb(n), cr(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* px = p.Pixels.data() + i * 4;
        const double b = px[0] / 255.0, g = px[1] / 255.0, rr = px[2] / 255.0;
        const double y = kr * rr + (1 - kr - kb) * g + kb * b;
        m.Luma[i] = uint16_t(std::lround((y_off + y_range * y) * scale));
        // Grey gives 128 * scale. Pure blue in limited range gives 128 + 224 * (1 - kb) / (2 * (1
        // - kb)) = 240.
        cb[i] = (128 + c_range * (b - y) / (2 * (1 - kb))) * scale;
        cr[i] = (128 + c_range * (rr - y) / (2 * (1 - kr))) * scale;
        m.LumaWeight[i] = px[3];
    }
    // Chroma samples: the box of luma pixels each covers, colour averaged by weight.
    const int sx = planes.ChromaShiftX, sy = planes.ChromaShiftY;
    // Chroma coordinates come from the luma ones by the subsampling shift. For X = 5, W = 4 and sx
    // = 1, luma columns 5..8 map to chroma 2..4, so CX = 2 and CW = 3.
    m.CX = m.X >> sx;
    m.CY = m.Y >> sy;
    m.CW = ((m.X + m.W - 1) >> sx) - m.CX + 1;
    m.CH = ((m.Y + m.H - 1) >> sy) - m.CY + 1;
    const size_t cn = size_t(m.CW) * size_t(m.CH);
    m.Cb.assign(cn, 0);
    m.Cr.assign(cn, 0);
    m.ChromaWeight.assign(cn, 0);
    std::vector<double> sum_w(cn, 0), sum_b(cn, 0), sum_r(cn, 0);
    for (int y = 0; y < m.H; ++y)
        for (int x = 0; x < m.W; ++x) {
            const size_t i = size_t(y) * size_t(m.W) + size_t(x);
            // The chroma sample whose box holds this luma pixel, as an index into the CW-wide
            // chroma arrays.
            const size_t c =
                size_t(((m.Y + y) >> sy) - m.CY) * size_t(m.CW) + size_t(((m.X + x) >> sx) - m.CX);
            const double wgt = m.LumaWeight[i];
            sum_w[c] += wgt;
            sum_b[c] += wgt * cb[i];
            sum_r[c] += wgt * cr[i];
        }
    // The number of luma pixels in one chroma sample's box: 4 for 4:2:0, 2 for 4:2:2, 1 for 4:4:4.
    const double per_sample = double(1 << (sx + sy));
    for (size_t c = 0; c < cn; ++c) {
        // Samples with no weight keep value 0 and weight 0 and leave the plane unchanged.
        if (sum_w[c] <= 0) continue;
        // The mean weight over the full box. In 4:2:0, two fully weighted pixels (255) out of four
        // give 128, so edges and transparent parts blend more lightly.
        m.ChromaWeight[c] = uint16_t(std::lround(sum_w[c] / per_sample));
        // Colour is averaged by weight, so transparent pixels lend no colour to a sample.
        m.Cb[c] = uint16_t(std::lround(sum_b[c] / sum_w[c]));
        m.Cr[c] = uint16_t(std::lround(sum_r[c] / sum_w[c]));
    }
    return m;
}

// T is uint8_t for 8-bit planes and uint16_t above. step is 2 for interleaved chroma and 1
// otherwise.
template <class T>
void BlendPlane(uint8_t* data, int linesize, int step, int plane_w, int plane_h, int x0, int y0,
                int w, int h, const uint16_t* values, const uint16_t* weights, int fade) {
    const TSpan rows = Clip(y0, h, plane_h);
    const TSpan cols = Clip(x0, w, plane_w);
    if (rows.count <= 0 || cols.count <= 0) return;
    for (int r = 0; r < rows.count; ++r) {
        // linesize is in bytes and step in samples of T, hence the cast between the two offsets.
        T* d = reinterpret_cast<T*>(data + ptrdiff_t(rows.destination + r) * linesize) +
               ptrdiff_t(cols.destination) * step;
        // values and weights are w samples wide and indexed from the clipped source corner.
        const size_t at = size_t(rows.source + r) * size_t(w) + size_t(cols.source);
        const uint16_t* v = values + at;
        const uint16_t* wt = weights + at;
        // No branch per pixel: a weight of 0 leaves the sample as it is ((256 * d) >> 8), and
        // the loops vectorise.
        if constexpr (sizeof(T) == 1) {
            // 8-bit samples and values: every step, (256 - weight) * d + weight * v and
            // weight * fade + 128 included, stays below 65536, so the loops work in 16 bits,
            // twice the samples per vector of 32-bit arithmetic, with the same results.
            if (fade >= 256) {
                for (int c = 0; c < cols.count; ++c) {
                    const uint16_t weight = wt[c];
                    d[c * step] =
                        T(uint16_t(uint16_t(256 - weight) * d[c * step] + weight * v[c]) >> 8);
                }
            } else {
                const uint16_t f = uint16_t(fade);
                for (int c = 0; c < cols.count; ++c) {
                    const uint16_t weight = uint16_t(uint16_t(wt[c] * f + 128) >> 8);
                    d[c * step] =
                        T(uint16_t(uint16_t(256 - weight) * d[c * step] + weight * v[c]) >> 8);
                }
            }
        } else if (fade >= 256) {
            // Samples above 8 bits use 32-bit arithmetic: 256 * 65535 fits easily.
            for (int c = 0; c < cols.count; ++c) {
                const uint32_t weight = wt[c];
                d[c * step] = T(((256 - weight) * d[c * step] + weight * v[c]) >> 8);
            }
        } else {
            for (int c = 0; c < cols.count; ++c) {
                // The same rounding of weight times fade as BlendPicture.
                const uint32_t weight = (uint32_t(wt[c]) * uint32_t(fade) + 128) >> 8;
                d[c * step] = T(((256 - weight) * d[c * step] + weight * v[c]) >> 8);
            }
        }
    }
}

// Compares every TPlanes field MakePlaneMark reads apart from the data, so a cached form is reused
// only for the same subsampling, depth, range and matrix.
bool SameLayout(const TPlaneMark& m, const TPlanes& p) {
    return m.ChromaShiftX == p.ChromaShiftX && m.ChromaShiftY == p.ChromaShiftY &&
           m.Bits == p.Bits && m.FullRange == p.FullRange && m.Bt709 == p.Bt709;
}

template <class T> void BlendMark(const TPlaneMark& m, const TPlanes& p, int fade) {
    BlendPlane<T>(p.Data[0], p.Linesize[0], 1, p.Width, p.Height, m.X, m.Y, m.W, m.H, m.Luma.data(),
                  m.LumaWeight.data(), fade);
    // Chroma plane sizes round up: a width of 1921 with sx = 1 gives 961 samples.
    const int cw = (p.Width + (1 << p.ChromaShiftX) - 1) >> p.ChromaShiftX;
    const int ch = (p.Height + (1 << p.ChromaShiftY) - 1) >> p.ChromaShiftY;
    // In NV12 or NV21, U and V alternate in one plane, so each is blended with step 2 from sample
    // 0 or 1. SwapUV puts V first.
    if (p.Interleaved) {
        T* base = reinterpret_cast<T*>(p.Data[1]);
        // The offset is one sample of T, so one or two bytes by depth.
        uint8_t* u = reinterpret_cast<uint8_t*>(base + (p.SwapUV ? 1 : 0));
        uint8_t* v = reinterpret_cast<uint8_t*>(base + (p.SwapUV ? 0 : 1));
        BlendPlane<T>(u, p.Linesize[1], 2, cw, ch, m.CX, m.CY, m.CW, m.CH, m.Cb.data(),
                      m.ChromaWeight.data(), fade);
        BlendPlane<T>(v, p.Linesize[1], 2, cw, ch, m.CX, m.CY, m.CW, m.CH, m.Cr.data(),
                      m.ChromaWeight.data(), fade);
    } else {
        BlendPlane<T>(p.Data[1], p.Linesize[1], 1, cw, ch, m.CX, m.CY, m.CW, m.CH, m.Cb.data(),
                      m.ChromaWeight.data(), fade);
        BlendPlane<T>(p.Data[2], p.Linesize[2], 1, cw, ch, m.CX, m.CY, m.CW, m.CH, m.Cr.data(),
                      m.ChromaWeight.data(), fade);
    }
}

}  // namespace

bool DrawWatermarksOnPlanes(TlvFilesRecord& job, const TPlanes& planes, int64_t pts_us) {
    // Missing planes, depths outside 8..16 or subsampling above 4 in either direction return false
    // before anything is drawn.
    if (!planes.Data[0] || !planes.Data[1] || (!planes.Interleaved && !planes.Data[2]) ||
        planes.Bits < 8 || planes.Bits > 16 || planes.ChromaShiftX < 0 || planes.ChromaShiftX > 2 ||
        planes.ChromaShiftY < 0 || planes.ChromaShiftY > 2)
        return false;
    for (const std::unique_ptr<TWmRec>& slot : job.Watermarks) {
        if (!slot || slot->Picture.Empty()) continue;
        const int fade = FadeAt(slot->Mark, pts_us, job.DurationUs);
        if (fade <= 0) continue;
        TWmRec& r = *slot;
        // Each frame searches the cached forms. The first frame of a new layout builds one and
        // appends it; later frames reuse it.
        auto form = std::find_if(r.PlaneForms.begin(), r.PlaneForms.end(),
                                 [&](const TPlaneMark& m) { return SameLayout(m, planes); });
        if (form == r.PlaneForms.end()) {
            r.PlaneForms.push_back(MakePlaneMark(r, planes));
            // The iterator is taken again after push_back, because appending may move the vector's
            // storage.
            form = r.PlaneForms.end() - 1;
        }
        // Exactly 8 bits uses byte samples; 9 to 16 bits use 16-bit words.
        if (planes.Bits == 8)
            BlendMark<uint8_t>(*form, planes, fade);
        else
            BlendMark<uint16_t>(*form, planes, fade);
    }
    return true;
}
