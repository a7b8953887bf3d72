// The conversion job and the compositing of its watermarks onto video frames. Needs Qt's GUI
// module (text and image readers) but no widgets, so command-line tools use it as well as the
// main window.
//
// Threads: the job is made and prepared on one thread (the main thread: text rendering needs
// the QGuiApplication's fonts); once prepared it is only read, and DrawWatermarks or
// DrawWatermarksOnPlanes may then run on one other thread (the encoder's worker) while nothing
// changes the job. The planes' form of each picture is made there, on the first frame of a
// layout, and kept.
#pragma once

#include "compose/TextRenderer.h"
#include "compose/Watermark.h"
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

// A picture's planes as the decoder gives them: one luma plane and two chroma planes (or one
// with both interleaved), 8 to 16 bits per sample (little-endian words above 8).
struct TPlanes {
    uint8_t* Data[3] = {};
    int Linesize[3] = {};
    int Width = 0, Height = 0;
    int ChromaShiftX = 1, ChromaShiftY = 1;  // log2 of the chroma subsampling
    int Bits = 8;
    bool Interleaved = false;  // U and V alternate in Data[1] (V first when SwapUV)
    bool SwapUV = false;
    bool FullRange = false;  // 0..255 rather than 16..235 (240 for chroma)
    bool Bt709 = false;      // the HD matrix rather than the SD one
};

// A watermark's picture in one plane layout, at its place on the frame: luma values and
// weights over its rectangle, and chroma values and weights over the chroma samples it covers.
struct TPlaneMark {
    int ChromaShiftX = -1, ChromaShiftY = -1, Bits = 0;
    bool FullRange = false, Bt709 = false;
    int X = 0, Y = 0, W = 0, H = 0;      // luma rectangle
    int CX = 0, CY = 0, CW = 0, CH = 0;  // chroma rectangle
    std::vector<uint16_t> Luma, Cb, Cr;
    std::vector<uint16_t> LumaWeight, ChromaWeight;  // 0..256
};

// The frozen copy of one watermark of the job, with what DrawWatermarks blends.
class TWmRec : public TObject {
public:
    TWatermark Mark;
    // Made by PrepareWatermark: the picture at its opacity and its top-left corner on the
    // source frame.
    TWmPicture Picture;
    int Left = 0, Top = 0;
    // The planes' form of Picture, made on the worker for the layout of the frames.
    std::vector<TPlaneMark> PlaneForms;
};

// The conversion job.
struct TlvFilesRecord {
    int ListIndex = 0;
    std::string FileName;
    std::string OutputFileName;
    int DurationSeconds = 0;
    int64_t DurationUs = 0;  // for fade-outs of items that run to the end
    int64_t RangeStart = 0, RangeEnd = 0;
    std::string RangeMode = "full";
    int Margins[8] = {};
    // The picture the watermarks are placed on (the source frame and what the output shows).
    TFrameGeometry Geometry;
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

// Sets every field but Watermarks and Geometry to the values of a new job (file name and
// duration given).
void InitJob(TlvFilesRecord& job, const std::string& file_name, int64_t duration_us);

// Reads an image file as the preview and the output show it, as 32-bit ARGB: a picture with an
// alpha channel keeps it; a BMP is opaque. A null picture with the reader's reason in `error`
// when the file cannot be read as a picture.
QImage ReadWatermarkImage(const std::string& path, std::string& error);

// The largest image watermark drawn (either side, pixels).
constexpr int kMaxImageSide = 16384;

// The picture of an item at its size on `g`, 32-bit ARGB, before its opacity: the rendered text
// or the image file resampled (a good filter, alpha kept) to its width. Null with `error` when
// it cannot be made; null without error for an empty text or file name.
QImage RenderWatermark(const TWatermark& w, const TFrameGeometry& g, std::string& error,
                       const TRenderProgress& progress = {});

// Makes r.Picture, r.Left and r.Top from r.Mark for the picture `g`, once per conversion:
// the item rendered, its opacity (times an image's own alpha, or the text's coverage) in the
// weights, placed by its anchor. False with `error` when the item cannot be drawn (an
// unreadable image, a text too large). An item with opacity 0 or nothing to show gets an empty
// picture.
bool PrepareWatermark(TWmRec& r, const TFrameGeometry& g, std::string& error,
                      const TRenderProgress& progress = {});
// The same from a rendered picture (RenderWatermark's).
void PrepareFromPicture(TWmRec& r, const QImage& picture, const TFrameGeometry& g);

// Blends `source` onto `destination` with its top-left pixel at (x, y), which may lie outside:
// each channel becomes ((256 - alpha) * destination + alpha * source) >> 8, over the part
// that lies inside the destination. Bitmaps of 24 or 32 bits per pixel (B, G, R first); others
// are left alone.
void BlendBitmap(TBitmap& destination, const TBitmap& source, int x, int y, int alpha);

// The same rule with each pixel's own weight, times `fade` / 256, as alpha: `picture` at (x, y)
// (its own Left and Top added). Only rows holding part of the picture are accessed.
void BlendPicture(TBitmap& destination, const TWmPicture& picture, int x, int y, int fade = 256);

// Draws every prepared watermark of `job` that shows at the frame's time, in order, with its
// fade, onto `frame` (24 or 32 bits per pixel).
void DrawWatermarks(const TlvFilesRecord& job, TBitmap& frame, int64_t pts_us);

// The same straight into the picture's planes: each watermark converted once to the planes'
// layout and colour matrix, then blended per plane. False (nothing drawn) when the layout is
// not one this can draw on.
bool DrawWatermarksOnPlanes(TlvFilesRecord& job, const TPlanes& planes, int64_t pts_us);
