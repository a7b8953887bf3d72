#include "src/FormatConverter.h"

#include "src/FFLoad.h"
#include "src/FFUtils.h"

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

// Row size of the bitmap: rows padded to 32 bits.
int BytesPerScanline(int width, int bits, int alignment_bits) {
    return int((int64_t(width) * bits + alignment_bits - 1) / alignment_bits *
               (alignment_bits / 8));
}

// Alignment of the conversion buffer's rows; the scaler works fastest on aligned rows.
constexpr int kBufferAlign = 32;

}  // namespace

TFormatConverter::TFormatConverter() : ScaleFlags(SWS_BICUBIC) {
    bitmap_.SetPixelFormat(pixel_format_);
}

TFormatConverter::~TFormatConverter() {
    // The buffer and the contexts only exist when the libraries were loaded to make them.
    if (buffer_) ff::av_free(buffer_);
    if (to_rgb_context_) ff::sws_freeContext(to_rgb_context_);
    if (from_rgb_context_) ff::sws_freeContext(from_rgb_context_);
    if (band_context_) ff::sws_freeContext(band_context_);
}

// The scaler aborts the process on some formats it cannot handle (numbers outside the enum,
// hardware formats) instead of refusing them, so they are refused here first. A context is
// reused whenever it was made for the same request: the scaler's own cache compares against
// flags it may have adjusted itself (odd widths into RGB force full chroma interpolation), so
// it would otherwise make a new context for every picture of such a size.
SwsContext* TFormatConverter::CachedContext(SwsContext* ctx, TScaleKey& made_for,
                                            const TScaleKey& key) {
    if (ctx && made_for == key) return ctx;
    made_for = TScaleKey{};
    if (!ff::sws_isSupportedInput(AVPixelFormat(key.src)) ||
        !ff::sws_isSupportedOutput(AVPixelFormat(key.dst))) {
        ff::sws_freeContext(ctx);
        return nullptr;
    }
    ctx = ff::sws_getCachedContext(ctx, key.width, key.height, AVPixelFormat(key.src), key.width,
                                   key.height, AVPixelFormat(key.dst), key.flags, nullptr, nullptr,
                                   nullptr);
    if (ctx) made_for = key;
    return ctx;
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
    bitmap_.SetSize(width, height);

    AVFrame* mirror = picture;
    const bool direct = pix_fmt == pix_fmt_ && width % 2 == 0 && height % 2 == 0 &&
                        picture->linesize[0] == BytesPerScanline(width, bits_pixel_, 32);
    if (!direct) {
        const int size = ff::av_image_get_buffer_size(pix_fmt_, width, height, kBufferAlign);
        if (size > 0 && (!buffer_ || buffer_size_ < size)) {
            if (buffer_) ff::av_free(buffer_);
            buffer_ = static_cast<uint8_t*>(ff::av_malloc(size_t(size)));
            buffer_size_ = buffer_ ? size : 0;
        }
        if (size <= 0 || !buffer_) {
            current_picture_ = nullptr;
            conversion_error_ = size <= 0 ? "Cannot initialize the toRGB conversion context"
                                          : "Cannot allocate the toRGB conversion buffer";
            return false;
        }
        ff::av_image_fill_arrays(rgb_picture_.data, rgb_picture_.linesize, buffer_, pix_fmt_, width,
                                 height, kBufferAlign);
        rgb_picture_.width = width;
        rgb_picture_.height = height;
        rgb_picture_.format = pix_fmt_;

        to_rgb_context_ = CachedContext(to_rgb_context_, to_rgb_key_,
                                        {width, height, pix_fmt, pix_fmt_, ScaleFlags});
        if (!to_rgb_context_) {
            current_picture_ = nullptr;
            conversion_error_ = "Cannot initialize the toRGB conversion context";
            return false;
        }
        const int ret = ff::sws_scale(to_rgb_context_, picture->data, picture->linesize, 0, height,
                                      rgb_picture_.data, rgb_picture_.linesize);
        if (ret < 0) {
            current_picture_ = nullptr;
            conversion_error_ = error_text("Cannot convert the picture to RGB", ret);
            return false;
        }
        mirror = &rgb_picture_;
    }

    current_picture_ = mirror;
    if (copy) CopyToBitmap();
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
    from_rgb_context_ = CachedContext(from_rgb_context_, from_rgb_key_,
                                      {width, height, pix_fmt_, pix_fmt, ScaleFlags});
    if (!from_rgb_context_) {
        conversion_error_ = "Cannot initialize the fromRGB conversion context";
        return false;
    }
    const int ret =
        ff::sws_scale(from_rgb_context_, current_picture_->data, current_picture_->linesize, 0,
                      height, picture->data, picture->linesize);
    if (ret < 0) {
        conversion_error_ = error_text("Cannot convert the picture from RGB", ret);
        return false;
    }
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

bool TFormatConverter::WriteBackChanges(AVFrame* picture, int pix_fmt, int width, int height,
                                        bool& changed) {
    changed = false;
    if (!current_picture_) {
        conversion_error_ = "No RGB picture to convert from";
        return false;
    }
    // The mirrored picture still holds what the bitmap showed before the handler ran.
    const size_t bytes = size_t(bitmap_.Width()) * size_t(bits_pixel_) / 8;
    // The scaler cannot write paletted pictures: changed pixels take the nearest colour of the
    // picture's own palette instead, so the rest of the picture and its palette stay as they are.
    const bool palette = current_picture_ == &rgb_picture_ && pix_fmt == AV_PIX_FMT_PAL8 &&
                         (bits_pixel_ == 24 || bits_pixel_ == 32) && picture->data[1] &&
                         width <= bitmap_.Width() && height <= bitmap_.Height();
    int first = -1, last = -1;
    for (int y = 0; y < bitmap_.Height(); ++y) {
        uint8_t* row = current_picture_->data[0] + ptrdiff_t(y) * current_picture_->linesize[0];
        if (std::memcmp(row, bitmap_.ScanLine(y), bytes) == 0) continue;
        if (palette && y < height)
            MapToPalette(bitmap_.ScanLine(y), row,
                         picture->data[0] + ptrdiff_t(y) * picture->linesize[0], width,
                         reinterpret_cast<const uint32_t*>(picture->data[1]));
        std::memcpy(row, bitmap_.ScanLine(y), bytes);
        if (first < 0) first = y;
        last = y;
    }
    if (first < 0) return true;
    changed = true;
    if (current_picture_ != &rgb_picture_ || palette) return true;

    // Band boundaries on whole chroma rows, with two chroma rows of context either side so the
    // scaler's vertical chroma filter sees the same neighbours as in a whole-picture pass.
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(AVPixelFormat(pix_fmt));
    if (!desc ||
        (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return FromRGB(picture, pix_fmt, width, height);
    const int shift = desc->log2_chroma_h;
    const int unit = 1 << shift;
    const int y0 = std::max(0, first - 2 * unit) / unit * unit;
    const int y1 = std::min(height, (last + 1 + 2 * unit + unit - 1) / unit * unit);
    if (y0 == 0 && y1 >= height) return FromRGB(picture, pix_fmt, width, height);

    band_context_ =
        CachedContext(band_context_, band_key_, {width, y1 - y0, pix_fmt_, pix_fmt, ScaleFlags});
    if (!band_context_) {
        conversion_error_ = "Cannot initialize the fromRGB conversion context";
        return false;
    }
    // Planes holding the chroma components are subsampled; luma, alpha and RGB planes are not.
    bool chroma_plane[4] = {};
    for (int c = 1; c <= 2 && c < desc->nb_components; ++c)
        if (!(desc->flags & AV_PIX_FMT_FLAG_RGB)) chroma_plane[desc->comp[c].plane] = true;
    const uint8_t* src[4] = {current_picture_->data[0] +
                             ptrdiff_t(y0) * current_picture_->linesize[0]};
    uint8_t* dst[4] = {};
    for (int p = 0; p < 4; ++p)
        if (picture->data[p])
            dst[p] = picture->data[p] +
                     ptrdiff_t(chroma_plane[p] ? y0 >> shift : y0) * picture->linesize[p];
    const int ret = ff::sws_scale(band_context_, src, current_picture_->linesize, 0, y1 - y0, dst,
                                  picture->linesize);
    if (ret < 0) {
        conversion_error_ = error_text("Cannot convert the picture from RGB", ret);
        return false;
    }
    return true;
}
