// Reading a file: the media state, the reader thread, packet queues, opening and closing
// streams, seeking, the interruption check, the play thread's event loop and closing.
#include "src/player/PlayerInternal.h"

#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"
#include "platform/MainThread.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int MaxQueueSize = 15 * 1024 * 1024;
constexpr int MinAudioQueueSize = 327680;
constexpr int MinFrames = 5;
constexpr int QueueNodeSize = 80;  // bookkeeping per queued packet, counted in the limits

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int InterruptCallback(void* opaque) {
    auto* is = static_cast<TVideoState*>(opaque);
    if (is->abort_request) {
        is->player->Log(llInfo, "connecting/reading broken");
        return 1;
    }
    return is->player->CheckInterrupt();
}

void DefaultLayout(AVChannelLayout& layout, int channels) {
    ff::av_channel_layout_uninit(&layout);
    ff::av_channel_layout_default(&layout, channels);
}

void AudioCallbackThunk(void* opaque, Uint8* stream, int len) {
    auto* is = static_cast<TVideoState*>(opaque);
    is->player->AudioCallback(is, stream, len);
}

}  // namespace

// ---- packet queues ----

const uint8_t* FlushText() {
    static const uint8_t text[] = "FLUSH";
    return text;
}

namespace {

// The flush marker: no buffer, so freeing the packet leaves the text alone.
TPacketPtr NewFlushPacket() {
    TPacketPtr pkt(ff::av_packet_alloc());
    if (pkt) pkt->data = const_cast<uint8_t*>(FlushText());
    return pkt;
}

}  // namespace

void TPacketQueue::Start() {
    TPacketPtr flush = NewFlushPacket();
    std::lock_guard lock(m_);
    Flush_locked();
    abort_ = false;
    if (flush) {
        packets_.push_back(std::move(flush));
        count_ = 1;
        size_ = QueueNodeSize;
    }
}

int TPacketQueue::PutFlush() {
    TPacketPtr flush = NewFlushPacket();
    if (!flush) return -1;
    {
        std::lock_guard lock(m_);
        packets_.push_back(std::move(flush));
        count_ = count_ + 1;
        size_ = size_ + QueueNodeSize;
    }
    cv_.notify_one();
    return 0;
}

int TPacketQueue::Put(AVPacket* pkt) {
    TPacketPtr node(ff::av_packet_alloc());
    if (!node) return -1;
    ff::av_packet_move_ref(node.get(), pkt);
    // Packets of demuxers without reference counting are duplicated here.
    if (!node->buf && node->size > 0) {
        TPacketPtr copy(ff::av_packet_clone(node.get()));
        if (!copy) return -1;
        node = std::move(copy);
    }
    const int size = node->size;
    {
        std::lock_guard lock(m_);
        packets_.push_back(std::move(node));
        count_ = count_ + 1;
        size_ = size_ + size + QueueNodeSize;
    }
    cv_.notify_one();
    return 0;
}

int TPacketQueue::Get(TPacketPtr& pkt, bool block) {
    std::unique_lock lock(m_);
    for (;;) {
        if (abort_) return -1;
        if (!packets_.empty()) {
            pkt = std::move(packets_.front());
            packets_.pop_front();
            count_ = count_ - 1;
            size_ = size_ - (pkt->size + QueueNodeSize);
            return 1;
        }
        if (!block) return 0;
        cv_.wait(lock);
    }
}

void TPacketQueue::Flush() {
    std::lock_guard lock(m_);
    Flush_locked();
}

void TPacketQueue::Flush_locked() {
    packets_.clear();
    count_ = 0;
    size_ = 0;
}

void TPacketQueue::Abort() {
    {
        std::lock_guard lock(m_);
        abort_ = true;
    }
    cv_.notify_all();
}

void TPacketQueue::End() {
    Flush();
}

// ---- component side ----

int TPlayerPrivate::CheckInterrupt() {
    const int64_t start = io_start_time.load();
    if (cancel_io) {
        Log(llInfo, "connecting/reading canceled");
        return 1;
    }
    if (start == TCustomDecoder::IoIdle || owner->ReadTimeout <= 0) return 0;
    if (ff::av_gettime() - start <= int64_t(owner->ReadTimeout) * 1000) return 0;
    Log(llInfo, start == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
}

void TPlayerPrivate::PushEvent(TPlayerEventKind kind, TVideoState* is) {
    if (!sdl_started || event_base == 0) return;
    SDL_Event ev{};
    ev.type = event_base + kind;
    ev.user.data1 = is;
    sdl().SDL_PushEvent(&ev);
    {
        std::lock_guard lock(wake_mutex);
        wake_pending = true;
    }
    wake_cv.notify_one();
}

void TPlayerPrivate::RequestSeek(TVideoState* is, int64_t pos, int64_t rel, int flags) {
    if (is->seek_req) return;
    is->decode_while_paused = is->paused.load();
    is->seek_pos = pos;
    is->seek_rel = rel;
    is->seek_flags = flags;
    seek_done.ResetEvent();
    is->seek_req = 1;
}

bool TPlayerPrivate::OpenFile(const std::string& filename, bool start_paused) {
    if (cur.load()) return false;
    auto* is = new (std::nothrow) TVideoState;
    if (!is) {
        ReportError("av_mallocz() failed.");
        return false;
    }
    is->player = this;
    if (start_paused) {
        is->paused = 1;
        is->start_paused_counter = 1;
    }
    is->filename = filename;
    cancel_io = false;
    is->read_tid = sdl().SDL_CreateThread(ReadThread, "reader", is);
    if (!is->read_tid) {
        ReportError("SDL_CreateThread() failed.");
        delete is;
        return false;
    }
    const bool main = IsMainThread();
    auto poll = [&](auto cond) {
        while (cond()) {
            if (main) ServiceMainThread();
            SleepMs(10);
        }
    };
    poll([is] { return is->open_state == 0; });
    if (is->open_state == 1) {
        cur = is;
        is->refresh_tid = sdl().SDL_CreateThread(RefreshThread, "refresh", is);
        return true;
    }
    poll([is] { return is->open_state == -1; });
    sdl().SDL_WaitThread(is->read_tid, nullptr);
    delete is;
    return false;
}

void TPlayerPrivate::CloseFile() {
    if (TVideoState* is = cur.load()) {
        is->abort_request = 1;
        // On the main thread (Stop's forced close) the reader may be waiting for it.
        if (IsMainThread()) {
            while (!is->reader_done) {
                ServiceMainThread();
                SleepMs(5);
            }
        }
        sdl().SDL_WaitThread(is->read_tid, nullptr);
        is->read_tid = nullptr;
        if (is->refresh_tid) sdl().SDL_WaitThread(is->refresh_tid, nullptr);
        is->refresh_tid = nullptr;
        for (TPicture& vp : is->pictq)
            vp.frame.reset();
        for (TSubtitleEntry& sp : is->subpq)
            sp.sub.reset();
        last_stats = is->Statistics();
        cur = nullptr;
        reader = nullptr;
        delete is;
    }
    screen_handle = 0;
    ResetAfterClose();
    Log(llQuiet, "");
}

// ---- the reader thread ----

namespace {

void HandleEndOfFile(TVideoState* is) {
    is->eof = 1;
    if (!is->image_sequence && !is->eof_logged.exchange(1))
        is->player->Log(llInfo, Format("reach end of file: %s", is->filename));
    if (is->ic->pb) is->ic->pb->error = 0;
}

void DoSeek(TVideoState* is) {
    TPlayerPrivate* p = is->player;
    AVFormatContext* ic = is->ic;
    const int64_t target = is->seek_pos;
    const int64_t rel = is->seek_rel;
    const int flags = is->seek_flags;
    const int64_t min = rel > 0 ? target - rel + 2 : INT64_MIN;
    const int64_t max = rel < 0 ? target - rel - 2 : INT64_MAX;
    p->io_start_time = ff::av_gettime();
    int ret = -1;
    if (ic->iformat->read_seek2) ret = ff::avformat_seek_file(ic, -1, min, target, max, flags);
    if (ret < 0) {
        const int64_t up = int64_t(uint64_t(max) - uint64_t(target));
        const int64_t down = int64_t(uint64_t(target) - uint64_t(min));
        const int fl = (flags == 0 && up >= down) ? flags : flags | AVSEEK_FLAG_BACKWARD;
        ret = ff::av_seek_frame(ic, -1, target, fl);
    }
    if (ret < 0) ret = ff::av_seek_frame(ic, -1, target, flags ^ AVSEEK_FLAG_BACKWARD);
    p->io_start_time = TCustomDecoder::IoIdle;
    if (ret < 0) {
        p->ReportError(Format("%s: error while seeking", is->filename));
        if (is->video_stream >= 0) p->picture_queued.SetEvent();
    } else {
        if (is->audio_stream >= 0) {
            is->audioq.Flush();
            is->audioq.PutFlush();
        }
        if (is->subtitle_stream >= 0) {
            is->subtitleq.Flush();
            is->subtitleq.PutFlush();
        }
        if (is->video_stream >= 0) {
            is->flush_seen = 0;
            is->videoq.Flush();
            is->videoq.PutFlush();
            p->picture_queued.ResetEvent();
        }
    }
    is->eof_logged = 0;
    is->read_error_logged = 0;
    is->end_drained = 0;
    is->seek_req = 0;
    is->just_sought = 1;
    p->seek_done.SetEvent();
    is->eof = 0;
}

void PutEmptyPacket(TPacketQueue& q, int stream_index) {
    TPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt) return;
    pkt->stream_index = stream_index;
    q.Put(pkt.get());
}

int ReadLoop(TVideoState* is) {
    TPlayerPrivate* p = is->player;
    AVFormatContext* ic = is->ic;
    TPacketPtr owned_pkt(ff::av_packet_alloc());
    AVPacket* pkt = owned_pkt.get();
    if (!pkt) return AVERROR(ENOMEM);
    while (!is->abort_request) {
        if (is->paused != is->last_paused) {
            is->last_paused = is->paused;
            if (is->paused)
                is->read_pause_return = ff::av_read_pause(ic);
            else
                ff::av_read_play(ic);
        }
        if (is->paused && is->network_pausable) {
            SleepMs(10);
            continue;
        }
        if (is->seek_req) DoSeek(is);
        const bool audio_full = is->audio_stream < 0 || is->audioq.Size() > MinAudioQueueSize;
        const bool video_full = is->video_stream < 0 || is->videoq.Count() > MinFrames;
        const bool sub_full = is->subtitle_stream < 0 || is->subtitleq.Count() > MinFrames;
        if (is->audioq.Size() + is->videoq.Size() + is->subtitleq.Size() > MaxQueueSize ||
            (audio_full && video_full && sub_full)) {
            SleepMs(10);
            continue;
        }
        if (is->eof) {
            if (is->video_stream >= 0) {
                PutEmptyPacket(is->videoq, is->video_stream);
                // After a seek the video thread tells when its first picture (or the end of
                // the pictures) is there; the end of the packets comes sooner on short files.
                if (!is->just_sought) p->picture_queued.SetEvent();
            }
            if (is->audio_stream >= 0 && is->audio_dec &&
                (is->audio_dec->codec->capabilities & AV_CODEC_CAP_DELAY))
                PutEmptyPacket(is->audioq, is->audio_stream);
            SleepMs(10);
            if (is->audioq.Count() == 0 && is->videoq.Count() == 0 && is->subtitleq.Count() == 0)
                is->end_drained = 1;
            is->eof = 0;
            continue;
        }
        is->in_blocking_read = 1;
        p->io_start_time = ff::av_gettime();
        int ret = ff::av_read_frame(ic, pkt);
        is->in_blocking_read = 0;
        if (is->abort_request) {
            ff::av_packet_unref(pkt);
            break;
        }
        if (ret < 0) {
            if (is->video_stream >= 0 && (!is->just_sought || ret != AVERROR_EOF))
                p->picture_queued.SetEvent();
            AVIOContext* pb = ic->pb;
            bool end_of_file = false;
            if (ret == AVERROR(EAGAIN)) {
                if (pb) pb->eof_reached = pb->error = 0;
            } else if (ret == AVERROR_EOF || ret == AVERROR(EPIPE)) {
                end_of_file = true;
            } else if (pb && pb->error == AVERROR(EAGAIN)) {
                pb->eof_reached = pb->error = 0;
            } else if (pb && ff::avio_feof(pb)) {
                end_of_file = true;
            } else {
                if (!is->image_sequence && !is->read_error_logged.exchange(1))
                    p->ReportError(Format("error #%d while reading file: %s", ret, is->filename));
                if (ret == -1) end_of_file = true;
            }
            if (end_of_file) {
                HandleEndOfFile(is);
                // The end-of-file branch above paces itself (10 ms per round).
                if (!(pb && pb->error)) continue;
            }
            if (pb && pb->error) break;
            SleepMs(100);
            continue;
        }
        if (pkt->stream_index == is->audio_stream)
            is->audioq.Put(pkt);
        else if (pkt->stream_index == is->video_stream)
            is->videoq.Put(pkt);
        else if (pkt->stream_index == is->subtitle_stream)
            is->subtitleq.Put(pkt);
        ff::av_packet_unref(pkt);
    }
    owned_pkt.reset();
    p->io_start_time = TCustomDecoder::IoIdle;
    while (!is->abort_request)
        SleepMs(100);
    return 0;
}

}  // namespace

int ReadThread(void* arg) {
    auto* is = static_cast<TVideoState*>(arg);
    TPlayerPrivate* p = is->player;
    TCustomPlayer* owner = p->owner;
    int ret = -1;
    // A name the libraries must not get fails like a file that cannot be opened.
    const std::string refusal = file_name_refusal(is->filename);
    AVFormatContext* ic = refusal.empty() ? ff::avformat_alloc_context() : nullptr;
    TInputFormatContext owned_ic;
    bool attached = false;
    if (!refusal.empty()) {
        p->SetError(refusal);
        goto end;
    }
    if (!ic) {
        p->SetError("av_mallocz() failed.");
        goto end;
    }
    ic->interrupt_callback.callback = InterruptCallback;
    ic->interrupt_callback.opaque = is;
    p->io_start_time = ff::av_gettime();
    {
        // On failure the library frees the context and clears `ic`.
        int err =
            ff::avformat_open_input(&ic, is->filename.c_str(), is->iformat, p->format_opts.ptr());
        owned_ic.reset(ic);
        p->io_start_time = TCustomDecoder::IoIdle;
        if (err < 0) {
            p->SetError(error_text(is->filename, err));
            goto end;
        }
    }
    {
        const AVDictionaryEntry* e = nullptr;
        while ((e = ff::av_dict_get(p->format_opts.get(), "", e, AV_DICT_IGNORE_SUFFIX)))
            p->Log(llError, Format("Option %s not found, ignored.", e->key));
    }
    is->ic = ic;
    if (owner->OnBeforeFindStreamInfo) {
        auto call = [owner, ic] { owner->OnBeforeFindStreamInfo(owner, ic); };
        try {
            if (owner->TriggerEventInMainThread)
                Synchronize(call);
            else
                call();
        } catch (const std::exception& e) {
            p->Log(llError, std::string("Error occurs OnBeforeFindStreamInfo: ") + e.what());
        }
    }
    {
        // Stereo is asked of the resampler, not of the decoders: 5.1 decoders have no
        // "request_channels" option.
        TDictionaryArray opts;
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            opts.push(filter_codec_opts(
                p->codec_opts.get(), ff::avcodec_find_decoder(ic->streams[i]->codecpar->codec_id),
                ic, ic->streams[i]));
        p->io_start_time = ff::av_gettime();
        int err = p->cancel_io ? AVERROR_EXIT : ff::avformat_find_stream_info(ic, opts.data());
        p->io_start_time = TCustomDecoder::IoIdle;
        opts.clear();
        if (err < 0) {
            p->SetError(Format("%s: could not find codec parameters", is->filename));
            goto end;
        }
    }
    if (ic->pb) ic->pb->eof_reached = ic->pb->error = 0;
    {
        const char* name = ic->iformat->name;
        is->image_sequence = std::strcmp(name, "image2") == 0;
        is->capture = std::strcmp(name, "vfwcap") == 0 || std::strcmp(name, "vfwcapture") == 0 ||
                      std::strcmp(name, "dshow") == 0 ||
                      std::strcmp(name, "video4linux2,v4l2") == 0 ||
                      std::strcmp(name, "x11grab") == 0;
        is->network_pausable =
            std::strcmp(name, "rtsp") == 0 || is->filename.rfind("mmsh:", 0) == 0;
    }
    is->start_time = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    // A container that does not say its duration (a WebM written live) still has one: the
    // streams', or the file's own, read to its end; bounded by the read time-out and the stop.
    p->io_start_time = ff::av_gettime();
    is->duration = p->cancel_io ? -1 : input_duration_us(ic, is->filename, &ic->interrupt_callback);
    p->io_start_time = TCustomDecoder::IoIdle;
    {
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            ic->streams[i]->discard = AVDISCARD_ALL;
        int video = -1, audio = -1, subtitle = -1;
        if (!owner->DisableVideo)
            video = ff::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (!owner->DisableAudio && p->audio_started)
            audio = ff::av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
        if (!owner->DisableVideo)
            subtitle = ff::av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, -1,
                                               audio >= 0 ? audio : video, nullptr, 0);
        is->show_mode = 0;
        if (audio >= 0) StreamComponentOpen(is, audio);
        if (video >= 0) StreamComponentOpen(is, video);
        if (is->show_mode == 0) is->show_mode = is->video_stream >= 0 ? 1 : 2;
        is->slow_refresh = is->audio_st && is->show_mode != 1;
        if (subtitle >= 0) StreamComponentOpen(is, subtitle);
    }
    if (is->video_stream < 0 && is->audio_stream < 0) {
        p->SetError(Format("%s: could not open codecs, no stream to play.", is->filename));
        goto end;
    }
    is->open_state = 1;
    p->reader = is;
    attached = true;
    ret = ReadLoop(is);

end:
    if (is->open_state != 1) is->open_state = -1;
    p->io_start_time = TCustomDecoder::IoIdle;
    if (ic && owned_ic) ic->interrupt_callback.callback = nullptr;
    p->reader = nullptr;
    if (is->audio_stream >= 0) StreamComponentClose(is, is->audio_stream);
    if (is->video_stream >= 0) StreamComponentClose(is, is->video_stream);
    if (is->subtitle_stream >= 0) StreamComponentClose(is, is->subtitle_stream);
    if (attached && owner->Decoder().FormatContext() == ic)
        owner->Decoder().AttachFormatContext(nullptr);
    owned_ic.reset();
    is->ic = nullptr;
    if (ret != 0) p->PushEvent(evQuit, is);
    is->reader_done = true;
    if (is->open_state == -1) is->open_state = -2;
    return 0;
}

// ---- streams ----

int StreamComponentOpen(TVideoState* is, int stream_index) {
    TPlayerPrivate* p = is->player;
    const auto& sdl = p->sdl();
    AVFormatContext* ic = is->ic;
    if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return -1;
    AVStream* st = ic->streams[stream_index];
    const AVCodec* codec = ff::avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        p->Log(llError, "Cannot find decoder.");
        return -1;
    }
    TCodecContextPtr ctx(ff::avcodec_alloc_context3(codec));
    AVCodecContext* avctx = ctx.get();
    if (!avctx) return AVERROR(ENOMEM);
    if (int r = ff::avcodec_parameters_to_context(avctx, st->codecpar); r < 0) return r;
    avctx->pkt_timebase = st->time_base;
    TDictionary opts = filter_codec_opts(p->codec_opts.get(), codec, ic, st);
    avctx->workaround_bugs = 1;
    avctx->lowres = 0;
    avctx->idct_algo = FF_IDCT_AUTO;
    avctx->skip_frame = AVDISCARD_DEFAULT;
    avctx->skip_idct = AVDISCARD_DEFAULT;
    avctx->skip_loop_filter = AVDISCARD_DEFAULT;
    avctx->error_concealment = 3;

    AVChannelLayout layout{};
    struct TLayoutGuard {
        AVChannelLayout& l;
        ~TLayoutGuard() { ff::av_channel_layout_uninit(&l); }
    } layout_guard{layout};
    if (avctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (const char* env = sdl.SDL_getenv("SDL_AUDIO_CHANNELS"))
            DefaultLayout(layout, std::atoi(env));
        else if (avctx->ch_layout.nb_channels > 0 &&
                 avctx->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            ff::av_channel_layout_copy(&layout, &avctx->ch_layout);
        else
            DefaultLayout(layout, avctx->ch_layout.nb_channels);
        if (layout.order == AV_CHANNEL_ORDER_NATIVE &&
            (layout.u.mask & (AV_CH_STEREO_LEFT | AV_CH_STEREO_RIGHT))) {
            const uint64_t mask = layout.u.mask & ~(AV_CH_STEREO_LEFT | AV_CH_STEREO_RIGHT);
            ff::av_channel_layout_uninit(&layout);
            ff::av_channel_layout_from_mask(&layout, mask);
        }
        const int wanted = DeviceChannelCount(layout.nb_channels);
        if (wanted != layout.nb_channels) DefaultLayout(layout, wanted);
        if (avctx->sample_rate < 1 || layout.nb_channels <= 0) {
            p->Log(llError, "Invalid sample rate or channel count!");
            return -1;
        }
    }
    if (!opts.value("threads")) ff::av_dict_set(opts.ptr(), "threads", "auto", 0);
    if (ff::avcodec_open2(avctx, codec, opts.ptr()) < 0) {
        p->Log(llError, "avcodec_open2() failed.");
        return -1;
    }
    if (const AVDictionaryEntry* t =
            ff::av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        p->Log(llError, Format("Option %s not found.", t->key));
        return AVERROR_OPTION_NOT_FOUND;
    }

    if (avctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        SDL_AudioSpec wanted{}, spec{};
        wanted.freq = avctx->sample_rate;
        wanted.format = AUDIO_S16SYS;
        wanted.channels = uint8_t(layout.nb_channels);
        wanted.silence = 0;
        wanted.samples = 1024;
        wanted.callback = AudioCallbackThunk;
        wanted.userdata = is;
        const int allowed = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
        SDL_AudioDeviceID dev = sdl.SDL_OpenAudioDevice(nullptr, 0, &wanted, &spec, allowed);
        if (!dev && wanted.channels != 2) {
            wanted.channels = 2;
            DefaultLayout(layout, 2);
            dev = sdl.SDL_OpenAudioDevice(nullptr, 0, &wanted, &spec, allowed);
        }
        if (!dev) {
            // No sound device: the file plays without sound.
            p->Log(llWarning, std::string("SDL_OpenAudio() failed: ") + sdl.SDL_GetError() +
                                  "; playing without sound.");
            return -1;
        }
        if (spec.format != AUDIO_S16SYS) {
            p->Log(llError, Format("SDL advised audio format %d is not supported!", spec.format));
            sdl.SDL_CloseAudioDevice(dev);
            return -1;
        }
        if (spec.channels != wanted.channels) {
            DefaultLayout(layout, spec.channels);
            if (layout.nb_channels <= 0 || !ff::av_channel_layout_check(&layout)) {
                p->Log(llError,
                       Format("SDL advised channel count %d is not supported!", spec.channels));
                sdl.SDL_CloseAudioDevice(dev);
                return -1;
            }
        }
        is->audio_dev = dev;
        is->audio_hw_buf_size = int(spec.size);
        is->audio_src_fmt = is->audio_tgt_fmt = AV_SAMPLE_FMT_S16;
        is->audio_src_freq = is->audio_tgt_freq = spec.freq;
        ff::av_channel_layout_uninit(&is->audio_tgt_layout);
        ff::av_channel_layout_copy(&is->audio_tgt_layout, &layout);
        ff::av_channel_layout_uninit(&is->audio_src_layout);
        ff::av_channel_layout_copy(&is->audio_src_layout, &layout);
        is->audio_tgt_channels = layout.nb_channels;
    }

    st->discard = AVDISCARD_DEFAULT;
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        is->audio_stream = stream_index;
        is->audio_st = st;
        is->audio_dec = std::move(ctx);
        is->audio_duration = st->duration != AV_NOPTS_VALUE
                                 ? ff::av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q)
                                 : -1;
        is->audio_buf_size = 0;
        is->audio_buf_index = 0;
        is->audioq.Start();
        sdl.SDL_PauseAudioDevice(is->audio_dev, 0);
        break;
    case AVMEDIA_TYPE_VIDEO: {
        is->video_stream = stream_index;
        is->video_st = st;
        is->video_dec = std::move(ctx);
        const AVRational r = st->r_frame_rate;
        const AVRational codec_rate = avctx->framerate;
        AVRational rate = r.num > 0 && r.den > 0 ? r : st->avg_frame_rate;
        if (codec_rate.num > 0 && codec_rate.den > 0 && r.num > 0 && r.den > 0 &&
            av_cmp_q(codec_rate, r) != 0) {
            p->Log(llInfo,
                   Format("Seems stream %d codec frame rate differs from container frame rate: "
                          "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                          stream_index, double(codec_rate.num) / codec_rate.den, codec_rate.num,
                          codec_rate.den, double(r.num) / r.den, r.num, r.den));
        } else if (codec_rate.num > 0 && codec_rate.den > 0) {
            rate = codec_rate;
        }
        if (rate.num > 0 && rate.den > 0) is->frame_duration = double(rate.den) / rate.num;
        is->videoq.Start();
        is->video_tid = sdl.SDL_CreateThread(VideoThread, "video-dec", is);
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_stream = stream_index;
        is->subtitle_st = st;
        is->subtitle_dec = std::move(ctx);
        is->subtitleq.Start();
        is->subtitle_tid = sdl.SDL_CreateThread(SubtitleThread, "subtitle-dec", is);
        break;
    default:
        break;
    }
    return 0;
}

void StreamComponentClose(TVideoState* is, int stream_index) {
    AVFormatContext* ic = is->ic;
    if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return;
    const auto& sdl = is->player->sdl();
    AVStream* st = ic->streams[stream_index];
    TCodecContextPtr* dec = nullptr;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        is->videoq.Abort();
        { std::lock_guard lock(is->pictq_mutex); }
        is->pictq_cond.notify_all();
        if (is->video_tid) sdl.SDL_WaitThread(is->video_tid, nullptr);
        is->video_tid = nullptr;
        is->videoq.End();
        dec = &is->video_dec;
        is->video_stream = -1;
        is->video_st = nullptr;
        break;
    case AVMEDIA_TYPE_AUDIO:
        is->audioq.Abort();
        if (is->audio_dev) sdl.SDL_CloseAudioDevice(is->audio_dev);
        is->audio_dev = 0;
        is->audioq.End();
        is->swr.reset();
        is->audio_buf1.reset();
        is->audio_frame.reset();
        ff::av_channel_layout_uninit(&is->audio_src_layout);
        ff::av_channel_layout_uninit(&is->audio_tgt_layout);
        dec = &is->audio_dec;
        is->slow_refresh = false;
        is->audio_stream = -1;
        is->audio_st = nullptr;
        is->audio_duration = -1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitleq.Abort();
        {
            std::lock_guard lock(is->subpq_mutex);
            is->subtitle_stream_changed = 1;
        }
        is->subpq_cond.notify_all();
        if (is->subtitle_tid) sdl.SDL_WaitThread(is->subtitle_tid, nullptr);
        is->subtitle_tid = nullptr;
        is->subtitleq.End();
        dec = &is->subtitle_dec;
        is->subtitle_stream = -1;
        is->subtitle_st = nullptr;
        break;
    default:
        break;
    }
    st->discard = AVDISCARD_ALL;
    if (dec) dec->reset();
}

// ---- the play thread's event loop ----

void TPlayerPrivate::EventLoop() {
    const auto& s = sdl();
    loop_entered = true;
    for (;;) {
        // SDL's own wait is not woken by events pushed from other threads when it waits on a
        // foreign X11 window, so the player's events wake this loop through `wake_cv`; window
        // events are picked up at least every 10 ms. The bounded wait also ends the loop of a
        // file that Stop's forced close has closed.
        SDL_Event ev;
        s.SDL_PumpEvents();
        bool got = s.SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1;
        if (!got) {
            std::unique_lock lock(wake_mutex);
            wake_cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return wake_pending; });
            wake_pending = false;
        }
        event_loop_lock.Acquire();
        TVideoState* is = cur.load();
        if (!is) {
            CloseFile();
            event_loop_lock.Release();
            break;
        }
        if (!got) {
            event_loop_lock.Release();
            continue;
        }
        const bool ours = ev.type >= event_base && ev.type < event_base + 4;
        if (ours && ev.user.data1 != is) {
            event_loop_lock.Release();  // left over from an earlier file
            continue;
        }
        bool quit = false;
        if (ev.type == SDL_QUIT || (ours && ev.type - event_base == evQuit)) {
            quit = true;
        } else if (ev.type == SDL_WINDOWEVENT && window &&
                   ev.window.windowID == s.SDL_GetWindowID(window)) {
            if (ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                owner->ScreenWidth = ev.window.data1;
                owner->ScreenHeight = ev.window.data2;
                is->width = ev.window.data1;
                is->height = ev.window.data2;
                if (is->paused) Refresh(is, false);
            } else if (ev.window.event == SDL_WINDOWEVENT_EXPOSED) {
                if (is->paused)
                    Refresh(is, false);
                else
                    Display(is);
            }
        } else if (ours) {
            switch (ev.type - event_base) {
            case evAlloc:
                AllocPicture(is);
                break;
            case evRefresh:
                Refresh(is, true);
                is->refresh = 0;
                break;
            case evRedisplay:
                OpenDisplay(is, true);
                Display(is);
                break;
            default:
                break;
            }
        }
        if (quit) {
            CloseFile();
            event_loop_lock.Release();
            break;
        }
        event_loop_lock.Release();
    }
    ShutDownDisplay();
}
