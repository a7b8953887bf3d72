// Shared pieces of the program-filter tests: libraries loaded with the program's filters
// registered, pictures made in memory, and a chain run outside any conversion.
#pragma once

#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFOwners.h"
#include "src/filters/FilterChain.h"
#include "src/filters/ProgramFilters.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace filters_test {

// Loads every library once (they stay loaded; "rotate" comes with avfilter) and registers the
// host's two filters, as the program does.
inline ::testing::AssertionResult LoadWithFilters() {
    if (!FFLoader().Load(LibSetAll))
        return ::testing::AssertionFailure() << FFLoader().LastErrorMessage();
    RegisterNativeEq();
    RegisterNativeHue();
    return ::testing::AssertionSuccess();
}

// A picture whose samples are `sample(plane, x, y)`.
inline TFramePtr MakePicture(int w, int h, AVPixelFormat format,
                             const std::function<uint8_t(int, int, int)>& sample) {
    TFramePtr f(ff::av_frame_alloc());
    f->width = w;
    f->height = h;
    f->format = format;
    if (ff::av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    const AVPixFmtDescriptor* d = ff::av_pix_fmt_desc_get(format);
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        const bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
        const int pw = chroma ? -((-w) >> d->log2_chroma_w) : w;
        const int ph = chroma ? -((-h) >> d->log2_chroma_h) : h;
        const int step = (d->flags & AV_PIX_FMT_FLAG_PLANAR) ? 1 : d->comp[0].step;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw * step; ++x)
                f->data[p][y * f->linesize[p] + x] = sample(p, x, y);
    }
    return f;
}

inline uint8_t At(const AVFrame* f, int plane, int x, int y) {
    return f->data[plane][y * f->linesize[plane] + x];
}

// A graph with a "buffer" source for pictures of one kind, then the spliced chain.
class TChainRun {
public:
    TChainRun() : graph_(ff::avfilter_graph_alloc()) {}
    TChainRun(const TChainRun&) = delete;
    TChainRun& operator=(const TChainRun&) = delete;

    int Build(int w, int h, AVPixelFormat in, const std::string& text,
              std::vector<AVPixelFormat> out, std::string& error, AVRational sar = {1, 1}) {
        const std::string args = "video_size=" + std::to_string(w) + "x" + std::to_string(h) +
                                 ":pix_fmt=" + std::to_string(int(in)) +
                                 ":time_base=1/25:pixel_aspect=" + std::to_string(sar.num) + "/" +
                                 std::to_string(sar.den);
        int r = ff::avfilter_graph_create_filter(&source_, ff::avfilter_get_by_name("buffer"),
                                                 "src", args.c_str(), nullptr, graph_.get());
        if (r < 0) return r;
        chain_ = std::make_unique<TSplicedChain>();
        return chain_->Build(graph_.get(), source_, text, out, error);
    }

    // Pushes `f` (null: the end), pumps and takes every frame the chain gives.
    int Push(AVFrame* f, std::vector<TFramePtr>& got, std::string& error) {
        int r = ff::av_buffersrc_add_frame_flags(source_, f, AV_BUFFERSRC_FLAG_KEEP_REF);
        if (r < 0) return r;
        if ((r = chain_->Pump(error)) < 0) return r;
        for (;;) {
            TFramePtr out(ff::av_frame_alloc());
            r = ff::av_buffersink_get_frame(chain_->Sink(), out.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
            if (r < 0) return r;
            got.push_back(std::move(out));
        }
    }

    AVFilterGraph* Graph() const { return graph_.get(); }
    TSplicedChain& Chain() { return *chain_; }

private:
    TFilterGraphPtr graph_;
    AVFilterContext* source_ = nullptr;
    std::unique_ptr<TSplicedChain> chain_;  // destroyed before the graph it ends
};

// Library log lines, kept while it lives (the level is raised to debug meanwhile).
class TLibraryLog {
public:
    TLibraryLog() : saved_(logger_.LogLevel()) {
        logger_.TriggerEventInMainThread = false;
        logger_.SetLogLevel(llDebug);
        logger_.OnLog = [this](TObject*, uint32_t, TLogLevel level, const std::string& msg) {
            std::lock_guard lock(m_);
            lines_.push_back({level, msg});
        };
    }
    ~TLibraryLog() {
        logger_.OnLog = nullptr;
        logger_.SetLogLevel(saved_);
    }
    // Lines whose text ends with `tail` at `level`.
    int Count(const std::string& tail, TLogLevel level) const {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& [l, text] : lines_)
            n += l == level && text.size() >= tail.size() &&
                 text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        return n;
    }
    std::string All() const {
        std::lock_guard lock(m_);
        std::string all;
        for (const auto& [l, text] : lines_)
            all += std::to_string(int(l)) + " " + text + "\n";
        return all;
    }
    void Clear() {
        std::lock_guard lock(m_);
        lines_.clear();
    }

private:
    TFFLogger logger_;
    TLogLevel saved_;
    mutable std::mutex m_;  // guards lines_
    std::vector<std::pair<TLogLevel, std::string>> lines_;
};

}  // namespace filters_test
