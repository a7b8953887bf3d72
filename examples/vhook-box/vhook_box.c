/* vhook_box: an example frame-hook module. It inverts the pixels of one rectangle of every
 * picture (each sample v becomes 255 - v, chroma included, so the box shows as a negative).
 *
 *   velloran-convert IN --out-opts ' -vhook "path/to/vhook_box.so X Y W H"' OUT
 *
 * (Option strings group words with double quotes, as a command line does.)
 *
 * X and Y are the top-left corner in pixels, W and H the size; parts outside the picture are
 * left out. 8-bit planar YUV, grey and packed RGB pictures are handled; other pixel formats pass
 * unchanged. Build: cc -O2 -fPIC -shared -I<media headers> -I<velloran>/src/hooks vhook_box.c.
 */
#include "velloran_vhook.h"

#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    int x, y, w, h;
} BoxContext;

/* How a pixel format is laid out: chroma subsampling shifts and planes, or bytes per pixel
 * of a packed format whose every byte is a colour or alpha sample. */
typedef struct {
    int planes; /* 1 or 3 for planar formats, 0 for packed ones */
    int log2_w; /* chroma subsampling */
    int log2_h;
    int bytes;    /* packed: bytes per pixel */
    int alpha_at; /* packed: index of the alpha byte, -1 when none */
} Layout;

static int layout_of(int pix_fmt, Layout* l) {
    Layout planar = {3, 0, 0, 0, -1};
    switch (pix_fmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        planar.log2_w = planar.log2_h = 1;
        break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        planar.log2_w = 1;
        break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        break;
    case AV_PIX_FMT_YUV411P:
        planar.log2_w = 2;
        break;
    case AV_PIX_FMT_YUV410P:
        planar.log2_w = planar.log2_h = 2;
        break;
    case AV_PIX_FMT_GRAY8:
        planar.planes = 1;
        break;
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_BGR24:
        *l = (Layout){0, 0, 0, 3, -1};
        return 1;
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
        *l = (Layout){0, 0, 0, 4, 3};
        return 1;
    case AV_PIX_FMT_ARGB:
    case AV_PIX_FMT_ABGR:
        *l = (Layout){0, 0, 0, 4, 0};
        return 1;
    default:
        return 0;
    }
    *l = planar;
    return 1;
}

static int parse_int(const char* s, int* out) {
    char* end = NULL;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < -1000000 || v > 1000000) return 0;
    *out = (int)v;
    return 1;
}

int Configure(void** ctx, int argc, char* argv[]) {
    BoxContext box;
    if (argc != 5 || !parse_int(argv[1], &box.x) || !parse_int(argv[2], &box.y) ||
        !parse_int(argv[3], &box.w) || !parse_int(argv[4], &box.h) || box.w <= 0 || box.h <= 0) {
        fprintf(stderr, "%s: expected the arguments X Y W H (W and H above 0)\n",
                argc > 0 ? argv[0] : "vhook_box");
        return -1;
    }
    BoxContext* c = malloc(sizeof *c);
    if (!c) return -1;
    *c = box;
    *ctx = c;
    return 0;
}

/* Inverts columns [x0, x1) and rows [y0, y1) of one plane, `step` bytes per sample, leaving
 * the byte at `skip` of each pixel alone (-1: none). */
static void invert(uint8_t* data, int linesize, int x0, int x1, int y0, int y1, int step,
                   int skip) {
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = data + (ptrdiff_t)y * linesize;
        for (int x = x0 * step; x < x1 * step; ++x)
            if (skip < 0 || x % step != skip) row[x] = (uint8_t)(255 - row[x]);
    }
}

static int clamp(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

void Process(void* ctx, struct AVFrame* picture, int pix_fmt, int width, int height,
             int64_t pts_us) {
    (void)pts_us;
    const BoxContext* box = ctx;
    Layout l;
    if (!box || !picture || !layout_of(pix_fmt, &l)) return;
    /* 64-bit sums: X + W may not fit an int. */
    const int x0 = clamp(box->x, 0, width), y0 = clamp(box->y, 0, height);
    const int x1 = (int)(((long long)box->x + box->w) > width ? width : box->x + box->w);
    const int y1 = (int)(((long long)box->y + box->h) > height ? height : box->y + box->h);
    if (x1 <= x0 || y1 <= y0) return;
    if (l.planes == 0) {
        invert(picture->data[0], picture->linesize[0], x0, x1, y0, y1, l.bytes, l.alpha_at);
        return;
    }
    invert(picture->data[0], picture->linesize[0], x0, x1, y0, y1, 1, -1);
    for (int p = 1; p < l.planes; ++p) {
        /* Chroma samples that cover any pixel of the box. */
        const int cx0 = x0 >> l.log2_w, cy0 = y0 >> l.log2_h;
        const int cx1 = (x1 + (1 << l.log2_w) - 1) >> l.log2_w;
        const int cy1 = (y1 + (1 << l.log2_h) - 1) >> l.log2_h;
        invert(picture->data[p], picture->linesize[p], cx0, cx1, cy0, cy1, 1, -1);
    }
}

void Release(void* ctx) {
    free(ctx);
}
