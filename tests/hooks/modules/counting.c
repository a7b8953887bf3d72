/* A test module that counts what happens to it: library loads, Configure, Process and Release
 * calls, and the order in which tasks' records are processed (each context's tag, argv[1]). */
#include "velloran_vhook.h"

#include <stdlib.h>
#include <string.h>

static int g_loads, g_configures, g_processes, g_releases;
static char g_order[256];
static char g_last_args[1024]; /* the last Configure's words, one per line */

__attribute__((constructor)) static void on_load(void) {
    ++g_loads;
}

VELLORAN_VHOOK_EXPORT void counting_counts(int* loads, int* configures, int* processes,
                                           int* releases, const char** order) {
    *loads = g_loads;
    *configures = g_configures;
    *processes = g_processes;
    *releases = g_releases;
    *order = g_order;
}

VELLORAN_VHOOK_EXPORT const char* counting_last_args(void) {
    return g_last_args;
}

VELLORAN_VHOOK_EXPORT void counting_reset(void) {
    g_configures = g_processes = g_releases = 0;
    g_order[0] = '\0';
}

int Configure(void** ctx, int argc, char* argv[]) {
    ++g_configures;
    g_last_args[0] = '\0';
    for (int i = 0; i < argc; ++i) {
        if (strlen(g_last_args) + strlen(argv[i]) + 2 > sizeof g_last_args) break;
        if (i > 0) strcat(g_last_args, "\n");
        strcat(g_last_args, argv[i]);
    }
    /* "fail" as the only argument makes Configure fail. */
    if (argc > 1 && strcmp(argv[1], "fail") == 0) return 1;
    *ctx = argc > 1 ? argv[1] : NULL; /* the tag: the string stays valid until Release */
    return 0;
}

void Process(void* ctx, struct AVFrame* picture, int pix_fmt, int width, int height,
             int64_t pts_us) {
    (void)picture, (void)pix_fmt, (void)width, (void)height, (void)pts_us;
    __atomic_add_fetch(&g_processes, 1, __ATOMIC_RELAXED);
    const char* tag = ctx;
    if (tag && strlen(g_order) + strlen(tag) < sizeof g_order - 1) strcat(g_order, tag);
}

void Release(void* ctx) {
    (void)ctx;
    ++g_releases;
}
