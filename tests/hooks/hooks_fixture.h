// Shared pieces of the frame-hook and preview tests: loaded libraries, the common log capture
// and temporary folder, and pictures.
#pragma once

#include "common/LogCapture.h"
#include "common/TestSupport.h"
#include "engine/engine_fixture.h"
#include "src/core/FFLoad.h"
#include "src/core/FFOwners.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace hooks_test {

using engine_test::LoadLibraries;
using velloran_test::TempPath;
using velloran_test::TLogCapture;

using TFrame = TFramePtr;

// Rows of plane `plane` of a picture `height` rows high.
inline int PlaneRows(const AVPixFmtDescriptor* d, int plane, int height) {
    const bool chroma = (plane == 1 || plane == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
    return chroma ? -((-height) >> d->log2_chroma_h) : height;
}

// A writable picture whose every sample of plane p at (x, y) is Sample(p, x, y).
inline uint8_t Sample(int plane, int x, int y) {
    return uint8_t(x * 7 + y * 13 + plane * 50);
}
inline TFrame MakePicture(AVPixelFormat fmt, int width, int height) {
    TFrame f(ff::av_frame_alloc());
    if (!f) return f;
    f->format = fmt;
    f->width = width;
    f->height = height;
    if (ff::av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    const AVPixFmtDescriptor* d = ff::av_pix_fmt_desc_get(fmt);
    for (int p = 0; p < 4 && f->data[p]; ++p)
        for (int y = 0; y < PlaneRows(d, p, height); ++y)
            for (int x = 0; x < f->linesize[p]; ++x)
                f->data[p][y * f->linesize[p] + x] = Sample(p, x, y);
    return f;
}

// What the counting test module has seen (it counts once it is loaded; zero before).
struct TCounts {
    int loads = 0, configures = 0, processes = 0, releases = 0;
    std::string order;  // tags of the records processed, in order
    std::string args;   // the last Configure's words, one per line
};

inline TCounts CountingModule() {
    TCounts c;
    void* h = dlopen(COUNTING_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return c;
    const char* order = "";
    reinterpret_cast<void (*)(int*, int*, int*, int*, const char**)>(dlsym(h, "counting_counts"))(
        &c.loads, &c.configures, &c.processes, &c.releases, &order);
    c.order = order;
    c.args = reinterpret_cast<const char* (*)()>(dlsym(h, "counting_last_args"))();
    dlclose(h);  // only drops the reference RTLD_NOLOAD took
    return c;
}

// Zeroes the counters except the loads.
inline void ResetCountingModule() {
    if (void* h = dlopen(COUNTING_MODULE, RTLD_NOW | RTLD_NOLOAD)) {
        reinterpret_cast<void (*)()>(dlsym(h, "counting_reset"))();
        dlclose(h);
    }
}

}  // namespace hooks_test
