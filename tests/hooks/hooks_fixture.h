// Shared pieces of the frame-hook and preview tests: loaded libraries, a log capture, pictures.
#pragma once

#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFOwners.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hooks_test {

inline ::testing::AssertionResult LoadLibraries() {
    if (FFLoader().Load(LibSetAll)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << FFLoader().LastErrorMessage();
}

// A logger that keeps every message, delivered on the logging thread.
class TLogCapture {
public:
    TLogCapture() {
        logger_.TriggerEventInMainThread = false;
        logger_.OnLog = [this](TObject*, uint32_t, TLogLevel level, const std::string& msg) {
            std::lock_guard lock(m_);
            lines_.push_back({level, msg});
        };
    }
    ~TLogCapture() { logger_.OnLog = nullptr; }
    // Lines that contain `text` at `level`.
    int Count(const std::string& text, TLogLevel level) const {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& l : lines_)
            n += l.level == level && l.text.find(text) != std::string::npos;
        return n;
    }
    std::string All() const {
        std::lock_guard lock(m_);
        std::string all;
        for (const auto& l : lines_)
            all += l.text + "\n";
        return all;
    }

private:
    struct TLine {
        TLogLevel level;
        std::string text;
    };
    TFFLogger logger_;
    mutable std::mutex m_;  // guards lines_
    std::vector<TLine> lines_;
};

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

}  // namespace hooks_test
