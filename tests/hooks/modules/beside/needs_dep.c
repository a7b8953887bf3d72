/* A test module that needs libhookdep.so, which lies in its own folder; it has no run-time
 * search path of its own. Configure fails unless the library answers. */
#include "velloran_vhook.h"

int hookdep_value(void);

int Configure(void** ctx, int argc, char* argv[]) {
    (void)argc, (void)argv;
    *ctx = 0;
    return hookdep_value() == 42 ? 0 : 1;
}

void Process(void* ctx, struct AVFrame* picture, int pix_fmt, int width, int height,
             int64_t pts_us) {
    (void)ctx, (void)picture, (void)pix_fmt, (void)width, (void)height, (void)pts_us;
}
