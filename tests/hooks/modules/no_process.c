/* A test module without the required "Process" entry point. */
#include "velloran_vhook.h"

int Configure(void** ctx, int argc, char* argv[]) {
    (void)argc, (void)argv;
    *ctx = 0;
    return 0;
}
