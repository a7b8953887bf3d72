/*
 * Turns watermark settings into ready pictures once per conversion and blends them onto video
 * frames. PrepareWatermark renders a text or reads an image into a full-size buffer of B, G, R and
 * weight. Cropped trims that buffer to the pixels of weight above 0, and the result goes into the
 * watermark's Picture. DrawWatermarks picks the watermarks whose seconds hold the frame's time and
 * hands each Picture to BlendPicture. BlendPicture and BlendBitmap use Clip so that only the part
 * inside the frame is mixed.
 */
#include "app/Compositing.h"

#include <QImageReader>

#include <algorithm>
#include <cstdlib>

// Watermarks is left alone, so its slots carry over between conversions.
void InitJob(TlvFilesRecord& job, const std::string& file_name, int duration_seconds) {
    job.ListIndex = 0;
    job.FileName = file_name;
    job.OutputFileName.clear();
    job.DurationSeconds = duration_seconds;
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
    reader.setAutoTransform(true);
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull()) {
        error = reader.errorString().toStdString();
        return {};
    }
    // Every result is ARGB32; a picture that must be opaque goes through RGB32 first, which sets
    // each alpha byte to 255.
    error.clear();
    // A BMP shows opaque whatever its fourth byte holds, as the desktop's readers show it.
    if (format == "bmp" || !image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32);
    return image.convertToFormat(QImage::Format_ARGB32);
}

namespace {

// The picture's rectangle of weights above 0; pixels are B, G, R, weight in a full-size buffer.
TWmPicture Cropped(int width, int height, const std::vector<uint8_t>& full) {
    // left starts at width and right at 0 so the first weighted row sets both; top stays -1 until
    // a row has a weight. Weights only at x 2..4 of rows 1 and 2 give Left 2, Top 1, Width 3,
    // Height 2.
    int left = width, right = 0, top = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = full.data() + size_t(y) * size_t(width) * 4;
        int first = -1, last = -1;
        for (int x = 0; x < width; ++x)
            if (row[x * 4 + 3]) {
                if (first < 0) first = x;
                last = x;
            }
        if (first < 0) continue;
        left = std::min(left, first);
        right = std::max(right, last + 1);
        if (top < 0) top = y;
        bottom = y + 1;
    }
    TWmPicture p;
    // No weighted pixel: Width and Height stay 0, so the picture is Empty() and draws nothing.
    if (top < 0) return p;
    p.Left = left;
    p.Top = top;
    p.Width = right - left;
    p.Height = bottom - top;
    p.Pixels.resize(size_t(p.Width) * size_t(p.Height) * 4);
    for (int y = 0; y < p.Height; ++y)
        std::copy_n(full.data() + (size_t(top + y) * size_t(width) + size_t(left)) * 4,
                    size_t(p.Width) * 4, p.Pixels.data() + size_t(y) * size_t(p.Width) * 4);
    return p;
}

// Weight of a pixel of coverage (or alpha) `a` in a watermark of opacity `alpha`.
int Weight(int alpha, int a) {
    // Rounds alpha * a / 255 to the nearest integer: alpha 128 and a 255 give (32640 + 127) / 255
    // = 128; a 0 gives 0, which Cropped leaves out.
    return (alpha * a + 127) / 255;
}

TWmPicture PrepareText(const TWmRec& w) {
    const int width = std::max(w.TextWidth, 0), height = std::max(w.TextHeight, 0);
    const QString text = QString::fromStdString(w.Text);
    // Negative sizes count as 0; an opacity of 0 or a zero size returns an empty picture before
    // any buffer is made.
    if (w.TextAlpha <= 0 || width == 0 || height == 0) return {};
    std::vector<uint8_t> full(size_t(width) * size_t(height) * 4, 0);
    if (w.HasBackColor) {
        // The background fills the watermark's whole size; the text lies on it at (0, 0).
        QImage canvas(width, height, QImage::Format_ARGB32);
        canvas.fill(QColor(qRgb(qRed(w.BackColor), qGreen(w.BackColor), qBlue(w.BackColor))));
        DrawTextTransparent(canvas, w.Font, text);
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
            uint8_t* out = full.data() + size_t(y) * size_t(width) * 4;
            for (int x = 0; x < width; ++x) {
                out[x * 4 + 0] = uint8_t(qBlue(row[x]));
                out[x * 4 + 1] = uint8_t(qGreen(row[x]));
                out[x * 4 + 2] = uint8_t(qRed(row[x]));
                // Every pixel of the box gets the same weight, the opacity capped at 255, so the
                // crop keeps the whole box.
                out[x * 4 + 3] = uint8_t(std::min(w.TextAlpha, 255));
            }
        }
    } else {
        // Only the glyphs change the frame: the font colour, weighted by coverage.
        const QImage coverage = TextCoverage(w.Font, text);
        // Only the overlap of the coverage and the watermark's size is copied; the rest keeps
        // weight 0.
        const int cw = std::min(width, coverage.width()), ch = std::min(height, coverage.height());
        for (int y = 0; y < ch; ++y) {
            const uchar* cov = coverage.constScanLine(y);
            uint8_t* out = full.data() + size_t(y) * size_t(width) * 4;
            for (int x = 0; x < cw; ++x) {
                out[x * 4 + 0] = uint8_t(qBlue(w.Font.Color));
                out[x * 4 + 1] = uint8_t(qGreen(w.Font.Color));
                out[x * 4 + 2] = uint8_t(qRed(w.Font.Color));
                out[x * 4 + 3] = uint8_t(Weight(std::min(w.TextAlpha, 255), cov[x]));
            }
        }
    }
    return Cropped(width, height, full);
}

TWmPicture PrepareImage(const QImage& image, int alpha) {
    const int width = image.width(), height = image.height();
    // Each weight is the pixel's alpha scaled by the opacity, so transparent pixels get 0 and are
    // cropped away.
    std::vector<uint8_t> full(size_t(width) * size_t(height) * 4, 0);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        uint8_t* out = full.data() + size_t(y) * size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            out[x * 4 + 0] = uint8_t(qBlue(row[x]));
            out[x * 4 + 1] = uint8_t(qGreen(row[x]));
            out[x * 4 + 2] = uint8_t(qRed(row[x]));
            out[x * 4 + 3] = uint8_t(Weight(alpha, qAlpha(row[x])));
        }
    }
    return Cropped(width, height, full);
}

// Rows or columns of a source of `source_size` at `at` (may be negative) that fall inside a
// destination of `destination_size`: the count, and the first source and destination index.
struct TSpan {
    int count, source, destination;
};

TSpan Clip(int at, int source_size, int destination_size) {
    TSpan s;
    // At 8, source 10, destination 12: 4 rows from source 0 to 8. At -3, source 10, destination 5:
    // 5 rows from source 3 to 0. A source wholly outside gives a count of 0 or less.
    if (at >= 0) {
        s.count = source_size + at < destination_size ? source_size : destination_size - at;
        s.source = 0;
        s.destination = at;
    } else {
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
    // 0 marks a format the blends cannot walk; they then return at once.
    default:
        return 0;
    }
}

}  // namespace

bool PrepareWatermark(TWmRec& w, std::string& error) {
    error.clear();
    // The old picture is dropped first, so a watermark skipped or failing here draws nothing left
    // from an earlier preparation.
    w.Picture = TWmPicture{};
    if (w.Kind == 0) {
        if (!w.Text.empty()) w.Picture = PrepareText(w);
        return true;
    }
    // A Kind other than 0 or 1, or an image without a file name, keeps the empty picture and still
    // succeeds.
    if (w.Kind == 1 && !w.ImageFile.empty()) {
        std::string why;
        const QImage image = ReadWatermarkImage(w.ImageFile, why);
        if (image.isNull()) {
            error = "Cannot read the image file \"" + w.ImageFile + "\": " + why + ".";
            return false;
        }
        // The file is read before the opacity is checked, so an unreadable file fails even at
        // ImageAlpha 0.
        if (w.ImageAlpha > 0) w.Picture = PrepareImage(image, std::min(w.ImageAlpha, 255));
    }
    return true;
}

void BlendBitmap(TBitmap& destination, const TBitmap& source, int x, int y, int alpha) {
    const int dbpp = BytesPerPixel(destination), sbpp = BytesPerPixel(source);
    if (!dbpp || !sbpp) return;
    const TSpan rows = Clip(y, source.Height(), destination.Height());
    const TSpan cols = Clip(x, source.Width(), destination.Width());
    if (rows.count <= 0 || cols.count <= 0) return;
    // Example: alpha 128, destination 200, source 100 give (128 * 200 + 128 * 100) >> 8 = 150.
    const int keep = 256 - alpha;
    // Only the watermark's columns: a frame mirrored on demand converts just those.
    uint8_t* drow = destination.ScanLines(rows.destination, rows.count, cols.destination,
                                          cols.destination + cols.count);
    for (int r = 0; r < rows.count; ++r, drow += destination.RowBytes()) {
        const uint8_t* s = source.ScanLine(rows.source + r) + cols.source * sbpp;
        uint8_t* d = drow + cols.destination * dbpp;
        // Only the first three bytes, B, G and R, are mixed; the fourth byte of a 32-bit pixel
        // keeps its value.
        for (int c = 0; c < cols.count; ++c, s += sbpp, d += dbpp)
            for (int k = 0; k < 3; ++k)
                d[k] = uint8_t((keep * d[k] + alpha * s[k]) >> 8);
    }
}

void BlendPicture(TBitmap& destination, const TWmPicture& picture, int x, int y) {
    const int dbpp = BytesPerPixel(destination);
    if (!dbpp || picture.Empty()) return;
    // The crop's own offset is added, so the kept rectangle lands where it lay in the uncropped
    // watermark.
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
            const int weight = s[3];
            // Pixels of weight 0 inside the crop leave the frame as it is.
            if (weight == 0) continue;
            const int keep = 256 - weight;
            d[0] = uint8_t((keep * d[0] + weight * s[0]) >> 8);
            d[1] = uint8_t((keep * d[1] + weight * s[1]) >> 8);
            d[2] = uint8_t((keep * d[2] + weight * s[2]) >> 8);
        }
    }
}

void DrawWatermarks(const TlvFilesRecord& job, TBitmap& frame, int64_t pts_us) {
    const int64_t seconds = pts_us / 1000000;
    for (const std::unique_ptr<TWmRec>& slot : job.Watermarks) {
        // Empty slots are skipped.
        if (!slot) continue;
        const TWmRec& w = *slot;
        // Both ends count: StartTime 5, EndTime 10 covers frames from 5.0 s up to just before 11
        // s.
        if (w.StartTime > seconds || w.EndTime < seconds) continue;
        if (w.Kind == 0)
            BlendPicture(frame, w.Picture, w.TextLeft, w.TextTop);
        else if (w.Kind == 1)
            BlendPicture(frame, w.Picture, w.ImageLeft, w.ImageTop);
    }
}
