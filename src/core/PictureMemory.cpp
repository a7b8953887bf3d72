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

}  // namespace

int AllocatePictureFrame(AVFrame* frame) {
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
    size_t offsets[4] = {}, total = 0;
    for (int p = 0; p < 4 && sizes[p]; ++p) {
        offsets[p] = total;
        const size_t slack = palette && p == 1 ? 0 : PictureSlack(int(aligned[p]));
        total += (sizes[p] + slack + kPictureAlign - 1) / kPictureAlign * kPictureAlign;
    }
    if (total == 0 || total > size_t(INT_MAX) - kPictureAlign) return AVERROR(EINVAL);
    void* block = ff::av_mallocz(total + kPictureAlign - 1);
    if (!block) return AVERROR(ENOMEM);
    auto* data = reinterpret_cast<uint8_t*>(
        (reinterpret_cast<uintptr_t>(block) + kPictureAlign - 1) & ~uintptr_t(kPictureAlign - 1));
    AVBufferRef* buf = ff::av_buffer_create(data, total, FreeBlock, block, 0);
    if (!buf) {
        ff::av_free(block);
        return AVERROR(ENOMEM);
    }
    frame->buf[0] = buf;
    for (int p = 0; p < 4; ++p) {
        frame->data[p] = sizes[p] ? data + offsets[p] : nullptr;
        frame->linesize[p] = sizes[p] ? int(aligned[p]) : 0;
    }
    frame->extended_data = frame->data;
    return 0;
}
