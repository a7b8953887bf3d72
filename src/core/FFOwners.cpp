/*
 * Implements the owner types' release and lookup bodies by calling through the loader's ff::
 * tables at run time, so a handle is freed only while its library's entries are resolved. Each
 * free checks the handle first, then the table entry; library handles skip the tables and go
 * straight to dlclose.
 */
#include "src/core/FFOwners.h"

#include "src/core/FFLoad.h"

#include <dlfcn.h>

// Clears d_ even when av_dict_free is not loaded, so the dictionary is dropped rather than kept
// for a free after a later reload.
void TDictionary::reset() noexcept {
    if (d_ && ff::av_dict_free) ff::av_dict_free(&d_);
    d_ = nullptr;
}

// With AV_DICT_MATCH_CASE and no previous entry, av_dict_get returns the first entry whose key
// equals `key` exactly.
const char* TDictionary::value(const char* key) const {
    if (!d_ || !ff::av_dict_get) return nullptr;
    const AVDictionaryEntry* e = ff::av_dict_get(d_, key, nullptr, AV_DICT_MATCH_CASE);
    return e ? e->value : nullptr;
}

int TDictionary::count() const {
    return d_ && ff::av_dict_count ? ff::av_dict_count(d_) : 0;
}

// Frees every non-null slot, including dictionaries that avformat_find_stream_info put in place of
// the given ones, then empties the vector.
void TDictionaryArray::clear() noexcept {
    for (AVDictionary*& d : dicts_)
        if (d && ff::av_dict_free) ff::av_dict_free(&d);
    dicts_.clear();
}

// Appends a null slot before swapping: if push_back throws, `d` keeps its dictionary; otherwise
// `d` ends holding null and its destructor frees nothing.
void TDictionaryArray::push(TDictionary&& d) {
    dicts_.push_back(nullptr);
    std::swap(*d.ptr(), dicts_.back());
}

void TInputContextDeleter::operator()(AVFormatContext* c) const noexcept {
    if (c && ff::avformat_close_input) ff::avformat_close_input(&c);
}

void TOutputContextDeleter::operator()(AVFormatContext* c) const noexcept {
    if (c && ff::avformat_free_context) ff::avformat_free_context(c);
}

void TIOContextDeleter::operator()(AVIOContext* c) const noexcept {
    if (c && ff::avio_closep) ff::avio_closep(&c);
}

void TCodecContextDeleter::operator()(AVCodecContext* c) const noexcept {
    if (c && ff::avcodec_free_context) ff::avcodec_free_context(&c);
}

void TBSFContextDeleter::operator()(AVBSFContext* c) const noexcept {
    if (c && ff::av_bsf_free) ff::av_bsf_free(&c);
}

void TPacketDeleter::operator()(AVPacket* p) const noexcept {
    if (p && ff::av_packet_free) ff::av_packet_free(&p);
}

void TFrameDeleter::operator()(AVFrame* f) const noexcept {
    if (f && ff::av_frame_free) ff::av_frame_free(&f);
}

void TFilterGraphDeleter::operator()(AVFilterGraph* g) const noexcept {
    if (g && ff::avfilter_graph_free) ff::avfilter_graph_free(&g);
}

void TFilterInOutDeleter::operator()(AVFilterInOut* io) const noexcept {
    if (io && ff::avfilter_inout_free) ff::avfilter_inout_free(&io);
}

void TAudioFifoDeleter::operator()(AVAudioFifo* f) const noexcept {
    if (f && ff::av_audio_fifo_free) ff::av_audio_fifo_free(f);
}

void TSwsContextDeleter::operator()(SwsContext* c) const noexcept {
    if (c && ff::sws_freeContext) ff::sws_freeContext(c);
}

void TSwrContextDeleter::operator()(SwrContext* c) const noexcept {
    if (c && ff::swr_free) ff::swr_free(&c);
}

void TStdFileDeleter::operator()(FILE* f) const noexcept {
    if (f && ff::fclose) ff::fclose(f);
}

void TAVMemoryDeleter::operator()(void* p) const noexcept {
    if (p && ff::av_free) ff::av_free(p);
}

void TLibraryHandleDeleter::operator()(void* handle) const noexcept {
    if (handle) dlclose(handle);
}

// Passes sub_ by address; a subtitle that was never filled is still all zero here.
TSubtitle::~TSubtitle() {
    if (ff::avsubtitle_free) ff::avsubtitle_free(&sub_);
}
