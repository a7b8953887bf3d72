/* Frame-hook modules: the interface between Velloran and a module named by "-vhook".
 *
 * A module is a shared object (build it with -fPIC -shared) that exports, with C linkage:
 *
 *   Process    required. Called on the task's worker thread for every decoded picture, in the
 *              order the modules were named, before the picture is filtered and encoded
 *              (unless the program handles the decoded pictures itself: its own RGB video
 *              input hook replaces the modules). It
 *              changes the picture in place: the planes of `picture` (data, linesize) are
 *              writable and hold `width` x `height` pixels of `pix_fmt` (an AVPixelFormat
 *              number of the installed media libraries). `pts_us` is the picture's time in
 *              microseconds.
 *   Configure  optional; required when the module is given arguments. Called once per task
 *              when the option is read, with the option's words: argv[0] is the module's file
 *              name as given, argv[1..argc-1] its arguments. The strings stay valid until the
 *              task releases the module. Store what Process needs in *ctx; return 0 on
 *              success, anything else fails the option.
 *   Release    optional. Called once per successful Configure when the task is done with the
 *              module; frees what Configure made.
 *
 * A module that several tasks name is loaded once and stays loaded until the program ends; each
 * task has its own context, and tasks may run at the same time on different threads.
 *
 * Libraries a module needs may lie in the module's own folder: Velloran loads those of the
 * module's direct and indirect dependencies that it finds there (by file name, as the module
 * names them) before the module itself. The dynamic loader recognises such a library by its
 * SONAME, so give each one its file name as SONAME (-Wl,-soname,libNAME.so; build systems do
 * this for shared libraries); one without a SONAME is looked for in the usual places only. A
 * module built with the run-time search path $ORIGIN finds them on its own as well.
 *
 * Example: examples/vhook-box/vhook_box.c. Use: -vhook "path/to/module.so ARG..." in an option
 * string (words are separated by "|" when the value contains one, else by spaces).
 */
#ifndef VELLORAN_VHOOK_H
#define VELLORAN_VHOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

typedef int (*VhookConfigureFn)(void** ctx, int argc, char* argv[]);
typedef void (*VhookProcessFn)(void* ctx, struct AVFrame* picture, int pix_fmt, int width,
                               int height, int64_t pts_us);
typedef void (*VhookReleaseFn)(void* ctx);

/* The entry points as a module defines them; the host only looks them up by name. */
#ifndef VELLORAN_VHOOK_HOST
#define VELLORAN_VHOOK_EXPORT __attribute__((visibility("default")))
VELLORAN_VHOOK_EXPORT int Configure(void** ctx, int argc, char* argv[]);
VELLORAN_VHOOK_EXPORT void Process(void* ctx, struct AVFrame* picture, int pix_fmt, int width,
                                   int height, int64_t pts_us);
VELLORAN_VHOOK_EXPORT void Release(void* ctx);
#endif

#ifdef __cplusplus
}
#endif

#endif
