// The conversion job and the compositing of its watermarks onto video frames. Needs Qt's GUI
// module (text and image readers) but no widgets, so command-line tools use it as well as the
// main window.
//
// Threads: the job is made and prepared on one thread (the main thread: text rendering needs
// the QGuiApplication's fonts); once prepared it is only read, and DrawWatermarks may then run
// on any thread (the encoder's worker) while nothing changes the job.
#pragma once

#include "app/TextRenderer.h"
#include "platform/Bitmap.h"
#include "platform/SysUtils.h"

#include <QImage>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A watermark ready to draw: per pixel its colour and its weight (0..255), the weight being
// the alpha the pixel is blended with. Only the rectangle holding pixels of weight above 0 is
// kept, at (Left, Top) from the watermark's own top-left corner.
struct TWmPicture {
    int Left = 0, Top = 0;
    int Width = 0, Height = 0;
    std::vector<uint8_t> Pixels;  // B, G, R, weight per pixel; rows top-down, Width * 4 bytes
    bool Empty() const { return Width <= 0 || Height <= 0; }
};

// The frozen copy of one watermark item.
class TWmRec : public TObject {
public:
    // Text watermarks (Kind 0).
    std::string Text;
    TWmFont Font;
    int TextLeft = 0, TextTop = 0, TextWidth = 0, TextHeight = 0;
    int TextAlpha = 0;  // 0..255
    QRgb BackColor = 0xFF000000;
    bool HasBackColor = false;
    // Image watermarks (Kind 1).
    std::string ImageFile;
    int ImageLeft = 0, ImageTop = 0, ImageWidth = 0, ImageHeight = 0;
    int ImageAlpha = 0;  // 0..255
    int Kind = 0;
    // Whole seconds, both included.
    int StartTime = 0, EndTime = 0;

    // What DrawWatermarks blends: made by PrepareWatermark from the fields above.
    TWmPicture Picture;
};

// The conversion job.
struct TlvFilesRecord {
    int ListIndex = 0;
    std::string FileName;
    std::string OutputFileName;
    int DurationSeconds = 0;
    int64_t RangeStart = 0, RangeEnd = 0;
    std::string RangeMode = "full";
    int Margins[8] = {};
    // In drawing order: later watermarks lie over earlier ones. The slots are kept from one
    // conversion to the next.
    std::vector<std::unique_ptr<TWmRec>> Watermarks;
    // Picture adjustment; the values here are neutral and leave the colours unchanged.
    int Brightness = 255;
    int Contrast = 0;
    int Saturation = 255;
    int Lightness = 0;
    bool Flags[2] = {false, false};
};

// Sets every field but Watermarks to the values of a new job (file name and duration given).
void InitJob(TlvFilesRecord& job, const std::string& file_name, int duration_seconds);

// Reads an image file as the preview and the output show it, as 32-bit ARGB: a picture with an
// alpha channel keeps it; a BMP is opaque. A null picture with the reader's reason in `error`
// when the file cannot be read as a picture.
QImage ReadWatermarkImage(const std::string& path, std::string& error);

// Makes w.Picture from w's fields, once per conversion: a text is rendered (its opacity, and
// without background only the glyphs' coverage, in the weights), an image is read (its own
// alpha times its opacity). False with `error` naming the file and the reader's reason when
// an image cannot be read. A watermark with opacity 0 or empty text or file name gets an
// empty picture.
bool PrepareWatermark(TWmRec& w, std::string& error);

// Blends `source` onto `destination` with its top-left pixel at (x, y), which may lie outside:
// each channel becomes ((256 - alpha) * destination + alpha * source) >> 8, over the part
// that lies inside the destination. Bitmaps of 24 or 32 bits per pixel (B, G, R first); others
// are left alone.
void BlendBitmap(TBitmap& destination, const TBitmap& source, int x, int y, int alpha);

// The same rule with each pixel's own weight as alpha: `picture` at (x, y) (its own Left and
// Top added). Only rows holding part of the picture are accessed.
void BlendPicture(TBitmap& destination, const TWmPicture& picture, int x, int y);

// Draws every prepared watermark of `job` whose period contains the frame's second
// (pts_us div 1 000 000), in order, onto `frame` (24 or 32 bits per pixel).
void DrawWatermarks(const TlvFilesRecord& job, TBitmap& frame, int64_t pts_us);
