// Filter chains that name program filters (see ProgramFilters.h and FilterRegistry.h).
//
// The media library runs graphs of its own filters only. A chain text that names a registered
// program filter, such as "scale=320:240,nativeeq=20,hflip", is cut at every program filter:
// the library parts before, between and after them run as library graphs, each ending in a
// "buffersink", and each program filter takes the frames out of one graph's sink and hands
// them, by reference, to the next graph's "buffer" source. The sink in front of a program
// filter accepts only that filter's formats, so the library inserts a format conversion there
// only when the part before it cannot give one of them. A chain without program filters is no
// business of this class: callers build it as one library graph, as they always have.
//
// A program filter must stand in the main chain, joined to its neighbours by "," and without
// link labels ("[a]nativeeq[b]" is refused); the library parts may use the whole syntax.
//
// Use, on the one thread that runs the chain:
//
//     if (TSplicedChain::NamesProgramFilter(text)) {
//         // `graph`: the caller's unconfigured graph with its "buffer" source and whatever
//         // goes before the chain; `last`: its open end (the source itself, or a scaler).
//         r = chain.Build(graph, last, text, {AV_PIX_FMT_YUV420P}, error);  // configures
//         sink = chain.Sink();
//     } else {
//         ... parse `text` into `graph` up to a sink of the caller's and configure ...
//     }
//     // Every frame (and the end, a null frame) goes into the caller's source as usual; then
//     chain.Pump(error);   // carries what waits in the inner sinks through the program filters
//     // and the frames are taken from chain.Sink() like from any sink.
//
// The caller keeps `graph`; this class owns the graphs after the first program filter and the
// filter instances. Destroy it before or after the caller's graph, never while it is pumping.
#pragma once

#include "src/core/FFOwners.h"
#include "src/filters/FilterRegistry.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFilterContext;
struct AVFilterGraph;

class TSplicedChain {
public:
    TSplicedChain();
    ~TSplicedChain();
    TSplicedChain(const TSplicedChain&) = delete;
    TSplicedChain& operator=(const TSplicedChain&) = delete;

    // True when `chain` names a registered program filter.
    static bool NamesProgramFilter(std::string_view chain);

    // Builds and configures the chain behind `last` in `graph` (see above); the final sink
    // ("out") accepts `out_formats`. Returns 0, or a negative media-library code with `error`
    // set to the reason when there is more to say than the code (a program filter's
    // "failed to parsing parameters: ...", a label on a program filter); `error` is empty
    // when the code says it all. Call once.
    int Build(AVFilterGraph* graph, AVFilterContext* last, const std::string& chain,
              std::span<const AVPixelFormat> out_formats, std::string& error);

    // The chain's output, after Build succeeded.
    AVFilterContext* Sink() const { return sink_; }

    // Carries every frame that waits before a program filter through it and on, and the end
    // of the stream once it has reached a program filter. Returns 0, or a negative code with
    // `error` set when there is more to say.
    int Pump(std::string& error);

    // Program filters in chain order, for messages and tests.
    std::vector<std::string> ProgramFilterNames() const;

private:
    struct TStage;
    std::vector<std::unique_ptr<TStage>> stages_;
    AVFilterContext* sink_ = nullptr;
    TFramePtr work_;  // one frame on its way through a program filter
};
