// Fuzz target: a whole conversion of a fuzzed input file, as the window runs one: the input is
// opened and probed, its pictures decoded and handed to the bitmap hook (which draws boxes on
// them through whole rows and through column windows, at the edges and inside, at 24 or 32
// bits), scaled and encoded, its sound resampled and encoded, into the null muxer.
//
// Caps keep one input cheap: the decoders refuse pictures above one million pixels, the output
// is 64x48 and at most 2 s or 50 pictures long, and a run is stopped after 5 s of work. An
// error of the engine is an answer; a crash, a sanitizer report, a leak or a hang (the
// fuzzer's -timeout) is a finding.
#include "fuzz_common.h"

#include "src/engine/FFmpeg.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t RunCapUs = 5000000;

// The input as a file in memory; the engine opens it by name like any other file.
const std::string& InputPath(int& fd) {
    static int memfd = -1;
    static const std::string path = [] {
        memfd = ::memfd_create("velloran-fuzz-input", 0);
        if (memfd < 0) std::abort();
        return "/proc/self/fd/" + std::to_string(memfd);
    }();
    fd = memfd;
    return path;
}

// Inverts columns [left, right) of rows [top, bottom), clipped to the picture, through whole
// rows or through the column accessors the watermark drawers use.
void InvertBox(TBitmap* bitmap, int left, int top, int right, int bottom, bool by_columns) {
    const int bytes = bitmap->BitsPerPixel() / 8;
    left = std::max(left, 0), top = std::max(top, 0);
    right = std::min(right, bitmap->Width()), bottom = std::min(bottom, bitmap->Height());
    if (bytes < 1 || left >= right || top >= bottom) return;
    for (int y = top; y < bottom; ++y) {
        uint8_t* row = by_columns ? bitmap->ScanLines(y, 1, left, right) : bitmap->ScanLine(y);
        for (int x = left; x < right; ++x)
            for (int c = 0; c < bytes; ++c)
                row[x * bytes + c] = uint8_t(255 - row[x * bytes + c]);
    }
}

// Draws as watermark handlers do, so the converter's windows are exercised at the picture's
// edges and inside it: a box at the top-left through whole rows, one at the bottom-right and
// an odd one in the middle through the column accessors (its place moves with the frame).
void DrawBoxes(TBitmap* bitmap, int frame) {
    const int w = bitmap->Width(), h = bitmap->Height();
    InvertBox(bitmap, 0, 0, 8, 8, false);
    InvertBox(bitmap, w - 11, h - 7, w, h, true);
    const int x = (w / 3 + frame * 7) % std::max(w, 1), y = (h / 2 + frame * 5) % std::max(h, 1);
    InvertBox(bitmap, x, y, x + 13, y + 9, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return fuzz::LoadLibraries();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = -1;
    const std::string& path = InputPath(fd);
    if (::ftruncate(fd, 0) != 0 || (size && ::pwrite(fd, data, size, 0) != ssize_t(size)))
        std::abort();
    {
        TCustomFFmpeg e;
        e.ReadTimeout = 2000;
        e.WriteTimeout = 2000;
        e.ReportInterval = 100000;
        int64_t started = 0;
        e.OnProgress = [&started](TCustomFFmpeg* self, int, int, int, float, float, int64_t,
                                  int64_t, int64_t) {
            if (TCustomFFmpeg::watchdog_now_us() - started > RunCapUs) self->stop(false);
        };
        e.OnVideoInputHook = [](TCustomFFmpeg*, TBitmap* bitmap, int frame, int64_t, bool& update,
                                bool&) {
            DrawBoxes(bitmap, frame);
            update = true;
        };
        // Both bitmap layouts the window and the player use, by the input.
        e.set_hook_bits_per_pixel(size % 2 ? 32 : 24);
        try {
            e.ParseOptions("-max_pixels 1048576 -probesize 65536 -analyzeduration 2000000");
            if (e.open_input(path) >= 0) {
                e.ParseOptions("-f null -t 2 -frames:v 50 -s 64x48 -pix_fmt yuv420p "
                               "-c:v rawvideo -c:a pcm_s16le -ar 22050");
                if (e.open_output("fuzz-output.null", false) >= 0) {
                    started = TCustomFFmpeg::watchdog_now_us();
                    e.start(false);
                }
            }
        } catch (const Exception&) {
        }
    }
    fuzz::ResetLibraryGlobals();
    return 0;
}
