// Decoded picture <-> RGB bitmap for the picture hooks.
//
// ToRGB mirrors a picture of any pixel format in `Bitmap()`: directly when the picture already
// has the bitmap's layout (no buffer, no scaler), otherwise through one reused conversion
// buffer and a cached scaler context. After the handler drew on the bitmap, CopyFromBitmap
// writes it back into the mirrored picture and, when that picture is `RGBPictureAddress()`,
// FromRGB converts it into the caller's picture.
//
// Not thread-safe: one thread at a time. Needs avutil and swscale loaded for conversions.
// Failures are reported by result and `ConversionError()`, never raised (except
// SetBitsPixel's invalid value).
#pragma once

#include "platform/Bitmap.h"
#include "platform/SysUtils.h"
#include "src/core/FFOwners.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct AVPixFmtDescriptor;
struct SwsContext;

class TFormatConverter : public TObject {
public:
    // 24-bit state (BGR24), empty bitmap, bicubic scaling.
    TFormatConverter();
    // Frees the buffer and the scaler contexts.
    ~TFormatConverter() override;
    TFormatConverter(const TFormatConverter&) = delete;
    TFormatConverter& operator=(const TFormatConverter&) = delete;

    // 8, 15, 16, 24 or 32; anything else raises Exception("Invalid BitsPixel %d") and changes
    // nothing. A new value drops the current picture.
    void SetBitsPixel(int value);
    int BitsPixel() const { return bits_pixel_; }
    AVPixelFormat PixFmt() const { return pix_fmt_; }
    TPixelFormat PixelFormat() const { return pixel_format_; }

    // Mirrors `picture` (pixel format `pix_fmt`, width x height) as RGB; copies it into the
    // bitmap when `copy`. `picture` must stay valid while CurrentPicture() refers to it.
    bool ToRGB(AVFrame* picture, int pix_fmt, int width, int height, bool copy);
    // CurrentPicture() -> Bitmap() and back; nothing happens without a current picture.
    void CopyToBitmap();
    void CopyFromBitmap();
    // CurrentPicture() converted into `picture` (pixel format `pix_fmt`, width x height).
    bool FromRGB(AVFrame* picture, int pix_fmt, int width, int height);
    // The hook cycle used by the pipelines, without whole-picture copies:
    //  - ToBitmap converts `picture` straight into Bitmap() (a row copy when it already has the
    //    bitmap's layout); it leaves no CurrentPicture();
    //  - BeginHook starts the bitmap's change tracking and makes it convert `picture` window
    //    by window as the handler first touches its pixels: bands of rows, and of those only
    //    the columns asked for when the handler uses the bitmap's column accessors (a handler
    //    that touches nothing costs no conversion); `picture` must stay valid until EndHook.
    //    Then the handler draws;
    //  - FindChanges stops tracking and tells whether the handler changed any pixel, and where
    //    (ChangedArea);
    //  - WriteChanges writes just that area into `picture`, which must hold the pixels of the
    //    picture BeginHook converted (the same picture, or a copy of it). Pixels outside the
    //    area keep their exact values. A paletted picture keeps its palette: changed pixels
    //    take its nearest colour;
    //  - EndHook ends the conversion on access (pixels not converted by then are left as they
    //    were); before it, HookFilledAll tells whether every pixel was converted.
    bool ToBitmap(const AVFrame* picture, int pix_fmt, int width, int height);
    bool BeginHook(const AVFrame* picture, int pix_fmt, int width, int height);
    bool FindChanges();
    bool WriteChanges(AVFrame* picture, int pix_fmt, int width, int height);
    void EndHook();
    bool HookFilledAll() const {
        return hook_filled_ >= int64_t(bitmap_.Width()) * bitmap_.Height();
    }
    // Pixel columns [Left, Right) and rows [Top, Bottom) of the last FindChanges (the box
    // around every change; changes far apart are written back as separate areas); empty when
    // nothing changed.
    struct TArea {
        int Left = 0, Top = 0, Right = 0, Bottom = 0;
        bool Empty() const { return Right <= Left || Bottom <= Top; }
    };
    const TArea& ChangedArea() const { return changed_; }

    // The converter's own RGB picture, laid over the conversion buffer. Only its data and
    // linesize (and width, height, format) are used: it is not reference-counted and must
    // never be handed to av_frame_* functions.
    AVFrame* RGBPictureAddress() { return &rgb_picture_; }
    // The picture the bitmap mirrors: RGBPictureAddress(), the caller's picture (no
    // conversion was needed), or null after a failure or a reset.
    AVFrame* CurrentPicture() const { return current_picture_; }

    TBitmap& Bitmap() { return bitmap_; }
    const std::string& ConversionError() const { return conversion_error_; }

    // Scaler flags for both directions (SWS_BICUBIC unless the owner sets them).
    int ScaleFlags;

    // Pictures converted or copied into or out of RGB so far (ToRGB, ToBitmap, FromRGB, and a
    // hooked picture of which the handler touched at least one row), for owners that report
    // on it.
    int64_t Conversions() const { return conversions_; }
    // Rows converted or copied into the bitmap by hooks (BeginHook), context rows included (a
    // window of some columns counts its rows too), and pixels likewise (context included).
    int64_t HookRows() const { return hook_rows_; }
    int64_t HookPixels() const { return hook_pixels_; }

    // The reused state, for owners that report on it.
    const uint8_t* Buffer() const { return buffer_.data(); }
    int BufferSize() const { return int(buffer_.size()); }
    SwsContext* ToRGBContext() const { return to_rgb_context_.get(); }
    SwsContext* FromRGBContext() const { return from_rgb_context_.get(); }
    SwsContext* AreaContext() const { return last_area_context_; }

private:
    // What a cached scaler context was made for.
    struct TScaleKey {
        int width = 0, height = 0, src = -1, dst = -1, flags = 0;
        bool operator==(const TScaleKey&) const = default;
    };
    void ResetRGBPicture();
    // Pixels of a bitmap row that differ from `before` get the index of the nearest colour of
    // `palette` (256 entries, 0xAARRGGBB).
    void MapToPalette(const uint8_t* drawn, const uint8_t* before, uint8_t* indices, int width,
                      const uint32_t* palette) const;
    // Makes `ctx` fit `key` (kept when it was made for the same request); null when it cannot.
    static SwsContext* CachedContext(TSwsContextPtr& ctx, TScaleKey& made_for,
                                     const TScaleKey& key);
    // The hook's filler: columns [left, right) of rows first..first+count-1 of the hooked
    // picture into `rows`.
    void FillHookRows(int first, int count, int left, int right, uint8_t* rows);
    // Converts the window of the hooked picture that holds `row` and columns [left, right),
    // with context around it.
    bool ConvertWindow(int row, int left, int right);
    // A toRGB context for windows made for `key`, from the few kept; null when it cannot be made.
    SwsContext* WindowContext(const TScaleKey& key);
    // Writes one changed area of the bitmap into `picture` through the scaler.
    bool WriteArea(const TArea& area, AVFrame* picture, int pix_fmt, int width, int height,
                   const AVPixFmtDescriptor* desc);

    AVPixelFormat pix_fmt_ = AV_PIX_FMT_BGR24;
    int bits_pixel_ = 24;
    TBitmap bitmap_;
    TPixelFormat pixel_format_ = pf24bit;
    TZeroedBytes buffer_;  // the RGB picture (PictureMemory's rule); grows, never shrinks
    AVFrame rgb_picture_{};
    AVFrame* current_picture_ = nullptr;
    TSwsContextPtr to_rgb_context_;
    TSwsContextPtr from_rgb_context_;
    TScaleKey to_rgb_key_, from_rgb_key_;
    // fromRGB for the changed areas of a hooked bitmap, one per area size, reused in turn.
    static constexpr int kAreaContexts = 4;
    TSwsContextPtr area_contexts_[kAreaContexts];
    TScaleKey area_keys_[kAreaContexts];
    int next_area_slot_ = 0;
    SwsContext* last_area_context_ = nullptr;  // the one used last

    // The picture being hooked and its converted window: rows [window_top_, window_end_) and
    // columns [window_left_, window_right_) in window_ (rows window_row_bytes_ apart); only the
    // pixels with full context around them are used.
    const AVFrame* hook_picture_ = nullptr;
    int hook_pix_fmt_ = -1, hook_width_ = 0, hook_height_ = 0;
    bool hook_counted_ = false;
    bool hook_failed_ = false;  // a window could not be converted
    int64_t hook_filled_ = 0;   // pixels of the bitmap filled for this hook
    TZeroedBytes window_;       // PictureMemory's rule; grows, never shrinks
    int window_row_bytes_ = 0;
    int window_top_ = 0, window_end_ = 0, window_left_ = 0, window_right_ = 0;
    // Scaler contexts for windows, one per window size (the usual one, those at the picture's
    // bottom and right edges, those of each watermark's columns), the one used longest ago
    // replaced first.
    static constexpr int kWindowContexts = 8;
    TSwsContextPtr window_context_[kWindowContexts];
    TScaleKey window_key_[kWindowContexts];
    uint64_t window_used_[kWindowContexts] = {};
    uint64_t window_clock_ = 0;
    int64_t hook_rows_ = 0;
    int64_t hook_pixels_ = 0;
    TArea changed_;                     // all changes: the bounding box of changed_areas_
    std::vector<TArea> changed_areas_;  // groups of changed rows, top to bottom
    int64_t conversions_ = 0;
    std::string conversion_error_;
};
