// "rotate": turns the picture by whole degrees into a picture large enough to hold all of it;
// samples are taken from the nearest source position, uncovered areas are black.
#include "src/filters/FilterSupport.h"
#include "src/filters/ProgramFilters.h"

#include "src/core/FFLoad.h"
#include "src/core/FFOwners.h"
#include "src/core/PictureMemory.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

using namespace filters_detail;

namespace {

const AVClass RotateClass = MakeFilterClass("rotate");

class TRotate final : public TProgramFilter {
public:
    bool Setup(const std::string& args, std::string& error) {
        const std::string_view text = TrimView(args);
        std::string why;
        if (!text.empty() && !ParseInt(text, angle_, why)) {
            error = "failed to parsing parameters: " + why;
            log_.Log(AV_LOG_ERROR, "failed to parsing parameters: %s\n", why.c_str());
            return false;
        }
        return true;
    }

    int ConfigureOutput(const TFilterLinkProps& in, TFilterLinkProps& out) override {
        const AVPixFmtDescriptor* d = ff::av_pix_fmt_desc_get(in.format);
        if (!d || in.width <= 0 || in.height <= 0) return AVERROR(EINVAL);
        hshift_ = d->log2_chroma_w;
        vshift_ = d->log2_chroma_h;
        in_w_ = in.width;
        in_h_ = in.height;

        const double radians = angle_ * std::numbers::pi / 180;
        sin_ = float(std::sin(radians));
        cos_ = float(std::cos(radians));
        const float w = float(in_w_), h = float(in_h_);
        tx_ = std::max(0.0f, h * sin_) + std::max(0.0f, -w * cos_);
        ty_ = std::max(0.0f, -h * cos_) + std::max(0.0f, -w * sin_);
        out_w_ = int(std::floor(std::max(0.0f, -sin_ * h) + std::max(0.0f, cos_ * w) + tx_));
        out_h_ = int(std::floor(std::max(0.0f, w * sin_) + std::max(0.0f, h * cos_) + ty_));
        if (out_w_ <= 0 || out_h_ <= 0) return AVERROR(EINVAL);

        out = in;
        out.width = out_w_;
        out.height = out_h_;
        out.sample_aspect_ratio = Turned(in.sample_aspect_ratio);
        return 0;
    }

    int FilterFrame(AVFrame* frame) override {
        TFramePtr out(ff::av_frame_alloc());
        if (!out) return AVERROR(ENOMEM);
        out->width = out_w_;
        out->height = out_h_;
        out->format = frame->format;
        int r = AllocatePictureFrame(out.get());
        if (r >= 0) r = ff::av_frame_copy_props(out.get(), frame);
        if (r < 0) return r;
        out->sample_aspect_ratio = Turned(frame->sample_aspect_ratio);
        TurnLuma(frame, out.get());
        TurnChroma(frame, out.get());
        ff::av_frame_unref(frame);
        ff::av_frame_move_ref(frame, out.get());
        return 0;
    }

private:
    // Pixels turned by a quarter turn or so keep their shape only with the ratio inverted.
    static AVRational Turned(AVRational sar) {
        return sar.num ? AVRational{sar.den, sar.num} : sar;
    }

    // floor() of a float within int range, without a library call.
    static int FloorInt(float x) {
        const int i = int(x);
        return i - (x < float(i));
    }

    // The columns j in [0, n) of an output row, whose sampling position x is (j + add) * scale,
    // where the source position may fall inside the input: outside [first, last) it certainly
    // does not (a margin of more than one sample dwarfs float rounding), so those samples are
    // filled without working them out. `is` and `ic` are the row's terms of the position.
    std::pair<int, int> Span(float is, float ic, int add, int scale, int n) const {
        double lo = -1e300, hi = 1e300;  // the x range
        // low <= base + slope * (x - tx) <= high
        const auto limit = [&](double base, double slope, double low, double high) {
            if (slope == 0) {
                if (base < low || base > high) lo = 1, hi = 0;
                return;
            }
            double a = (low - base) / slope, b = (high - base) / slope;
            if (a > b) std::swap(a, b);
            lo = std::max(lo, double(tx_) + a);
            hi = std::min(hi, double(tx_) + b);
        };
        limit(double(is) + 0.5, double(cos_), -2.0, in_w_ + 1.0);
        limit(double(ic) + 0.5, -double(sin_), -2.0, in_h_ + 1.0);
        if (lo > hi) return {0, 0};
        const double first = std::ceil(lo / scale - add), last = std::floor(hi / scale - add) + 1;
        return {int(std::clamp(first, 0.0, double(n))), int(std::clamp(last, 0.0, double(n)))};
    }

    void TurnLuma(const AVFrame* in, AVFrame* out) {
        // Each product is the same float whether computed here or in the loop.
        col_s_.resize(size_t(out_w_));
        col_c_.resize(size_t(out_w_));
        for (int j = 0; j < out_w_; ++j) {
            const float dj = float(j) - tx_;
            col_c_[size_t(j)] = dj * cos_;
            col_s_[size_t(j)] = dj * sin_;
        }
        for (int i = 0; i < out_h_; ++i) {
            const float di = float(i) - ty_;
            const float is = di * sin_, ic = di * cos_;
            uint8_t* dst = out->data[0] + ptrdiff_t(i) * out->linesize[0];
            const auto [first, last] = Span(is, ic, 0, 1, out_w_);
            std::fill(dst, dst + first, uint8_t(16));
            for (int j = first; j < last; ++j) {
                const int col = FloorInt(is + col_c_[size_t(j)] + 0.5f);
                const int row = FloorInt(ic - col_s_[size_t(j)] + 0.5f);
                dst[j] = col >= 0 && col < in_w_ && row >= 0 && row < in_h_
                             ? in->data[0][ptrdiff_t(row) * in->linesize[0] + col]
                             : 16;
            }
            std::fill(dst + std::max(first, last), dst + out_w_, uint8_t(16));
        }
    }

    void TurnChroma(const AVFrame* in, AVFrame* out) {
        // Rounded up, so that odd-sized pictures get their last chroma row and column.
        const int rows = -((-out_h_) >> vshift_);
        const int cols = -((-out_w_) >> hshift_);
        // Source chroma positions are kept inside the plane: with 4:1:0 and 4:1:1 the rounded
        // position of the last luma columns or rows lies one past it.
        const int in_rows = -((-in_h_) >> vshift_);
        const int in_cols = -((-in_w_) >> hshift_);
        col_s_.resize(size_t(cols));
        col_c_.resize(size_t(cols));
        for (int j = 0; j < cols; ++j) {
            const float dj = float((j + hshift_ / 2) << hshift_) - tx_;
            col_c_[size_t(j)] = dj * cos_;
            col_s_[size_t(j)] = dj * sin_;
        }
        for (int i = 0; i < rows; ++i) {
            const float di = float((i + vshift_ / 2) << vshift_) - ty_;
            const float is = di * sin_, ic = di * cos_;
            uint8_t* du = out->data[1] + ptrdiff_t(i) * out->linesize[1];
            uint8_t* dv = out->data[2] + ptrdiff_t(i) * out->linesize[2];
            const auto [first, last] = Span(is, ic, hshift_ / 2, 1 << hshift_, cols);
            std::fill(du, du + first, uint8_t(128));
            std::fill(dv, dv + first, uint8_t(128));
            for (int j = first; j < last; ++j) {
                // Truncated toward zero, unlike the luma positions.
                const int col = int(is + col_c_[size_t(j)] + 0.5f);
                const int row = int(ic - col_s_[size_t(j)] + 0.5f);
                if (col >= 0 && col < in_w_ && row >= 0 && row < in_h_) {
                    const int cx = std::min((col + hshift_ / 2) >> hshift_, in_cols - 1);
                    const int cy = std::min((row + vshift_ / 2) >> vshift_, in_rows - 1);
                    du[j] = in->data[1][ptrdiff_t(cy) * in->linesize[1] + cx];
                    dv[j] = in->data[2][ptrdiff_t(cy) * in->linesize[2] + cx];
                } else {
                    du[j] = 128;
                    dv[j] = 128;
                }
            }
            std::fill(du + std::max(first, last), du + cols, uint8_t(128));
            std::fill(dv + std::max(first, last), dv + cols, uint8_t(128));
        }
    }

    TFilterLog log_{&RotateClass};
    int angle_ = 45;
    int hshift_ = 0, vshift_ = 0;
    int in_w_ = 0, in_h_ = 0;
    float sin_ = 0, cos_ = 1;
    float tx_ = 0, ty_ = 0;
    int out_w_ = 0, out_h_ = 0;
    std::vector<float> col_s_, col_c_;  // per output column, reused between pictures
};

std::unique_ptr<TProgramFilter> MakeRotate(const std::string& args, std::string& error) {
    auto filter = std::make_unique<TRotate>();
    if (!filter->Setup(args, error)) return nullptr;
    return filter;
}

}  // namespace

TFilterDef RotateFilterDef() {
    return {"rotate", "", PlanarYuv8Formats(), MakeRotate};
}
