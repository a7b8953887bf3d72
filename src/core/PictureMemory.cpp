#include "src/core/PictureMemory.h"

#include "src/core/FFLoad.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

int PictureLineSize(int64_t bytes) {
    if (bytes < 0) return -1;
    const int64_t line = (bytes + kPictureAlign - 1) / kPictureAlign * kPictureAlign;
    return line > INT_MAX ? -1 : int(line);
}

size_t PictureSlack(int line) {
    return size_t(line) + size_t(kPictureAlign);
}

size_t PicturePlaneBytes(int line, int rows) {
    return size_t(line) * size_t(rows) + PictureSlack(line);
}

TZeroedBytes AllocatePicturePlane(int line, int rows) {
    return TZeroedBytes(PicturePlaneBytes(line, rows), kPictureAlign);
}

TRowLayout PictureRowLayout() {
    // One more row and the 64 bytes: PictureSlack of the bitmap's own line size.
    return TRowLayout{kPictureAlign, 1, kPictureAlign};
}

namespace {

// The buffer's data lies inside a block from av_malloc at its first aligned byte.
void FreeBlock(void* opaque, uint8_t*) {
    ff::av_free(opaque);
}

// Where a frame's planes lie in its block, by the rule above.
struct TFrameLayout {
    int planes = 0;  // planes 0 .. planes - 1 are there
    size_t offsets[4] = {};
    int lines[4] = {};  // 0 for the palette
    size_t total = 0;
};

// The layout for the frame's format and size: 0, or a negative error code.
int LayOut(const AVFrame* frame, TFrameLayout& layout) {
    const AVPixelFormat format = AVPixelFormat(frame->format);
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) ||
        frame->width <= 0 || frame->height <= 0)
        return AVERROR(EINVAL);
    if (const int r =
            ff::av_image_check_size(unsigned(frame->width), unsigned(frame->height), 0, nullptr);
        r < 0)
        return r;
    int lines[4] = {};
    if (const int r = ff::av_image_fill_linesizes(lines, format, frame->width); r < 0) return r;
    const bool palette = desc->flags & AV_PIX_FMT_FLAG_PAL;
    ptrdiff_t aligned[4] = {};
    for (int p = 0; p < 4; ++p) {
        if (lines[p] <= 0) continue;
        const int line = PictureLineSize(lines[p]);
        if (line < 0) return AVERROR(EINVAL);
        aligned[p] = line;
    }
    size_t sizes[4] = {};
    if (const int r = ff::av_image_fill_plane_sizes(sizes, format, frame->height, aligned); r < 0)
        return r;
    // Each plane's rows, then its slack; planes start on the alignment (sizes and slacks are
    // whole multiples of it; the palette is rounded up).
    layout = TFrameLayout{};
    for (int p = 0; p < 4 && sizes[p]; ++p) {
        layout.planes = p + 1;
        layout.offsets[p] = layout.total;
        layout.lines[p] = int(aligned[p]);
        const size_t slack = palette && p == 1 ? 0 : PictureSlack(int(aligned[p]));
        layout.total += (sizes[p] + slack + kPictureAlign - 1) / kPictureAlign * kPictureAlign;
    }
    if (layout.total == 0 || layout.total > size_t(INT_MAX) - kPictureAlign) return AVERROR(EINVAL);
    return 0;
}

// A zeroed block of `total` bytes starting on the alignment, as a buffer; null when it cannot be
// had.
AVBufferRef* AllocateBlock(size_t total) {
    void* block = ff::av_mallocz(total + kPictureAlign - 1);
    if (!block) return nullptr;
    auto* data = reinterpret_cast<uint8_t*>(
        (reinterpret_cast<uintptr_t>(block) + kPictureAlign - 1) & ~uintptr_t(kPictureAlign - 1));
    AVBufferRef* buf = ff::av_buffer_create(data, total, FreeBlock, block, 0);
    if (!buf) ff::av_free(block);
    return buf;
}

// Gives `frame` the buffer `buf` (its own reference) laid out by `layout`.
void Place(AVFrame* frame, AVBufferRef* buf, const TFrameLayout& layout) {
    frame->buf[0] = buf;
    for (int p = 0; p < 4; ++p) {
        frame->data[p] = p < layout.planes ? buf->data + layout.offsets[p] : nullptr;
        frame->linesize[p] = layout.lines[p];
    }
    frame->extended_data = frame->data;
}

}  // namespace

int AllocatePictureFrame(AVFrame* frame) {
    TFrameLayout layout;
    if (const int r = LayOut(frame, layout); r < 0) return r;
    AVBufferRef* buf = AllocateBlock(layout.total);
    if (!buf) return AVERROR(ENOMEM);
    Place(frame, buf, layout);
    return 0;
}

int TPicturePool::Get(AVFrame* frame) {
    if (!pool_ || frame->format != format_ || frame->width != width_ || frame->height != height_) {
        Reset();
        TFrameLayout layout;
        if (const int r = LayOut(frame, layout); r < 0) return r;
        auto alloc = [](void* opaque, size_t size) -> AVBufferRef* {
            AVBufferRef* buf = AllocateBlock(size);
            if (buf) ++static_cast<TPicturePool*>(opaque)->made_;
            return buf;
        };
        pool_ = ff::av_buffer_pool_init2(layout.total, this, alloc, nullptr);
        if (!pool_) return AVERROR(ENOMEM);
        format_ = frame->format;
        width_ = frame->width;
        height_ = frame->height;
        planes_ = layout.planes;
        for (int p = 0; p < 4; ++p) {
            offsets_[p] = layout.offsets[p];
            lines_[p] = layout.lines[p];
        }
    }
    AVBufferRef* buf = ff::av_buffer_pool_get(pool_);
    if (!buf) return AVERROR(ENOMEM);
    TFrameLayout layout;
    layout.planes = planes_;
    for (int p = 0; p < 4; ++p) {
        layout.offsets[p] = offsets_[p];
        layout.lines[p] = lines_[p];
    }
    Place(frame, buf, layout);
    return 0;
}

void TPicturePool::Reset() {
    if (pool_) ff::av_buffer_pool_uninit(&pool_);
    pool_ = nullptr;
    format_ = -1;
    width_ = height_ = 0;
    made_ = 0;
}
