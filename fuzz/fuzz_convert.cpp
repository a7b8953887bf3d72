// Fuzz target: a whole conversion of a fuzzed input file, as the window runs one: the input is
// opened and probed, its pictures decoded and handed to the bitmap hook (which draws on them),
// scaled and encoded, its sound resampled and encoded, into the null muxer.
//
// Caps keep one input cheap: the decoders refuse pictures above one million pixels, the output
// is 64x48 and at most 2 s or 50 pictures long, and a run is stopped after 5 s of work. An
// error of the engine is an answer; a crash, a sanitizer report, a leak or a hang (the
// fuzzer's -timeout) is a finding.
#include "fuzz_common.h"

#include "src/engine/FFmpeg.h"

#include <sys/mman.h>
#include <unistd.h>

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

// Draws a small frame into the picture, as a watermark handler does.
void DrawBox(TBitmap* bitmap) {
    const int bytes = bitmap->BitsPerPixel() / 8;
    if (bytes < 1) return;
    for (int y = 0; y < bitmap->Height() && y < 8; ++y) {
        uint8_t* row = bitmap->ScanLine(y);
        for (int x = 0; x < bitmap->Width() && x < 8; ++x)
            for (int c = 0; c < bytes; ++c)
                row[x * bytes + c] = uint8_t(255 - row[x * bytes + c]);
    }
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
        e.OnVideoInputHook = [](TCustomFFmpeg*, TBitmap* bitmap, int, int64_t, bool& update,
                                bool&) {
            DrawBox(bitmap);
            update = true;
        };
        try {
            e.ParseOptions("-max_pixels 1048576 -probesize 65536 -analyzeduration 2000000");
            if (e.open_input_file(e.OptionsContext, path) >= 0) {
                e.ParseOptions("-f null -t 2 -frames:v 50 -s 64x48 -pix_fmt yuv420p "
                               "-c:v rawvideo -c:a pcm_s16le -ar 22050");
                if (e.open_output_file(e.OptionsContext, "fuzz-output.null", false) >= 0) {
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
