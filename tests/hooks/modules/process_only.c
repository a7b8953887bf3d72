/* A test module with "Process" only: it takes no arguments. */
#include "velloran_vhook.h"

void Process(void* ctx, struct AVFrame* picture, int pix_fmt, int width, int height,
             int64_t pts_us) {
    (void)ctx, (void)picture, (void)pix_fmt, (void)width, (void)height, (void)pts_us;
}
