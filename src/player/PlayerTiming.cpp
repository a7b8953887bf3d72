// Decoding and timing: the video and subtitle decoding threads, audio decoding for the audio
// callback, the clocks, the refresh that shows each picture when it is due, pausing, and
// position reporting.
#include "src/player/PlayerInternal.h"

#include "src/core/FFLog.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace {

// Time gaps of this many seconds or more are treated as beyond correction. TargetDelay leaves the
// delay alone, Refresh ignores frame durations this long, and an early drop needs both the clock
// difference and the picture step below it.
constexpr double NoSyncThreshold = 10.0;
// The smallest video-to-master gap that TargetDelay acts on. The real threshold is the larger of
// this value and the frame delay itself.
constexpr double SyncThreshold = 0.01;
// How often the play thread looks at the window and the pictures when nothing wakes it.
constexpr double RefreshPeriod = 0.01;
// Refresh uses this instead of RefreshPeriod when show_mode is 2 and there is sound.
constexpr double WaveformPeriod = 0.02;

// The decoding threads poll with this while paused, instead of waiting on a condition.
void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Settles seek `serial`: its picture is queued, or none will come.
void Settle(TVideoState* is, uint64_t serial) {
    // A serial of 0 stands for no seek, so nothing is raised. Otherwise both the video state's
    // settled serial and the player's finished serial are raised to it.
    if (serial == 0) return;
    TPlayerPrivate::RaiseFinished(is->seek_serial_settled, serial);
    TPlayerPrivate::RaiseFinished(is->player->seek_serial_finished, serial);
}

}  // namespace

// Without sound, the frame's own delay stands. With sound, diff is video clock minus master clock.
// Example with delay 0.04: diff -0.05 is beyond the threshold of 0.04, so the delay becomes 0 and
// the picture shows at once to catch up. Diff 0.05 doubles the delay to 0.08 so the sound catches
// up. Diff 0.02 keeps 0.04. Any |diff| of 10 s or more is left uncorrected.
double TargetDelay(double delay, bool has_audio, double diff) {
    if (!has_audio) return delay;
    const double threshold = std::max(SyncThreshold, delay);
    if (std::fabs(diff) < NoSyncThreshold) {
        if (diff <= -threshold)
            delay = 0;
        else if (diff >= threshold)
            delay = 2 * delay;
    }
    return delay;
}

// ---- clocks ----

double TPlayerPrivate::AudioClock(TVideoState* is) const {
    // While paused the sound clock is frozen at audio_current_time. Otherwise it runs with the
    // wall clock, offset by audio_drift.
    if (is->paused) return is->audio_current_time;
    return NowSeconds() + is->audio_drift;
}

// While paused the clock is frozen at the last shown pts. A drift of exactly 0 counts as unset, so
// the clock reports the file's start time, converted from microseconds to seconds.
double TPlayerPrivate::VideoClock(TVideoState* is) const {
    if (is->paused) return is->video_current_pts;
    if (is->video_current_pts_drift != 0) return NowSeconds() + is->video_current_pts_drift;
    return is->start_time / 1000000.0;
}

// Sound leads whenever the file has an audio stream, so pictures are timed against it.
double TPlayerPrivate::MasterClock(TVideoState* is) const {
    return is->audio_st ? AudioClock(is) : VideoClock(is);
}

// The drift makes VideoClock (now + drift) read pts right now and then advance with time. Example:
// pts 5.0 at now 100.0 gives drift -95.0, so at 100.5 the clock reads 5.5. frame_last_pts feeds
// Refresh's next duration and GetVideoFrame's early-drop step.
void TPlayerPrivate::UpdateVideoPts(TVideoState* is, double pts, int64_t pos) {
    is->video_current_pts = pts;
    is->video_current_pts_drift = pts - NowSeconds();
    is->video_current_pos = pos;
    is->frame_last_pts = pts;
}

// ---- video ----

namespace {

// buffer source (the decoder's format, the stream's time base and aspect) -> "buffersink"
// that takes planar YUV 4:2:0 only; the library inserts a scaler where formats differ. A
// picture less than 2 pixels wide or high is first doubled in size.
int ConfigureVideoFilters(TVideoState* is, TFilterGraphPtr& owned_graph, const AVFrame* frame,
                          AVFilterContext*& src) {
    // The sink is cleared first and set again only after the graph is configured, so a failure
    // leaves no sink that points into a freed graph.
    is->out_video_filter = nullptr;
    // Any earlier graph owned here is replaced; its filters, including src, belong to it.
    owned_graph.reset(ff::avfilter_graph_alloc());
    AVFilterGraph* graph = owned_graph.get();
    if (!graph) return AVERROR(ENOMEM);
    // The player's scaler flags go to any scaler the graph inserts for format conversion.
    graph->scale_sws_opts = ff::av_strdup(Format("flags=%d", is->scaler_flags).c_str());
    // The stream's aspect wins, then the frame's. A zero or negative part becomes 0/1, an unknown
    // aspect.
    AVRational sar = is->video_st->sample_aspect_ratio;
    if (sar.num == 0) sar = frame->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{0, 1};
    const AVRational tb = is->video_st->time_base;
    const std::string args =
        Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width,
               frame->height, frame->format, tb.num, tb.den, sar.num, sar.den);
    int ret = ff::avfilter_graph_create_filter(&src, ff::avfilter_get_by_name("buffer"), "src",
                                               args.c_str(), nullptr, graph);
    if (ret < 0) return ret;
    AVFilterContext* sink =
        ff::avfilter_graph_alloc_filter(graph, ff::avfilter_get_by_name("buffersink"), "out");
    if (!sink) return AVERROR(ENOMEM);
    // The single-entry list is handed to the sink as a binary option before the sink is
    // initialised, so negotiation can only end in YUV420P.
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P};
    ret = ff::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(formats),
                             sizeof(formats), AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) return ret;
    if ((ret = ff::avfilter_init_str(sink, nullptr)) < 0) return ret;
    AVFilterContext* last = src;
    if (frame->width < 2 || frame->height < 2) {
        // A picture one pixel wide or high would round down to no picture at all: it is
        // shown twice as large, keeping its shape.
        AVFilterContext* scale = nullptr;
        // Example: a 1x240 picture is scaled to 2x480. Nearest-neighbour scaling only repeats
        // pixels.
        ret = ff::avfilter_graph_create_filter(
            &scale, ff::avfilter_get_by_name("scale"), "grow",
            Format("w=%d:h=%d:flags=neighbor", frame->width * 2, frame->height * 2).c_str(),
            nullptr, graph);
        if (ret < 0) return ret;
        if ((ret = ff::avfilter_link(src, 0, scale, 0)) < 0) return ret;
        last = scale;
    }
    if ((ret = ff::avfilter_link(last, 0, sink, 0)) < 0) return ret;
    // Configuration negotiates formats and adds the conversion scaler. Only after it succeeds is
    // the sink published.
    if ((ret = ff::avfilter_graph_config(graph, nullptr)) < 0) return ret;
    is->out_video_filter = sink;
    return 0;
}

// The video thread's decoding state.
struct TVideoDecoding {
    // While set, avcodec_receive_frame is tried before another packet is read.
    bool pending = false;     // a packet is in the decoder
    uint64_t serial = 0;      // the seek of the newest flush marker
    double skip_until = NAN;  // after a seek to a time: pictures ending before it are dropped
    TFramePtr held;           // the newest picture dropped so, shown should none come after it
    // Early drop requires this, so the first picture after a flush marker is always queued.
    bool queued_since_flush = false;
};

// 1 with a frame, 0 without (flush marker, dropped, nothing decoded yet), -1 when aborted.
int GetVideoFrame(TVideoState* is, AVFrame* frame, TVideoDecoding& d) {
    TPlayerPrivate* p = is->player;
    AVCodecContext* dec = is->video_dec.get();
    const AVRational tb = is->video_st->time_base;
    for (;;) {
        if (d.pending) {
            // EAGAIN, EOF or an error all fall through, clearing pending, to read another packet.
            const int ret = ff::avcodec_receive_frame(dec, frame);
            if (ret >= 0) {
                // A picture without a time keeps none: 0 is a time (the start of the file).
                const int64_t ts = frame->best_effort_timestamp;
                frame->pts = ts;
                if (!std::isnan(d.skip_until) && ts != AV_NOPTS_VALUE) {
                    // Example with skip_until 12.0: a picture at 11.96 lasting 0.04 ends at 12.0,
                    // within the 1e-6 margin, so it is dropped. The picture at 12.0 ends at 12.04
                    // and is kept. Without a packet duration, the stream's frame_duration is used.
                    const double t = ts * av_q2d(tb);
                    const double duration = frame->pkt_duration > 0
                                                ? frame->pkt_duration * av_q2d(tb)
                                                : is->frame_duration;
                    if (t + duration <= d.skip_until + 1e-6) {
                        // held is allocated on first need. If allocation fails, the dropped
                        // picture is simply released.
                        if (!d.held) d.held.reset(ff::av_frame_alloc());
                        if (d.held) {
                            ff::av_frame_unref(d.held.get());
                            ff::av_frame_move_ref(d.held.get(), frame);
                        } else {
                            ff::av_frame_unref(frame);
                        }
                        continue;
                    }
                }
                // The first picture kept ends the skipping, and any held picture is discarded
                // because a later one came.
                d.skip_until = NAN;
                if (d.held) ff::av_frame_unref(d.held.get());
                break;
            }
            d.pending = false;
            if (ret == AVERROR_EOF) {
                // Drained: ready for packets after a seek.
                ff::avcodec_flush_buffers(dec);
                // A held picture with data means the seek went past the last picture.
                if (d.held && d.held->buf[0]) {
                    // A seek beyond the last picture shows the last picture.
                    d.skip_until = NAN;
                    ff::av_frame_move_ref(frame, d.held.get());
                    break;
                }
                // Drained with nothing to show: the seek is settled because no picture will come.
                is->video_drained = true;
                Settle(is, d.serial);
            }
        }
        TPacketPtr pkt;
        // The blocking Get fails only when the queue is aborted, which ends the thread.
        if (is->videoq.Get(pkt, true) < 0) return -1;
        if (IsFlushPacket(pkt.get())) {
            ff::avcodec_flush_buffers(dec);
            // A flush marker carries the seek serial in pos and the target time in microseconds in
            // pts. No pts means a seek without a target time, so nothing is skipped.
            d.serial = uint64_t(pkt->pos);
            d.skip_until = pkt->pts != AV_NOPTS_VALUE ? pkt->pts / 1000000.0 : NAN;
            if (d.held) ff::av_frame_unref(d.held.get());
            d.queued_since_flush = false;
            is->video_drained = false;
            {
                TLockGuard lock(is->pictq_mutex);
                is->frame_last_dropped_pts = NAN;
            }
            // The play thread starts the pictures' timing afresh.
            is->timing_reset = true;
            return 0;
        }
        // An empty packet is the end-of-stream marker. Sending nullptr starts draining, which
        // later ends in AVERROR_EOF from receive.
        const bool end_packet = !pkt->data && pkt->size == 0;
        const int ret = ff::avcodec_send_packet(dec, end_packet ? nullptr : pkt.get());
        pkt.reset();
        // On any other send error the packet is lost and the next one is read.
        if (ret >= 0 || ret == AVERROR_EOF) d.pending = true;
    }
    const int64_t ts = frame->pts;
    // Early drop of a picture already behind the sound; never the first after a seek.
    if (is->audio_st && d.queued_since_flush && !std::isnan(is->frame_last_pts.load()) &&
        ts != AV_NOPTS_VALUE) {
        const double diff = p->VideoClock(is) - p->MasterClock(is);
        const double ftime = ts * av_q2d(tb);
        const double step = ftime - is->frame_last_pts;
        if (std::fabs(diff) < NoSyncThreshold && step > 0 && step < NoSyncThreshold &&
            diff + step - is->frame_last_filter_delay < 0) {
            {
                TLockGuard lock(is->pictq_mutex);
                is->frame_last_dropped_pos = frame->pkt_pos;
                is->frame_last_dropped_pts = ftime;
            }
            ++p->early_drops;
            ff::av_frame_unref(frame);
            return 0;
        }
    }
    // VideoThread measures the filter delay from this time.
    is->frame_last_returned_time = NowSeconds();
    return 1;
}

}  // namespace

// Decodes pictures through GetVideoFrame and passes each one through a filter graph to YUV420P.
// The graph is rebuilt whenever size or format changes. Each result is queued with QueuePicture
// under the current seek serial. The thread ends on abort, allocation failure, a filter error or a
// queue failure, and it always marks video drained and ended.
int VideoThread(void* arg) {
    auto* is = static_cast<TVideoState*>(arg);
    TPlayerPrivate* p = is->player;
    TFramePtr owned_frame(ff::av_frame_alloc());
    TFramePtr owned_out(ff::av_frame_alloc());
    AVFrame* frame = owned_frame.get();
    AVFrame* out = owned_out.get();
    TFilterGraphPtr graph;
    AVFilterContext* src = nullptr;
    int last_w = 0, last_h = 0, last_format = -1;
    TVideoDecoding d;
    while (frame && out) {
        // Paused: nothing is decoded, except the pictures a seek asked for and the first two
        // of a file opened paused.
        if (is->paused && !is->videoq.Aborted() && !is->SeekOutstanding() &&
            is->start_paused_counter == 0) {
            SleepMs(10);
            continue;
        }
        const int got = GetVideoFrame(is, frame, d);
        if (got < 0) break;
        if (got == 0) continue;
        if (frame->width != last_w || frame->height != last_h || frame->format != last_format) {
            // last_w of 0 means no graph was built yet, so the first build is not logged.
            if (last_w != 0)
                p->Log(llInfo, Format("Frame changed from size:%dx%d to size:%dx%d", last_w, last_h,
                                      frame->width, frame->height));
            if (ConfigureVideoFilters(is, graph, frame, src) < 0) {
                ff::av_frame_unref(frame);
                break;
            }
            last_w = frame->width;
            last_h = frame->height;
            last_format = frame->format;
        }
        // The decoder's frame enters the graph by reference.
        if (ff::av_buffersrc_add_frame_flags(src, frame, 0) < 0) {
            ff::av_frame_unref(frame);
            break;
        }
        bool failed = false;
        // Every filtered picture ready at the sink is taken. A negative result such as EAGAIN
        // means the sink is empty for now.
        while (!failed) {
            const int ret = ff::av_buffersink_get_frame_flags(is->out_video_filter, out, 0);
            if (ret < 0) break;
            // Time from the decoder's return to the sink's output. A delay over 1 s
            // (NoSyncThreshold / 10) is taken as 0.
            double delay = NowSeconds() - is->frame_last_returned_time;
            if (std::fabs(delay) > NoSyncThreshold / 10.0) delay = 0;
            is->frame_last_filter_delay = delay;
            const AVRational tb = ff::av_buffersink_get_time_base(is->out_video_filter);
            const double pts = out->pts == AV_NOPTS_VALUE ? NAN : out->pts * av_q2d(tb);
            // A negative result from QueuePicture ends the thread.
            if (p->QueuePicture(is, out, pts, out->pkt_pos, d.serial) < 0) {
                failed = true;
                break;
            }
            ff::av_frame_unref(out);
            d.queued_since_flush = true;
            Settle(is, d.serial);
            // The counter steps from 1 to 2 on the first picture. On the second picture it is
            // cleared and the player is paused. Example: counter 1, first picture gives 2, second
            // picture gives 0 and psPause.
            if (const int c = is->start_paused_counter; c != 0) {
                if (c > 1) {
                    is->start_paused_counter = 0;
                    p->SetState(psPause);
                } else {
                    is->start_paused_counter = c + 1;
                }
            }
        }
        if (failed) break;
    }
    // The sink pointer is cleared before the graph that owns it is freed.
    is->out_video_filter = nullptr;
    graph.reset();
    // No more pictures: nobody waits for one.
    is->video_drained = true;
    is->video_thread_ended = true;
    // The newest flushed seek is settled so nothing keeps waiting for its picture.
    Settle(is, is->seek_serial_flushed);
    return 0;
}

// Decodes subtitle packets into the subpq ring, which holds SubtitleQueueSize entries. It blocks
// until Refresh has removed an entry and made room.
int SubtitleThread(void* arg) {
    auto* is = static_cast<TVideoState*>(arg);
    uint64_t number = 0;
    for (;;) {
        // Paused with no seek outstanding, the thread polls until playback resumes or the queue is
        // aborted.
        while (is->paused && !is->subtitleq.Aborted() && !is->SeekOutstanding())
            SleepMs(10);
        TPacketPtr pkt;
        if (is->subtitleq.Get(pkt, true) < 0) break;
        if (IsFlushPacket(pkt.get())) {
            ff::avcodec_flush_buffers(is->subtitle_dec.get());
            continue;
        }
        {
            // The wait ends when the ring has room or the queue is aborted; Refresh notifies on
            // each removal.
            TUniqueLock lock(is->subpq_mutex);
            is->subpq_cond.wait(lock.native(), [is]() REQUIRES(is->subpq_mutex) {
                return is->subpq_size < SubtitleQueueSize || is->subtitleq.Aborted();
            });
        }
        if (is->subtitleq.Aborted()) break;
        // A packet without a time is placed at 0 s.
        const double pts =
            pkt->pts != AV_NOPTS_VALUE ? pkt->pts * av_q2d(is->subtitle_st->time_base) : 0;
        // The slot at subpq_windex is free because subpq_size was below capacity.
        TSubtitleEntry& sp = is->subpq[is->subpq_windex];
        auto sub = std::make_unique<TSubtitle>();
        int got = 0;
        if (ff::avcodec_decode_subtitle2(is->subtitle_dec.get(), sub->get(), &got, pkt.get()) >=
                0 &&
            got) {
            // Format 0 is a bitmap subtitle; other subtitles are decoded but not queued.
            if (sub->get()->format == 0) {
                sp.pts = pts;
                sp.number = ++number;
                sp.sub = std::move(sub);
                for (unsigned i = 0; i < sp.sub->get()->num_rects; ++i) {
                    AVSubtitleRect* r = sp.sub->get()->rects[i];
                    // For bitmap rectangles, data[1] holds a palette of nb_colors entries. It is
                    // converted in place to YUVA to match the YUV pictures.
                    auto* pal = reinterpret_cast<uint32_t*>(r->data[1]);
                    for (int j = 0; pal && j < r->nb_colors; ++j)
                        pal[j] = RgbaToYuva(pal[j]);
                }
                // The write index moves first, and the size is raised under the lock only after
                // the entry is complete.
                is->subpq_windex = (is->subpq_windex + 1) % SubtitleQueueSize;
                TLockGuard lock(is->subpq_mutex);
                ++is->subpq_size;
            }
        }
    }
    return 0;
}

// ---- audio (SDL's audio thread) ----

namespace {

// At the start and after a seek the sound waits (the device plays silence) until the first
// picture is shown, at most a second: started at once, it would leave the first pictures,
// which the decoder takes longer for, behind it and make them be dropped.
constexpr int64_t SoundWaitsForPictureUs = 1000000;

// The wait ends as soon as there is no video, the video thread has ended, or a picture of the
// current audio serial has been shown (shown_after_seek is serial + 1). An audio_wait_since of 0
// means the wait has not begun. The first call stamps it, and the wait lasts at most 1 s from
// then.
bool SoundWaitsForPicture(TVideoState* is) {
    if (!is->has_pictures || is->video_thread_ended || is->shown_after_seek > is->audio_serial)
        return false;
    const int64_t now = ff::av_gettime_relative();
    if (is->audio_wait_since == 0) is->audio_wait_since = now;
    return now - is->audio_wait_since < SoundWaitsForPictureUs;
}

}  // namespace

// Returns the byte count of converted samples at audio_buf and sets *pts to their start time. It
// returns -1 when paused, aborted, waiting for a picture, or the queue is aborted, and
// AVERROR(ENOMEM) on allocation failure. Frames that cannot be converted are skipped.
int TPlayerPrivate::AudioDecodeFrame(TVideoState* is, double* pts) {
    AVCodecContext* dec = is->audio_dec.get();
    const AVRational tb = is->audio_st->time_base;
    for (;;) {
        if (is->paused || is->audioq.Aborted()) return -1;
        if (SoundWaitsForPicture(is)) return -1;
        // audio_pkt_sent means the decoder may still hold frames for the packet sent last.
        if (is->audio_pkt_sent) {
            if (!is->audio_frame) {
                is->audio_frame.reset(ff::av_frame_alloc());
                if (!is->audio_frame) return AVERROR(ENOMEM);
            }
            const int ret = ff::avcodec_receive_frame(dec, is->audio_frame.get());
            if (ret == AVERROR(EAGAIN)) {
                is->audio_pkt_sent = false;
            } else if (ret == AVERROR_EOF) {
                ff::avcodec_flush_buffers(dec);  // drained: ready for packets after a seek
                is->audio_pkt_sent = false;
            } else if (ret < 0) {
                Log(llInfo, "avcodec_decode_audio3() failed");
                is->audio_pkt_sent = false;
            } else {
                AVFrame* f = is->audio_frame.get();
                const int channels = f->ch_layout.nb_channels;
                const auto fmt = AVSampleFormat(f->format);
                const int data_size =
                    ff::av_samples_get_buffer_size(nullptr, channels, f->nb_samples, fmt, 1);
                // Frames with no valid size, channels or rate are skipped.
                if (data_size < 0 || channels <= 0 || f->sample_rate <= 0) continue;
                // A frame without pts continues from where the previous one ended.
                if (f->pts != AV_NOPTS_VALUE) is->audio_clock = f->pts * av_q2d(tb);
                // After a seek to a time, the sound before it is dropped.
                double skip = 0;
                // Example with skip_until 30.0: a frame at 29.98 of 1024 samples at 48000 Hz ends
                // at 30.0213, so it is kept and 0.02 s of it is cut. A frame that ends by 30.0 is
                // dropped, but the clock still advances.
                if (!std::isnan(is->audio_skip_until)) {
                    const double end = is->audio_clock + double(f->nb_samples) / f->sample_rate;
                    if (end <= is->audio_skip_until) {
                        is->audio_clock = end;
                        continue;
                    }
                    skip = std::max(0.0, is->audio_skip_until - is->audio_clock);
                    is->audio_skip_until = NAN;
                }
                // An unspecified channel order is replaced by the default layout for the channel
                // count.
                AVChannelLayout layout{};
                if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
                    ff::av_channel_layout_copy(&layout, &f->ch_layout);
                else
                    ff::av_channel_layout_default(&layout, channels);
                // The resampler is rebuilt only when the source format, layout or rate changes.
                if (fmt != is->audio_src_fmt ||
                    ff::av_channel_layout_compare(&layout, &is->audio_src_layout) != 0 ||
                    f->sample_rate != is->audio_src_freq) {
                    is->swr.reset();
                    SwrContext* swr = nullptr;
                    int r = ff::swr_alloc_set_opts2(&swr, &is->audio_tgt_layout, is->audio_tgt_fmt,
                                                    is->audio_tgt_freq, &layout, fmt,
                                                    f->sample_rate, 0, nullptr);
                    is->swr.reset(swr);
                    // On failure the source parameters are not stored, so the next frame tries
                    // again.
                    if (r < 0 || ff::swr_init(swr) < 0) {
                        Log(llError,
                            Format("Cannot create sample rate converter for conversion of %d Hz "
                                   "%s %d channels to %d Hz %s %d channels!",
                                   f->sample_rate, ff::av_get_sample_fmt_name(fmt), channels,
                                   is->audio_tgt_freq,
                                   ff::av_get_sample_fmt_name(is->audio_tgt_fmt),
                                   is->audio_tgt_channels));
                        is->swr.reset();
                        ff::av_channel_layout_uninit(&layout);
                        continue;
                    }
                    is->audio_src_fmt = fmt;
                    ff::av_channel_layout_uninit(&is->audio_src_layout);
                    ff::av_channel_layout_copy(&is->audio_src_layout, &layout);
                    is->audio_src_freq = f->sample_rate;
                }
                ff::av_channel_layout_uninit(&layout);
                int size;
                if (is->swr) {
                    if (!is->audio_buf1) {
                        is->audio_buf1.reset(static_cast<uint8_t*>(ff::av_malloc(AudioBufferSize)));
                        if (!is->audio_buf1) return AVERROR(ENOMEM);
                    }
                    // room is in samples per channel, assuming 2 bytes per output sample. With 2
                    // channels it is a quarter of the buffer.
                    const int room = AudioBufferSize / is->audio_tgt_channels / 2;
                    uint8_t* outp = is->audio_buf1.get();
                    const int n = ff::swr_convert(is->swr.get(), &outp, room,
                                                  const_cast<const uint8_t**>(f->extended_data),
                                                  f->nb_samples);
                    if (n < 0) {
                        Log(llError, "audio_resample() failed");
                        continue;
                    }
                    // A full buffer may have cut the output short. swr_init resets the converter,
                    // losing any samples it buffered.
                    if (n == room) {
                        Log(llError, "warning: audio buffer is probably too small");
                        ff::swr_init(is->swr.get());
                    }
                    is->audio_buf = is->audio_buf1.get();
                    size = n * is->audio_tgt_channels * 2;
                } else {
                    is->audio_buf = f->data[0];
                    size = data_size;
                }
                *pts = is->audio_clock;
                is->audio_clock += double(f->nb_samples) / f->sample_rate;
                if (skip > 0) {
                    const int frame_bytes = is->audio_tgt_channels * 2;
                    // The cut is whole sample frames at the output rate. Example: skip 0.02 s at
                    // 48000 Hz is 960 samples, or 3840 bytes in stereo, and pts moves on by 0.02.
                    const int cut =
                        std::min(size / frame_bytes, int(std::lround(skip * is->audio_tgt_freq))) *
                        frame_bytes;
                    is->audio_buf += cut;
                    size -= cut;
                    *pts += double(cut / frame_bytes) / is->audio_tgt_freq;
                    if (size <= 0) continue;
                }
                return size;
            }
        }
        if (is->paused || is->audioq.Aborted()) return -1;
        TPacketPtr pkt;
        if (is->audioq.Get(pkt, true) < 0) return -1;
        if (IsFlushPacket(pkt.get())) {
            ff::avcodec_flush_buffers(dec);
            is->audio_pkt_sent = false;
            // A flush marker carries the seek target in microseconds in pts and the seek serial in
            // pos. The picture wait starts over for the new serial.
            is->audio_skip_until = pkt->pts != AV_NOPTS_VALUE ? pkt->pts / 1000000.0 : NAN;
            is->audio_serial = uint64_t(pkt->pos);
            is->audio_wait_since = 0;
            continue;
        }
        // The packet's pts sets the clock for frames that carry none.
        if (pkt->pts != AV_NOPTS_VALUE) is->audio_clock = pkt->pts * av_q2d(tb);
        const bool end_packet = !pkt->data && pkt->size == 0;
        const int ret = ff::avcodec_send_packet(dec, end_packet ? nullptr : pkt.get());
        pkt.reset();
        if (ret < 0 && ret != AVERROR_EOF)
            Log(llInfo, "avcodec_decode_audio3() failed");
        else
            is->audio_pkt_sent = true;
    }
}

// ---- refresh (play thread) ----

namespace {

// Frees the slot at the read index and wakes anyone waiting on pictq_cond for room.
void NextPicture(TVideoState* is) {
    is->pictq_rindex = (is->pictq_rindex + 1) % PictureQueueSize;
    {
        TLockGuard lock(is->pictq_mutex);
        is->pictq_size = is->pictq_size - 1;
    }
    is->pictq_cond.notify_all();
}

}  // namespace

// Shows the due picture, if any, and returns how long the play thread may wait before calling
// again. Pictures from before the newest seek are discarded. When sound leads, late pictures are
// dropped while a later one is queued. The function returns early, without reporting the position,
// when the head picture is not yet due.
double TPlayerPrivate::Refresh(TVideoState* is) {
    double remaining = is->show_mode == 2 && is->audio_st ? WaveformPeriod : RefreshPeriod;
    bool dropped = false;
    if (is->video_st) {
        for (;;) {
            // With an empty queue, a picture dropped early after the last one shown still moves
            // the clock to its time, so the position keeps advancing.
            if (is->pictq_size == 0) {
                TLockGuard lock(is->pictq_mutex);
                if (!std::isnan(is->frame_last_dropped_pts) &&
                    (std::isnan(is->frame_last_pts.load()) ||
                     is->frame_last_dropped_pts > is->frame_last_pts)) {
                    UpdateVideoPts(is, is->frame_last_dropped_pts, is->frame_last_dropped_pos);
                    is->frame_last_dropped_pts = NAN;
                }
                break;
            }
            TPicture& vp = is->pictq[is->pictq_rindex];
            // Decoded before the newest seek: never shown.
            if (vp.serial < is->seek_serial_flushed) {
                NextPicture(is);
                continue;
            }
            // The video thread asks for the reset on each flush marker; exchange acts on it just
            // once.
            if (is->timing_reset.exchange(false)) {
                is->frame_last_pts = NAN;
                is->frame_last_duration = 0;
                is->frame_timer = NowSeconds();
                is->video_current_pos = -1;
            }
            // The first picture after the start (or a seek) has no picture before it.
            const bool first = std::isnan(is->frame_last_pts.load());
            // NaN on the first picture, or a jump of 10 s or more, keeps the previous duration (0
            // after a reset).
            const double last_duration = vp.pts - is->frame_last_pts;
            if (!std::isnan(last_duration) && last_duration > 0 && last_duration < NoSyncThreshold)
                is->frame_last_duration = last_duration;
            const double delay = TargetDelay(is->frame_last_duration, is->audio_st != nullptr,
                                             VideoClock(is) - MasterClock(is));
            const double time = NowSeconds();
            // Not due yet: the wait is shortened to the time left.
            if (time < is->frame_timer + delay) {
                remaining = std::min(remaining, is->frame_timer + delay - time);
                return remaining;
            }
            // frame_timer moves on by whole delays, so the schedule stays on its grid. Example:
            // timer 100.0, delay 0.04, now 100.13 gives floor(3.25) = 3, so the timer becomes
            // 100.12. Within one delay it moves by one delay.
            if (delay > 0)
                is->frame_timer =
                    is->frame_timer +
                    delay * std::max(1.0, std::floor((time - is->frame_timer) / delay));
            {
                TLockGuard lock(is->pictq_mutex);
                UpdateVideoPts(is, vp.pts, vp.pos);
            }
            // The picture's duration comes from the next picture's time when it belongs to the
            // same seek, and otherwise from its own duration.
            const bool two = is->pictq_size > 1;
            const TPicture& next = is->pictq[(is->pictq_rindex + 1) % PictureQueueSize];
            const double duration =
                two && next.serial == vp.serial ? next.pts - vp.pts : vp.duration;
            // The first picture is not dropped as late: its lateness is only the time the
            // decoder took to start, which the next pictures make up.
            if (two && !first && is->audio_st && time > is->frame_timer + duration &&
                !is->capture) {
                ++late_drops;
                dropped = true;
                NextPicture(is);
                continue;
            }
            // On a stream change every queued subtitle is freed. Otherwise the head is freed once
            // it ends or the next one starts. Example: pts 10 with end_display_time 2000 ms is
            // freed after 12.0.
            if (is->subtitle_st) {
                TUniqueLock lock(is->subpq_mutex);
                if (is->subtitle_stream_changed) {
                    while (is->subpq_size > 0) {
                        is->subpq[is->subpq_rindex].sub.reset();
                        is->subpq_rindex = (is->subpq_rindex + 1) % SubtitleQueueSize;
                        --is->subpq_size;
                    }
                    is->subtitle_stream_changed = 0;
                    is->subpq_cond.notify_all();
                } else if (is->subpq_size > 0) {
                    TSubtitleEntry& sp = is->subpq[is->subpq_rindex];
                    const float now_pts = float(is->video_current_pts.load());
                    const TSubtitleEntry* following =
                        is->subpq_size > 1 ? &is->subpq[(is->subpq_rindex + 1) % SubtitleQueueSize]
                                           : nullptr;
                    if (now_pts > float(sp.pts + sp.sub->get()->end_display_time / 1000.0) ||
                        (following &&
                         now_pts > float(following->pts +
                                         following->sub->get()->start_display_time / 1000.0))) {
                        sp.sub.reset();
                        is->subpq_rindex = (is->subpq_rindex + 1) % SubtitleQueueSize;
                        --is->subpq_size;
                        is->subpq_cond.notify_all();
                    }
                }
            }
            TakeShownPicture(vp);
            // This releases SoundWaitsForPicture for this picture's serial.
            is->shown_after_seek = vp.serial + 1;
            NextPicture(is);
            Display(is);
            ++shown;
            // The next picture's time is worked out on the next turn.
            remaining = 0;
            break;
        }
    } else if (is->audio_st) {
        // With sound only, the display is refreshed every turn.
        Display(is);
    }
    // A turn that dropped a late picture reports no position.
    if (!dropped) ReportPosition(is);
    return remaining;
}

// ---- pause (play thread) ----

void TPlayerPrivate::TogglePause(TVideoState* is) {
    // Resuming moves frame_timer by now + drift - pts, the time since the video pts was last set.
    // Example: pts 5.0 set at 100, resumed at 103, moves the timer by 3 s.
    if (is->paused) {
        const double now = NowSeconds();
        is->frame_timer =
            is->frame_timer + now + is->video_current_pts_drift - is->video_current_pts;
        if (is->read_pause_return != AVERROR(ENOSYS))
            is->video_current_pts = is->video_current_pts_drift + now;
        // The drift is rebuilt so VideoClock runs on from video_current_pts.
        is->video_current_pts_drift = is->video_current_pts - now;
        is->paused = 0;
    } else {
        // A seek asked for before goes on while paused until its picture is there.
        is->paused = 1;
    }
}

// ---- position (play thread) ----

void TPlayerPrivate::ReportPosition(TVideoState* is) {
    // Image sequences report no position.
    if (is->image_sequence) return;
    int64_t pos;
    if (!is->video_st) {
        if (!is->audio_st) return;
        // Sound only: the clock in microseconds, less the start time. Once the sound has ended in
        // a longer file, the full duration is reported.
        pos = std::llround(AudioClock(is) * 1000000.0) - is->start_time;
        if (is->audio_duration > 0 && pos >= is->audio_duration && pos < is->duration)
            pos = is->duration;
    } else {
        pos = std::llround(VideoClock(is) * 1000000.0) - is->start_time;
    }
    if (is->duration > 0 && pos >= is->duration) {
        pos = is->duration;
        // Forcing last_position to 0 makes the clamped end position differ by more than 20000 from
        // it, so it is posted.
        if (pos != last_position) last_position = 0;
    }
    const int64_t last = last_position;
    // A position is posted the first time, or after a change of more than 20 ms (20000 µs).
    if (last == NoTimeValue || std::llabs(pos - last) > 20000) {
        last_position = pos;
        if (owner->OnPosition) PostPosition(pos);
    }
    // The end: once per seek, when every packet is decoded and every picture shown. The seek
    // serial is read first: the reader clears the end before it counts a seek as carried out.
    const uint64_t flushed = is->seek_serial_flushed;
    // End is reported once per flushed seek serial, never while capturing. With video it also
    // needs the video drained and the picture queue empty.
    if (!is->capture && is->end_drained && is->end_reported_serial != flushed &&
        (!is->video_st || (is->video_drained && is->pictq_size == 0))) {
        is->end_reported_serial = flushed;
        SetState(psEnd);
    }
}
