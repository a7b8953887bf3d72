// Owners of library handles: one type per kind of handle the media libraries, the C library
// and the dynamic loader hand out. Each is a `std::unique_ptr` (moves `noexcept`) whose
// deleter calls the loader's table (or dlclose), so nothing else frees these handles by hand.
//
// The deleters tolerate unloaded libraries: a teardown that runs after an unload leaks the
// handle instead of calling through an empty table entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

struct AVAudioFifo;
struct AVBSFContext;
struct AVCodecContext;
struct AVFilterGraph;
struct AVFilterInOut;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;
struct SwsContext;

// Name/value dictionary (AVDictionary), freed with av_dict_free. A class rather than a
// unique_ptr because the library's av_dict_* functions take the address of the pointer.
class TDictionary {
public:
    TDictionary() = default;
    ~TDictionary() { reset(); }
    TDictionary(TDictionary&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    TDictionary& operator=(TDictionary&& o) noexcept {
        if (this != &o) {
            reset();
            d_ = std::exchange(o.d_, nullptr);
        }
        return *this;
    }
    TDictionary(const TDictionary&) = delete;
    TDictionary& operator=(const TDictionary&) = delete;

    AVDictionary* get() const { return d_; }
    AVDictionary** ptr() { return &d_; }  // for the library's av_dict_* out parameters
    void reset() noexcept;
    // The value of `key` (exact match), or null.
    const char* value(const char* key) const;
    int count() const;

private:
    AVDictionary* d_ = nullptr;
};

// Per-stream option sets handed to avformat_find_stream_info, which may replace the
// dictionaries it is given; every entry is freed with av_dict_free.
class TDictionaryArray {
public:
    explicit TDictionaryArray(size_t count = 0) : dicts_(count, nullptr) {}
    ~TDictionaryArray() { clear(); }
    TDictionaryArray(const TDictionaryArray&) = delete;
    TDictionaryArray& operator=(const TDictionaryArray&) = delete;
    void clear() noexcept;
    // Takes `d`'s dictionary as the next entry.
    void push(TDictionary&& d);
    AVDictionary*& operator[](size_t i) { return dicts_[i]; }
    // The array, or null when it is empty.
    AVDictionary** data() { return dicts_.empty() ? nullptr : dicts_.data(); }

private:
    std::vector<AVDictionary*> dicts_;
};

struct TInputContextDeleter {
    void operator()(AVFormatContext* c) const noexcept;  // avformat_close_input
};
struct TOutputContextDeleter {
    void
    operator()(AVFormatContext* c) const noexcept;  // avformat_free_context (I/O closed before)
};
struct TIOContextDeleter {
    void operator()(AVIOContext* c) const noexcept;  // avio_closep
};
struct TCodecContextDeleter {
    void operator()(AVCodecContext* c) const noexcept;  // avcodec_free_context
};
struct TBSFContextDeleter {
    void operator()(AVBSFContext* c) const noexcept;  // av_bsf_free
};
struct TPacketDeleter {
    void operator()(AVPacket* p) const noexcept;  // av_packet_free
};
struct TFrameDeleter {
    void operator()(AVFrame* f) const noexcept;  // av_frame_free
};
struct TFilterGraphDeleter {
    void operator()(AVFilterGraph* g) const noexcept;  // avfilter_graph_free
};
struct TFilterInOutDeleter {
    void operator()(AVFilterInOut* io) const noexcept;  // avfilter_inout_free
};
struct TAudioFifoDeleter {
    void operator()(AVAudioFifo* f) const noexcept;  // av_audio_fifo_free
};
struct TSwsContextDeleter {
    void operator()(SwsContext* c) const noexcept;  // sws_freeContext
};
struct TSwrContextDeleter {
    void operator()(SwrContext* c) const noexcept;  // swr_free
};
struct TStdFileDeleter {
    void operator()(FILE* f) const noexcept;  // fclose of the loader's C library
};
struct TAVMemoryDeleter {
    void operator()(void* p) const noexcept;  // av_free
};
struct TLibraryHandleDeleter {
    void operator()(void* handle) const noexcept;  // dlclose
};

// A demuxer context opened with avformat_open_input.
using TInputFormatContext = std::unique_ptr<AVFormatContext, TInputContextDeleter>;
// A muxer context; its I/O is closed separately before the context is freed.
using TOutputFormatContext = std::unique_ptr<AVFormatContext, TOutputContextDeleter>;
// An I/O context opened with avio_open2 on its own (not one a muxer context holds).
using TIOContextPtr = std::unique_ptr<AVIOContext, TIOContextDeleter>;
// A codec context of our own: a decoder context made from a stream's parameters, or an
// encoder context that transcoding set-up opens and then copies to the stream's parameters.
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextDeleter>;
using TBSFContextPtr = std::unique_ptr<AVBSFContext, TBSFContextDeleter>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketDeleter>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;
using TFilterGraphPtr = std::unique_ptr<AVFilterGraph, TFilterGraphDeleter>;
using TFilterInOutPtr = std::unique_ptr<AVFilterInOut, TFilterInOutDeleter>;
using TAudioFifoPtr = std::unique_ptr<AVAudioFifo, TAudioFifoDeleter>;
using TSwsContextPtr = std::unique_ptr<SwsContext, TSwsContextDeleter>;
using TSwrContextPtr = std::unique_ptr<SwrContext, TSwrContextDeleter>;
using TStdFilePtr = std::unique_ptr<FILE, TStdFileDeleter>;
// Memory from av_malloc and its kin.
template <class T = uint8_t> using TAVMemory = std::unique_ptr<T, TAVMemoryDeleter>;
using TAVMemoryPtr = TAVMemory<uint8_t>;
// A handle from dlopen.
using TLibraryHandle = std::unique_ptr<void, TLibraryHandleDeleter>;

// A decoded subtitle, held by value; its rectangles are freed with avsubtitle_free.
class TSubtitle {
public:
    TSubtitle() = default;
    ~TSubtitle();
    TSubtitle(const TSubtitle&) = delete;
    TSubtitle& operator=(const TSubtitle&) = delete;
    AVSubtitle* get() { return &sub_; }

private:
    AVSubtitle sub_{};
};
