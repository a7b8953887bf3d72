#include "src/core/FormatConverter.h"

#include "src/core/FFLoad.h"
#include "src/core/FFUtils.h"
#include "src/core/PictureMemory.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

struct TBitsPixelRow {
    int value;
    TPixelFormat pixel_format;
    int bits_stored;
    AVPixelFormat pix_fmt;
};

constexpr TBitsPixelRow kBitsPixelTable[] = {
    {8, pf8bit, 8, AV_PIX_FMT_BGR8},        {15, pf15bit, 16, AV_PIX_FMT_BGR555LE},
    {16, pf16bit, 16, AV_PIX_FMT_BGR565LE}, {24, pf24bit, 24, AV_PIX_FMT_BGR24},
    {32, pf32bit, 32, AV_PIX_FMT_BGRA},
};

// Row size of a device-independent bitmap: rows padded to 32 bits. A caller's picture laid out
// so is mirrored without a conversion.
int BytesPerScanline(int width, int bits, int alignment_bits) {
    return int((int64_t(width) * bits + alignment_bits - 1) / alignment_bits *
               (alignment_bits / 8));
}

// Hooked pictures are converted as the handler touches their rows, in bands of kWindowRows
// rows: the bitmap asks for a band when one of its rows is first used, and the band is
// converted with kWindowContext rows of context above and below whose results are not used
// (the scaler's vertical chroma filter sees only what it is given, so edge rows differ from a
// whole-picture conversion). Windows start on multiples of kWindowAlign rows: whole chroma
// rows, and the dither pattern of 15 and 16 bits keeps its phase. A picture whose height is not
// a whole number of chroma rows is converted in one piece: the scaler places its chroma rows
// by the ratio of the two heights, which a window of another height would change.
constexpr int kWindowRows = 64;
constexpr int kWindowContext = 8;
constexpr int kWindowAlign = 8;
// Columns likewise: the bitmap asks for cells kColumnBand columns wide, and a window spans the
// columns asked for with at least kColumnContext columns of context on each side (whole chroma
// samples for the horizontal chroma filter). Its edges lie on multiples of kColumnAlign
// columns: whole chroma samples, the dither's phase, and rows that start on the same 64-byte
// boundaries and end with the same padding as the bitmap's own (64 columns are a multiple of
// 64 bytes at 24 and 32 bits), so the scaler takes the same code path as for the whole
// picture. Only pictures whose every plane can be addressed by column and whose width is even
// (an odd width changes how the scaler interpolates chroma), converted to 24 or 32 bits, are
// cut into columns.
constexpr int kColumnBand = 32;
constexpr int kColumnContext = 16;
constexpr int kColumnAlign = 64;

// Changed rows this far apart are written back as separate areas.
constexpr int kAreaGap = 16;

bool ConvertsInWindows(int pix_fmt, int height) {
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(pix_fmt));
    return desc && height % (1 << desc->log2_chroma_h) == 0;
}

bool ConvertsInColumns(int pix_fmt, int width, int bits) {
    // 15 and 16 bits are dithered along the whole row; they stay whole.
    if (bits < 24) return false;
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(pix_fmt));
    return desc &&
           !(desc->flags &
             (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) &&
           ((desc->flags & AV_PIX_FMT_FLAG_PLANAR) || desc->log2_chroma_w == 0) && width % 2 == 0 &&
           width % (1 << desc->log2_chroma_w) == 0;
}

}  // namespace

TFormatConverter::TFormatConverter() : ScaleFlags(SWS_BICUBIC) {
    // The scaler reads and writes the bitmap's rows (ToBitmap, the write-back of changes).
    bitmap_.SetRowLayout(PictureRowLayout());
    bitmap_.SetPixelFormat(pixel_format_);
}

// The buffer and the contexts only exist when the libraries were loaded to make them.
TFormatConverter::~TFormatConverter() = default;

// The scaler aborts the process on some formats it cannot handle (numbers outside the enum,
// hardware formats) instead of refusing them, so they are refused here first. A context is
// reused whenever it was made for the same request: the scaler's own cache compares against
// flags it may have adjusted itself (odd widths into RGB force full chroma interpolation), so
// it would otherwise make a new context for every picture of such a size.
SwsContext* TFormatConverter::CachedContext(TSwsContextPtr& ctx, TScaleKey& made_for,
                                            const TScaleKey& key) {
    if (ctx && made_for == key) return ctx.get();
    made_for = TScaleKey{};
    if (!ff::sws_isSupportedInput(AVPixelFormat(key.src)) ||
        !ff::sws_isSupportedOutput(AVPixelFormat(key.dst))) {
        ctx.reset();
        return nullptr;
    }
    // Frees the context it is given when it makes a new one.
    ctx.reset(ff::sws_getCachedContext(ctx.release(), key.width, key.height, AVPixelFormat(key.src),
                                       key.width, key.height, AVPixelFormat(key.dst), key.flags,
                                       nullptr, nullptr, nullptr));
    if (ctx) made_for = key;
    return ctx.get();
}

void TFormatConverter::ResetRGBPicture() {
    std::memset(rgb_picture_.data, 0, sizeof rgb_picture_.data);
    std::memset(rgb_picture_.linesize, 0, sizeof rgb_picture_.linesize);
    rgb_picture_.width = rgb_picture_.height = 0;
    rgb_picture_.format = AV_PIX_FMT_NONE;
}

void TFormatConverter::SetBitsPixel(int value) {
    const TBitsPixelRow* row = nullptr;
    for (const TBitsPixelRow& r : kBitsPixelTable)
        if (r.value == value) row = &r;
    if (!row) throw Exception(Format("Invalid BitsPixel %d", value));
    // Compared by pixel format, not by stored bits: 15 and 16 both store 16 bits, and asking
    // for 16 after 15 must still switch from 555 to 565.
    if (row->pixel_format == pixel_format_) return;
    ResetRGBPicture();
    current_picture_ = nullptr;
    pixel_format_ = row->pixel_format;
    bits_pixel_ = row->bits_stored;
    pix_fmt_ = row->pix_fmt;
    bitmap_.SetPixelFormat(pixel_format_);
}

bool TFormatConverter::ToRGB(AVFrame* picture, int pix_fmt, int width, int height, bool copy) {
    EndHook();
    bitmap_.SetSize(width, height);

    AVFrame* mirror = picture;
    const bool direct = pix_fmt == pix_fmt_ && width % 2 == 0 && height % 2 == 0 &&
                        picture->linesize[0] == BytesPerScanline(width, bits_pixel_, 32);
    if (!direct) {
        // The RGB picture: one plane, laid out as every buffer the scaler gets.
        const int line = PictureLineSize(int64_t(width) * (bits_pixel_ / 8));
        const size_t size = line > 0 && height > 0 ? PicturePlaneBytes(line, height) : 0;
        if (size > 0 && buffer_.size() < size) {
            buffer_ = TZeroedBytes();
            try {
                buffer_ = AllocatePicturePlane(line, height);
            } catch (const std::bad_alloc&) {
            }
        }
        if (size == 0 || buffer_.size() < size) {
            current_picture_ = nullptr;
            conversion_error_ = size == 0 ? "Cannot initialize the toRGB conversion context"
                                          : "Cannot allocate the toRGB conversion buffer";
            return false;
        }
        ResetRGBPicture();
        rgb_picture_.data[0] = buffer_.data();
        rgb_picture_.linesize[0] = line;
        rgb_picture_.width = width;
        rgb_picture_.height = height;
        rgb_picture_.format = pix_fmt_;

        CachedContext(to_rgb_context_, to_rgb_key_, {width, height, pix_fmt, pix_fmt_, ScaleFlags});
        if (!to_rgb_context_) {
            current_picture_ = nullptr;
            conversion_error_ = "Cannot initialize the toRGB conversion context";
            return false;
        }
        const int ret = ff::sws_scale(to_rgb_context_.get(), picture->data, picture->linesize, 0,
                                      height, rgb_picture_.data, rgb_picture_.linesize);
        if (ret < 0) {
            current_picture_ = nullptr;
            conversion_error_ = error_text("Cannot convert the picture to RGB", ret);
            return false;
        }
        mirror = &rgb_picture_;
    }

    current_picture_ = mirror;
    if (copy) CopyToBitmap();
    ++conversions_;
    return true;
}

void TFormatConverter::CopyToBitmap() {
    if (!current_picture_) return;
    const size_t bytes = size_t(bitmap_.Width()) * size_t(bits_pixel_) / 8;
    for (int y = 0; y < bitmap_.Height(); ++y)
        std::memcpy(bitmap_.ScanLine(y),
                    current_picture_->data[0] + ptrdiff_t(y) * current_picture_->linesize[0],
                    bytes);
}

void TFormatConverter::CopyFromBitmap() {
    if (!current_picture_) return;
    const size_t bytes = size_t(bitmap_.Width()) * size_t(bits_pixel_) / 8;
    for (int y = 0; y < bitmap_.Height(); ++y)
        std::memcpy(current_picture_->data[0] + ptrdiff_t(y) * current_picture_->linesize[0],
                    bitmap_.ScanLine(y), bytes);
}

bool TFormatConverter::FromRGB(AVFrame* picture, int pix_fmt, int width, int height) {
    if (!current_picture_) {
        conversion_error_ = "No RGB picture to convert from";
        return false;
    }
    CachedContext(from_rgb_context_, from_rgb_key_, {width, height, pix_fmt_, pix_fmt, ScaleFlags});
    if (!from_rgb_context_) {
        conversion_error_ = "Cannot initialize the fromRGB conversion context";
        return false;
    }
    const int ret =
        ff::sws_scale(from_rgb_context_.get(), current_picture_->data, current_picture_->linesize,
                      0, height, picture->data, picture->linesize);
    if (ret < 0) {
        conversion_error_ = error_text("Cannot convert the picture from RGB", ret);
        return false;
    }
    ++conversions_;
    return true;
}

void TFormatConverter::MapToPalette(const uint8_t* drawn, const uint8_t* before, uint8_t* indices,
                                    int width, const uint32_t* palette) const {
    const int step = bits_pixel_ / 8;  // B, G, R (, A) per pixel
    uint32_t last_colour = 0;
    uint8_t last_index = 0;
    bool have_last = false;
    for (int x = 0; x < width; ++x) {
        const uint8_t* d = drawn + x * step;
        if (std::memcmp(d, before + x * step, size_t(step)) == 0) continue;
        const uint32_t colour = uint32_t(d[2]) << 16 | uint32_t(d[1]) << 8 | d[0];
        if (!have_last || colour != last_colour) {
            int best = 0;
            int64_t best_distance = INT64_MAX;
            for (int i = 0; i < 256 && best_distance; ++i) {
                const int dr = int(palette[i] >> 16 & 0xFF) - d[2];
                const int dg = int(palette[i] >> 8 & 0xFF) - d[1];
                const int db = int(palette[i] & 0xFF) - d[0];
                const int64_t distance = int64_t(dr) * dr + int64_t(dg) * dg + int64_t(db) * db;
                if (distance < best_distance) {
                    best_distance = distance;
                    best = i;
                }
            }
            last_colour = colour;
            last_index = uint8_t(best);
            have_last = true;
        }
        indices[x] = last_index;
    }
}

bool TFormatConverter::ToBitmap(const AVFrame* picture, int pix_fmt, int width, int height) {
    EndHook();
    bitmap_.StopTracking();
    bitmap_.SetSize(width, height);
    current_picture_ = nullptr;
    ++conversions_;
    if (pix_fmt == pix_fmt_) {
        const size_t bytes = size_t(width) * size_t(bits_pixel_) / 8;
        for (int y = 0; y < height; ++y)
            std::memcpy(bitmap_.ScanLine(y), picture->data[0] + ptrdiff_t(y) * picture->linesize[0],
                        bytes);
        return true;
    }
    CachedContext(to_rgb_context_, to_rgb_key_, {width, height, pix_fmt, pix_fmt_, ScaleFlags});
    if (!to_rgb_context_) {
        conversion_error_ = "Cannot initialize the toRGB conversion context";
        return false;
    }
    uint8_t* const dst[4] = {bitmap_.Bits()};
    const int dst_stride[4] = {bitmap_.RowBytes()};
    const int ret = ff::sws_scale(to_rgb_context_.get(), picture->data, picture->linesize, 0,
                                  height, dst, dst_stride);
    if (ret < 0) {
        conversion_error_ = error_text("Cannot convert the picture to RGB", ret);
        return false;
    }
    return true;
}

bool TFormatConverter::BeginHook(const AVFrame* picture, int pix_fmt, int width, int height) {
    changed_ = TArea{};
    EndHook();
    bitmap_.StopTracking();
    bitmap_.SetSize(width, height);
    current_picture_ = nullptr;
    if (pix_fmt != pix_fmt_) {
        // A format the scaler cannot take is refused here, before the handler runs.
        const int rows = ConvertsInWindows(pix_fmt, height)
                             ? std::min(height, kWindowRows + 2 * kWindowContext)
                             : height;
        if (!WindowContext({width, rows, pix_fmt, pix_fmt_, ScaleFlags})) {
            conversion_error_ = "Cannot initialize the toRGB conversion context";
            return false;
        }
    }
    hook_picture_ = picture;
    hook_pix_fmt_ = pix_fmt;
    hook_width_ = width;
    hook_height_ = height;
    hook_counted_ = false;
    hook_failed_ = false;
    hook_filled_ = 0;
    window_top_ = window_end_ = window_left_ = window_right_ = 0;
    bitmap_.SetRowFiller([this](int first, int count, int left, int right,
                                uint8_t* rows) { FillHookRows(first, count, left, right, rows); },
                         kWindowRows, kColumnBand);
    bitmap_.StartTracking();
    return true;
}

void TFormatConverter::EndHook() {
    bitmap_.ClearRowFiller();
    hook_picture_ = nullptr;
}

SwsContext* TFormatConverter::WindowContext(const TScaleKey& key) {
    ++window_clock_;
    int slot = -1;
    for (int i = 0; i < kWindowContexts; ++i)
        if (window_context_[i] && window_key_[i] == key) slot = i;
    if (slot < 0) {
        // The context used longest ago is made anew.
        slot = 0;
        for (int i = 1; i < kWindowContexts; ++i)
            if (window_used_[i] < window_used_[slot]) slot = i;
        CachedContext(window_context_[slot], window_key_[slot], key);
    }
    window_used_[slot] = window_clock_;
    return window_context_[slot].get();
}

void TFormatConverter::FillHookRows(int first, int count, int left, int right, uint8_t* rows) {
    if (!hook_picture_) return;
    hook_filled_ += int64_t(count) * (right - left);
    if (!hook_counted_) {
        hook_counted_ = true;
        ++conversions_;
    }
    const size_t row_bytes = size_t(bitmap_.RowBytes());
    const size_t pixel_bytes = size_t(bits_pixel_) / 8;
    const size_t offset = size_t(left) * pixel_bytes, bytes = size_t(right - left) * pixel_bytes;
    if (hook_pix_fmt_ == pix_fmt_) {
        for (int i = 0; i < count; ++i)
            std::memcpy(rows + size_t(i) * row_bytes + offset,
                        hook_picture_->data[0] + ptrdiff_t(first + i) * hook_picture_->linesize[0] +
                            offset,
                        bytes);
        hook_rows_ += count;
        hook_pixels_ += int64_t(count) * (right - left);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const int row = first + i;
        const int usable_top = window_top_ == 0 ? 0 : window_top_ + kWindowContext;
        const int usable_end =
            window_end_ == hook_height_ ? hook_height_ : window_end_ - kWindowContext;
        const int usable_left = window_left_ == 0 ? 0 : window_left_ + kColumnContext;
        const int usable_right =
            window_right_ == hook_width_ ? hook_width_ : window_right_ - kColumnContext;
        if ((row < usable_top || row >= usable_end || window_end_ <= window_top_ ||
             left < usable_left || right > usable_right) &&
            !ConvertWindow(row, left, right)) {
            hook_failed_ = true;
            continue;
        }
        std::memcpy(rows + size_t(i) * row_bytes + offset,
                    window_.data() + size_t(row - window_top_) * window_row_bytes_ +
                        size_t(left - window_left_) * pixel_bytes,
                    bytes);
    }
}

bool TFormatConverter::ConvertWindow(int row, int left, int right) {
    const int full = kWindowRows + 2 * kWindowContext;
    int top = 0, end = hook_height_;
    if (hook_height_ > full && ConvertsInWindows(hook_pix_fmt_, hook_height_)) {
        // The band of `row` with its context; at the bottom a window of the same height that
        // reaches the last row (it needs no context below).
        top = std::max(0, row / kWindowRows * kWindowRows - kWindowContext);
        end = top + full;
        if (end > hook_height_) {
            top = (hook_height_ - full) / kWindowAlign * kWindowAlign;
            end = hook_height_;
        }
    }
    int window_left = 0, window_right = hook_width_;
    if (ConvertsInColumns(hook_pix_fmt_, hook_width_, bits_pixel_)) {
        window_left = std::max(0, left - kColumnContext) / kColumnAlign * kColumnAlign;
        window_right = std::min(hook_width_, (right + kColumnContext + kColumnAlign - 1) /
                                                 kColumnAlign * kColumnAlign);
    }
    window_top_ = window_end_ = window_left_ = window_right_ = 0;
    const int width = window_right - window_left;
    SwsContext* ctx = WindowContext({width, end - top, hook_pix_fmt_, pix_fmt_, ScaleFlags});
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(hook_pix_fmt_));
    if (!ctx || !desc) {
        conversion_error_ = "Cannot initialize the toRGB conversion context";
        return false;
    }
    // Each plane from the window's first row and column: chroma planes by their own row and
    // column counts; a palette stays whole.
    const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
    const uint8_t* src[4] = {};
    int src_stride[4] = {};
    for (int p = 0; p < 4; ++p) {
        src[p] = hook_picture_->data[p];
        src_stride[p] = hook_picture_->linesize[p];
    }
    bool placed[4] = {};
    for (int c = 0; c < desc->nb_components; ++c) {
        const AVComponentDescriptor& comp = desc->comp[c];
        const int p = comp.plane;
        if (!src[p] || placed[p] || ((desc->flags & AV_PIX_FMT_FLAG_PAL) && p == 1)) continue;
        placed[p] = true;
        const bool chroma = !rgb && (c == 1 || c == 2) && p > 0;
        const int plane_row = chroma ? top >> desc->log2_chroma_h : top;
        const int plane_column = chroma ? window_left >> desc->log2_chroma_w : window_left;
        src[p] += ptrdiff_t(plane_row) * src_stride[p] + ptrdiff_t(plane_column) * comp.step;
    }
    // Rows laid out as the bitmap's own (PictureMemory's rule): the scaler's choice of code
    // path depends on the alignment of the destination rows, and a whole-picture conversion
    // into the bitmap is what the windows must equal. A window's left edge on kColumnAlign
    // columns keeps that alignment.
    window_row_bytes_ = PictureLineSize(int64_t(width) * (bits_pixel_ / 8));
    if (window_row_bytes_ <= 0) {
        conversion_error_ = "Cannot initialize the toRGB conversion context";
        return false;
    }
    if (window_.size() < PicturePlaneBytes(window_row_bytes_, end - top)) {
        window_ = TZeroedBytes();
        try {
            window_ = AllocatePicturePlane(window_row_bytes_, end - top);
        } catch (const std::bad_alloc&) {
            conversion_error_ = "Cannot allocate the toRGB conversion buffer";
            return false;
        }
    }
    uint8_t* dst[4] = {window_.data()};
    const int dst_stride[4] = {window_row_bytes_};
    const int ret = ff::sws_scale(ctx, src, src_stride, 0, end - top, dst, dst_stride);
    if (ret < 0) {
        conversion_error_ = error_text("Cannot convert the picture to RGB", ret);
        return false;
    }
    window_top_ = top;
    window_end_ = end;
    window_left_ = window_left;
    window_right_ = window_right;
    hook_rows_ += end - top;
    hook_pixels_ += int64_t(end - top) * width;
    return true;
}

namespace {

// Offsets of the first and last differing byte of two rows of `bytes` bytes that differ.
void DifferingBytes(const uint8_t* a, const uint8_t* b, size_t bytes, size_t& first, size_t& last) {
    first = 0;
    while (first + 8 <= bytes && std::memcmp(a + first, b + first, 8) == 0)
        first += 8;
    while (a[first] == b[first])
        ++first;
    last = bytes - 1;
    while (last >= first + 8 && std::memcmp(a + last - 7, b + last - 7, 8) == 0)
        last -= 8;
    while (a[last] == b[last])
        --last;
}

}  // namespace

bool TFormatConverter::FindChanges() {
    bitmap_.StopTracking();
    changed_ = TArea{};
    changed_areas_.clear();
    const int bytes_per_pixel = std::max(1, bits_pixel_ / 8);
    const size_t bytes = size_t(bitmap_.Width()) * size_t(bytes_per_pixel);
    if (bytes == 0 || bitmap_.FirstTakenRow() < 0) return false;
    const TBitmap& bitmap = bitmap_;
    // Changed rows close together make one area; a gap of kAreaGap unchanged rows starts
    // another, so two watermarks far apart are written back as two small areas.
    for (int y = bitmap_.FirstTakenRow(); y <= bitmap_.LastTakenRow(); ++y) {
        const uint8_t* before = bitmap_.RowBefore(y);
        if (!before) continue;
        // As held: cells never filled are the same in both.
        const uint8_t* now = bitmap.HeldScanLine(y);
        if (std::memcmp(before, now, bytes) == 0) continue;
        size_t first, last;
        DifferingBytes(before, now, bytes, first, last);
        const int left = int(first) / bytes_per_pixel, right = int(last) / bytes_per_pixel + 1;
        if (changed_areas_.empty() || y - changed_areas_.back().Bottom >= kAreaGap) {
            changed_areas_.push_back(TArea{left, y, right, y + 1});
        } else {
            TArea& a = changed_areas_.back();
            a.Left = std::min(a.Left, left);
            a.Right = std::max(a.Right, right);
            a.Bottom = y + 1;
        }
    }
    if (changed_areas_.empty()) return false;
    changed_ = changed_areas_.front();
    for (const TArea& a : changed_areas_) {
        changed_.Left = std::min(changed_.Left, a.Left);
        changed_.Right = std::max(changed_.Right, a.Right);
        changed_.Bottom = a.Bottom;
    }
    return true;
}

bool TFormatConverter::WriteChanges(AVFrame* picture, int pix_fmt, int width, int height) {
    if (changed_.Empty()) return true;
    // A window that could not be converted left rows the handler drew on without the picture
    // under them: nothing of it may reach the picture.
    if (hook_failed_) return false;
    const TBitmap& bitmap = bitmap_;
    const int bytes_per_pixel = std::max(1, bits_pixel_ / 8);

    if (pix_fmt == pix_fmt_) {
        // Same layout: the changed bytes go back as they are.
        for (const TArea& a : changed_areas_) {
            const size_t offset = size_t(a.Left) * size_t(bytes_per_pixel);
            const size_t bytes = size_t(a.Right - a.Left) * size_t(bytes_per_pixel);
            for (int y = a.Top; y < std::min(a.Bottom, height); ++y)
                std::memcpy(picture->data[0] + ptrdiff_t(y) * picture->linesize[0] + offset,
                            bitmap.ScanLines(y, 1, a.Left, a.Right) + offset, bytes);
        }
        return true;
    }
    // The scaler cannot write paletted pictures: changed pixels take the nearest colour of the
    // picture's own palette instead, so the rest of the picture and its palette stay as they are.
    if (pix_fmt == AV_PIX_FMT_PAL8 && (bits_pixel_ == 24 || bits_pixel_ == 32) &&
        picture->data[1]) {
        for (const TArea& a : changed_areas_)
            for (int y = a.Top; y < std::min(a.Bottom, height); ++y)
                if (const uint8_t* before = bitmap_.RowBefore(y))
                    MapToPalette(bitmap.ScanLine(y), before,
                                 picture->data[0] + ptrdiff_t(y) * picture->linesize[0],
                                 std::min(width, bitmap_.Width()),
                                 reinterpret_cast<const uint32_t*>(picture->data[1]));
        return true;
    }

    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(pix_fmt));
    if (!desc || (desc->flags &
                  (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) {
        conversion_error_ = "Cannot initialize the fromRGB conversion context";
        return false;
    }
    for (const TArea& a : changed_areas_)
        if (!WriteArea(a, picture, pix_fmt, width, height, desc)) return false;
    return true;
}

bool TFormatConverter::WriteArea(const TArea& area, AVFrame* picture, int pix_fmt, int width,
                                 int height, const AVPixFmtDescriptor* desc) {
    // The area grown to whole chroma samples, with two samples of context on every side so the
    // scaler's chroma filters see the neighbours a whole-picture pass would give them. Columns
    // are narrowed only where every plane's pixels can be addressed by column (planar formats,
    // or packed ones without horizontal chroma subsampling); its left edge lies on kColumnAlign
    // pixels and its width is a multiple of it when the picture allows, which keeps the
    // scaler's rows aligned, keeps its whole-vector writes inside the area (or in the picture's
    // padding at its right edge) and lets an area of similar size reuse a cached context.
    const TBitmap& bitmap = bitmap_;
    const int bytes_per_pixel = std::max(1, bits_pixel_ / 8);
    const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
    const int unit_y = 1 << desc->log2_chroma_h;
    const int bottom = std::min(area.Bottom, height);
    const int top = std::max(0, area.Top - 2 * unit_y) / unit_y * unit_y;
    const int end = std::min(height, (bottom + 2 * unit_y + unit_y - 1) / unit_y * unit_y);
    int left = 0, right = width;
    if ((desc->flags & AV_PIX_FMT_FLAG_PLANAR) || desc->log2_chroma_w == 0) {
        const int unit_x = 1 << desc->log2_chroma_w;
        left = std::max(0, area.Left - 2 * unit_x) / kColumnAlign * kColumnAlign;
        right = std::min(width, (area.Right + 2 * unit_x + unit_x - 1) / unit_x * unit_x);
        right =
            std::min(width, left + (right - left + kColumnAlign - 1) / kColumnAlign * kColumnAlign);
    }
    if (top >= end || left >= right) return true;
    // The context around the changed pixels, and any pixels between changes, must hold the
    // picture too.
    bitmap_.FillRect(left, top, right, end);
    // Whole rows, and the start of the next one, when the scaler may read past the area's
    // last column: an odd width, or a packed destination, which the scaler converts as one run
    // of bytes over all the rows when the two strides match.
    if ((right - left) % 2 || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR))
        bitmap_.FillRows(top, end - top + 1);
    if (hook_failed_) return false;

    // One cached context per area size: the areas of a frame come again on the next one.
    const TScaleKey key{right - left, end - top, pix_fmt_, pix_fmt, ScaleFlags};
    int slot = -1;
    for (int i = 0; i < kAreaContexts; ++i)
        if (area_contexts_[i] && area_keys_[i] == key) slot = i;
    if (slot < 0) {
        slot = next_area_slot_;
        next_area_slot_ = (next_area_slot_ + 1) % kAreaContexts;
        CachedContext(area_contexts_[slot], area_keys_[slot], key);
    }
    SwsContext* ctx = area_contexts_[slot].get();
    last_area_context_ = ctx;
    if (!ctx) {
        conversion_error_ = "Cannot initialize the fromRGB conversion context";
        return false;
    }
    const uint8_t* src[4] = {bitmap.ScanLines(top, end - top, left, right) +
                             ptrdiff_t(left) * bytes_per_pixel};
    const int src_stride[4] = {bitmap.RowBytes()};
    uint8_t* dst[4] = {};
    for (int c = 0; c < desc->nb_components; ++c) {
        const AVComponentDescriptor& comp = desc->comp[c];
        const bool chroma = !rgb && (c == 1 || c == 2);
        const int p = comp.plane;
        if (!picture->data[p] || dst[p]) continue;
        dst[p] = picture->data[p] +
                 ptrdiff_t(chroma ? top >> desc->log2_chroma_h : top) * picture->linesize[p] +
                 ptrdiff_t(chroma ? left >> desc->log2_chroma_w : left) * comp.step;
    }
    const int ret = ff::sws_scale(ctx, src, src_stride, 0, end - top, dst, picture->linesize);
    if (ret < 0) {
        conversion_error_ = error_text("Cannot convert the picture from RGB", ret);
        return false;
    }
    return true;
}
