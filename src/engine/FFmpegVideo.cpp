// Video path: decoded pictures go through the input hooks (where the watermarks are drawn),
// into the filter graph of every output stream they feed, and out of it to the frame-rate
// keeper, the output hooks, the preview and the encoder.
//
// Pictures are reference-counted: the decoder's picture enters the filter graphs by reference
// and the graph's output goes to the encoder by reference. A full-picture copy is made only for
// a hook, the frame-hook modules or deinterlacing (`HookCopies` counts them), and not for a
// decoded picture nobody else holds, which the input hooks draw on in place.
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"
#include "src/core/PictureMemory.h"
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr AVRational MicroBase{1, AV_TIME_BASE};

// A reusable picture buffer of the given layout that nobody else holds: the old buffer when it
// fits and is free, else a new one (laid out by PictureMemory's rule: the scaler writes into
// it, and its padding reaches the encoders initialised). False when it cannot be allocated.
bool PrepareWorkFrame(AVFrame* work, int format, int width, int height) {
    if (work->format == format && work->width == width && work->height == height && work->buf[0] &&
        ff::av_frame_is_writable(work))
        return true;
    ff::av_frame_unref(work);
    work->format = format;
    work->width = width;
    work->height = height;
    return AllocatePictureFrame(work) >= 0;
}

const char* PixFmtName(int format) {
    const char* name = ff::av_get_pix_fmt_name(AVPixelFormat(format));
    return name ? name : "none";
}

// The frame's pixels into `work` (same layout), with its properties.
bool CopyPicture(AVFrame* work, const AVFrame* src) {
    if (ff::av_frame_copy(work, src) < 0) return false;
    ff::av_frame_copy_props(work, src);
    return true;
}

}  // namespace

// --- decoding --------------------------------------------------------------------------------

int64_t TFFmpegContext::decoder_frame_duration(const TInputStream& ist, int repeat_pict) {
    const AVCodecContext* dec = ist.CodecContext.get();
    AVRational tb = dec ? dec->time_base : AVRational{0, 1};
    int ticks = (dec && dec->ticks_per_frame > 0 ? dec->ticks_per_frame : 1) + repeat_pict;
    if (tb.num <= 0 || tb.den <= 0) {
        // 5.1 decoder contexts made from stream parameters carry no time base.
        const AVRational r = ist.Stream->avg_frame_rate.num > 0 ? ist.Stream->avg_frame_rate
                                                                : ist.Stream->r_frame_rate;
        if (r.num <= 0 || r.den <= 0) return 0;
        // One frame of the stream's rate; `repeat_pict` counts extra fields, half frames.
        return int64_t(AV_TIME_BASE) * r.den * (2 + repeat_pict) / (2 * int64_t(r.num));
    }
    return int64_t(AV_TIME_BASE) * tb.num * ticks / tb.den;
}

int TFFmpegContext::decode_video_packet(TInputStream& ist, AVPacket* pkt, bool& got_picture,
                                        int64_t& pkt_pts, int64_t& pkt_dts) {
    got_picture = false;
    if (!ist.DecodedFrame) {
        ist.DecodedFrame.reset(ff::av_frame_alloc());
        if (!ist.DecodedFrame) return AVERROR(ENOMEM);
    }
    AVCodecContext* dec = ist.CodecContext.get();
    AVFrame* frame = ist.DecodedFrame.get();
    // The library keeps the packet's own time stamps and computes the best-effort time stamp
    // of every picture; the caller's microsecond values only seed the stream clock.
    (void)pkt_dts;
    pkt_pts = AV_NOPTS_VALUE;

    int r = ff::avcodec_send_packet(dec, pkt);
    if (r == AVERROR_EOF) return 0;  // drained already
    if (r < 0 && r != AVERROR(EAGAIN)) return r;
    const bool resend = r == AVERROR(EAGAIN);

    int pictures = 0;
    for (;;) {
        r = ff::avcodec_receive_frame(dec, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return r;
        if (++pictures == 2 && pkt) {
            FFLogger().Log(&Engine, ist.ShowedMultiPacketWarning ? llVerbose : llWarning,
                           "Multiple frames in a packet from stream %d", ist.Stream->index);
            ist.ShowedMultiPacketWarning = true;
        }
        got_picture = true;
        note_frame_damage(ist, frame);
        process_video_frame(ist, frame);
        ff::av_frame_unref(frame);
    }
    if (resend) {
        r = ff::avcodec_send_packet(dec, pkt);
        if (r < 0 && r != AVERROR_EOF) return r;
        while ((r = ff::avcodec_receive_frame(dec, frame)) >= 0) {
            got_picture = true;
            note_frame_damage(ist, frame);
            process_video_frame(ist, frame);
            ff::av_frame_unref(frame);
        }
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) return r;
    }
    return pkt ? pkt->size : 0;
}

void TFFmpegContext::process_video_frame(TInputStream& ist, AVFrame* frame) {
    const int64_t duration =
        frame->pkt_duration > 0
            ? ff::av_rescale_q(frame->pkt_duration, ist.Stream->time_base, MicroBase)
            : decoder_frame_duration(ist, frame->repeat_pict);
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        ist.NextPTS = ist.PTS =
            ff::av_rescale_q(frame->best_effort_timestamp, ist.Stream->time_base, MicroBase);
    ist.NextPTS += duration;

    const float quality = GlobalOptions.SameQuant ? float(frame->quality) : 0.0f;
    AVFrame* picture = pre_process_video_frame(ist, frame);

    for (const auto& o : OutputStreams) {
        TOutputStream& ost = *o;
        if (!ost.EncodingNeeded || !ost.InputVideoFilter || !stream_in_range(ist, ost)) continue;
        if (picture->sample_aspect_ratio.num == 0)
            picture->sample_aspect_ratio = ist.Stream->sample_aspect_ratio;
        picture->pts = ist.PTS;
        AVFrame* in = fit_to_video_graph(ist, ost, picture);
        if (!in) continue;
        // By reference: the graph holds the decoder's buffer, no pixels are copied.
        if (ff::av_buffersrc_add_frame_flags(ost.InputVideoFilter, in, AV_BUFFERSRC_FLAG_KEEP_REF) <
            0)
            raise_error("Failed to inject frame into filter network");
    }
    ++ProcessedFrames;
    pace_input(ist);
    for (const auto& o : OutputStreams) {
        TOutputStream& ost = *o;
        if (!ost.EncodingNeeded || !ost.OutputVideoFilter || !stream_in_range(ist, ost)) continue;
        pump_spliced_chain(ost);
        poll_video_filters(ist, ost, quality);
    }
}

AVFrame* TFFmpegContext::fit_to_video_graph(TInputStream& ist, TOutputStream& ost,
                                            AVFrame* picture) {
    const AVFilterLink* link = ost.InputVideoFilter->outputs[0];
    if (picture->width == link->w && picture->height == link->h && picture->format == link->format)
        return picture;
    // The graph and the encoder keep the size and format they were opened with; filters fed
    // other pictures than they were configured for may read past their buffers.
    if (!ost.GraphFitFrame) {
        FFLogger().Log(&Engine, llInfo,
                       "Input stream #%d:%d frame changed from size:%dx%d fmt:%s to size:%dx%d "
                       "fmt:%s",
                       ist.FileIndex, ist.Stream->index, link->w, link->h, PixFmtName(link->format),
                       picture->width, picture->height, PixFmtName(picture->format));
        ost.GraphFitFrame.reset(ff::av_frame_alloc());
        if (!ost.GraphFitFrame) raise_error("av_frame_alloc failed");
    }
    SwsContext* ctx = nullptr;
    if (ff::sws_isSupportedInput(AVPixelFormat(picture->format)) &&
        ff::sws_isSupportedOutput(AVPixelFormat(link->format)))
        ctx = ff::sws_getCachedContext(ost.GraphFitScaler.release(), picture->width,
                                       picture->height, AVPixelFormat(picture->format), link->w,
                                       link->h, AVPixelFormat(link->format), SWS_BICUBIC, nullptr,
                                       nullptr, nullptr);
    ost.GraphFitScaler.reset(ctx);
    AVFrame* fit = ost.GraphFitFrame.get();
    if (!ctx || !PrepareWorkFrame(fit, link->format, link->w, link->h) ||
        ff::sws_scale(ctx, picture->data, picture->linesize, 0, picture->height, fit->data,
                      fit->linesize) < 0) {
        FFLogger().Log(&Engine, llWarning,
                       "Cannot convert a changed picture of stream #%d:%d; "
                       "it is left out",
                       ist.FileIndex, ist.Stream->index);
        return nullptr;
    }
    ff::av_frame_copy_props(fit, picture);
    return fit;
}

void TFFmpegContext::poll_video_filters(TInputStream& ist, TOutputStream& ost, float quality) {
    if (!ost.FilteredPicture) {
        ost.FilteredPicture.reset(ff::av_frame_alloc());
        if (!ost.FilteredPicture) raise_error("av_frame_alloc failed");
    }
    AVFrame* f = ost.FilteredPicture.get();
    AVCodecContext* enc = ost.CodecContext.get();
    AVFormatContext* s = OutputFiles[size_t(ost.FileIndex)]->Context.get();
    for (;;) {
        const int r = ff::av_buffersink_get_frame(ost.OutputVideoFilter, f);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            FFLogger().Log(&Engine, llWarning,
                           "AV Filter told us it has a frame available but failed to output one");
            break;
        }
        if (f->pts != AV_NOPTS_VALUE)
            ist.PTS = ff::av_rescale_q(
                f->pts, ff::av_buffersink_get_time_base(ost.OutputVideoFilter), MicroBase);
        if (ost.FrameAspectRatio == 0 && f->sample_aspect_ratio.num)
            enc->sample_aspect_ratio = f->sample_aspect_ratio;
        int frame_size = 0;
        encode_video_frame(s, ost, ist, f, frame_size,
                           GlobalOptions.SameQuant ? quality : float(enc->global_quality));
        if (!GlobalOptions.VStatsFileName.empty() && frame_size) write_video_stats(ost, frame_size);
        ff::av_frame_unref(f);
        if (Engine.StopRequested) break;
    }
}

void TFFmpegContext::pump_spliced_chain(TOutputStream& ost) {
    if (!ost.SplicedChain) return;
    std::string error;
    if (const int r = ost.SplicedChain->Pump(error); r < 0)
        raise_error(error.empty() ? error_text("Failed to inject frame into filter network", r)
                                  : "Failed to inject frame into filter network: " + error);
}

void TFFmpegContext::flush_video_filters(TOutputStream& ost) {
    if (!ost.InputVideoFilter || !ost.OutputVideoFilter || ost.SourceIndex < 0) return;
    if (ff::av_buffersrc_add_frame_flags(ost.InputVideoFilter, nullptr, 0) < 0) return;
    pump_spliced_chain(ost);
    poll_video_filters(*InputStreams[size_t(ost.SourceIndex)], ost,
                       float(ost.CodecContext->global_quality));
}

// --- input hooks -----------------------------------------------------------------------------

AVFrame* TFFmpegContext::deinterlace_picture(TInputStream& ist, AVFrame* picture) {
    // The library's post-processing deinterlacer with its five-tap vertical low-pass ("l5"):
    // it works within one picture, so one picture comes out per picture in, without delay, and
    // the hooks see the picture they belong to.
    // Made for the pictures' size and format; made again when they change.
    if (ist.DeinterlaceIn) {
        const AVFilterLink* link = ist.DeinterlaceIn->outputs[0];
        if (picture->width != link->w || picture->height != link->h ||
            picture->format != link->format) {
            ist.DeinterlaceGraph.reset();
            ist.DeinterlaceIn = ist.DeinterlaceOut = nullptr;
        }
    }
    if (!ist.DeinterlaceGraph) {
        ist.DeinterlaceGraph.reset(ff::avfilter_graph_alloc());
        AVFilterGraph* g = ist.DeinterlaceGraph.get();
        const std::string args = CFormat(
            "video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d", picture->width,
            picture->height, picture->format, AV_TIME_BASE, picture->sample_aspect_ratio.num,
            std::max(1, picture->sample_aspect_ratio.den));
        // The sink keeps the picture's own format and no converter is inserted: a format the
        // deinterlacer cannot take fails here instead of being converted behind the hooks' back.
        if (g) ff::avfilter_graph_set_auto_convert(g, AVFILTER_AUTO_CONVERT_NONE);
        const AVPixelFormat formats[] = {AVPixelFormat(picture->format)};
        AVFilterContext* mid = nullptr;
        AVFilterContext* sink =
            g ? ff::avfilter_graph_alloc_filter(g, ff::avfilter_get_by_name("buffersink"), "out")
              : nullptr;
        if (!sink ||
            ff::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(formats),
                               int(sizeof(formats)), AV_OPT_SEARCH_CHILDREN) < 0 ||
            ff::avfilter_init_str(sink, nullptr) < 0 ||
            ff::avfilter_graph_create_filter(&ist.DeinterlaceIn, ff::avfilter_get_by_name("buffer"),
                                             "in", args.c_str(), nullptr, g) < 0 ||
            ff::avfilter_graph_create_filter(&mid, ff::avfilter_get_by_name("pp"), "deint", "l5",
                                             nullptr, g) < 0 ||
            ff::avfilter_link(ist.DeinterlaceIn, 0, mid, 0) < 0 ||
            ff::avfilter_link(mid, 0, sink, 0) < 0 || ff::avfilter_graph_config(g, nullptr) < 0) {
            ist.DeinterlaceIn = nullptr;
        }
        ist.DeinterlaceOut = ist.DeinterlaceIn ? sink : nullptr;
    }
    if (!ist.DeinterlaceIn) return nullptr;
    picture->pts = ist.PTS;
    if (ff::av_buffersrc_add_frame_flags(ist.DeinterlaceIn, picture, AV_BUFFERSRC_FLAG_KEEP_REF) <
        0)
        return nullptr;
    if (!InputHookFrame) InputHookFrame.reset(ff::av_frame_alloc());
    AVFrame* work = InputHookFrame.get();
    if (!work) return nullptr;
    ff::av_frame_unref(work);
    if (ff::av_buffersink_get_frame(ist.DeinterlaceOut, work) < 0) return nullptr;
    ++HookCopies;
    return work;
}

AVFrame* TFFmpegContext::hook_copy(TFramePtr& slot, TPicturePool& pool, const AVFrame* picture) {
    if (!slot) slot.reset(ff::av_frame_alloc());
    AVFrame* work = slot.get();
    if (!work) return nullptr;
    // The last copy is let go here: where nothing downstream keeps it, its buffer comes back
    // from the pool at once.
    ff::av_frame_unref(work);
    work->format = picture->format;
    work->width = picture->width;
    work->height = picture->height;
    if (pool.Get(work) < 0 || !CopyPicture(work, picture)) {
        ff::av_frame_unref(work);
        return nullptr;
    }
    ++HookCopies;
    return work;
}

AVFrame* TFFmpegContext::pre_process_video_frame(TInputStream& ist, AVFrame* picture) {
    ++ist.FrameCount;
    const int frame_number = ist.FrameCount;
    const int64_t pts = ist.PTS;
    const bool modules = FrameHookModules != nullptr;
    if (!GlobalOptions.DoDeinterlace && !Engine.OnFrameInputHook && !Engine.OnVideoInputHook &&
        !modules)
        return picture;

    // The working picture: the deinterlaced one, the decoded one when nobody else holds it
    // (intra-only decoders hand such pictures out) and the raw hook or the modules draw, else
    // a copy of it. A decoded picture that is held elsewhere (a reference of later pictures)
    // is never drawn on, so when a copy cannot be made the hooks are left out for this picture.
    AVFrame* work = nullptr;
    auto copy = [&]() -> AVFrame* {
        AVFrame* c = hook_copy(InputHookFrame, InputHookPool, picture);
        if (!c)
            FFLogger().Log(&Engine, llError, "hook buf malloc error in pre_process_video_frame().");
        return c;
    };
    if (GlobalOptions.DoDeinterlace) {
        work = deinterlace_picture(ist, picture);
        if (work && !ff::av_frame_is_writable(work) && ff::av_frame_make_writable(work) < 0)
            work = nullptr;
        if (!work) FFLogger().Log(&Engine, llWarning, "Deinterlacing failed.");
    }
    // The raw hook and the modules write in place: they need the working picture first. The
    // bitmap hook alone reads the decoded picture and makes the copy only when its handler
    // changed pixels (it reads the picture while it writes the changes back, so it keeps to a
    // copy).
    if (!work && (Engine.OnFrameInputHook || modules)) {
        work = ff::av_frame_is_writable(picture) ? picture : copy();
        if (!work) return picture;
    }
    AVFrame* source = work ? work : picture;

    if (Engine.OnFrameInputHook)
        Engine.OnFrameInputHook(&Engine, work, work->format, frame_number, work->width,
                                work->height, pts);
    if (Engine.OnVideoInputHook) {
        bool converted = false;
        auto target = [&]() -> AVFrame* {
            if (!work) work = copy();
            return work;
        };
        run_video_hook(Engine.OnVideoInputHook, InputConverter, converted, pts, frame_number,
                       source->format, source->width, source->height, source, target);
    } else if (modules) {
        run_modules(FrameHookModules.get(), work, work->format, work->width, work->height, pts);
    }
    return work ? work : picture;
}

void TFFmpegContext::run_video_hook(TVideoHookCallback& slot, TFormatConverter& converter,
                                    bool& converted, int64_t pts, int frame_number, int pix_fmt,
                                    int width, int height, const AVFrame* picture,
                                    const std::function<AVFrame*()>& target) {
    converted = converter.BeginHook(picture, pix_fmt, width, height);
    bool stop_hook = !converted;
    if (!converted) {
        FFLogger().Log(&Engine, llError, converter.ConversionError());
    } else {
        bool update = true;
        try {
            slot(&Engine, &converter.Bitmap(), frame_number, pts, update, stop_hook);
        } catch (const std::exception& e) {
            FFLogger().Log(&Engine, llError,
                           std::string("Error occurs VideoHook event: ") + e.what());
            update = false;
        }
        // Only the area the handler changed goes back: a small watermark costs a small area.
        const bool changed = converter.FindChanges();
        if (update && changed) {
            AVFrame* out = target();
            if (!out) {
                converted = false;
            } else if (!converter.WriteChanges(out, pix_fmt, width, height)) {
                FFLogger().Log(&Engine, llError, converter.ConversionError());
                stop_hook = true;
            }
        } else if (!update && changed) {
            converted = false;  // the bitmap no longer shows the picture that goes on
        }
    }
    // The bitmap converted rows of `picture` as the handler touched them; that ends here. Rows
    // it did not touch were never converted.
    converted = converted && converter.HookFilledAll();
    converter.EndHook();
    if (stop_hook) slot = nullptr;
}

// --- output side -----------------------------------------------------------------------------

AVFrame* TFFmpegContext::run_output_hooks(AVFrame* picture, AVCodecContext* enc, int frame_number,
                                          int64_t pts, bool& converted) {
    converted = false;
    if (picture->format != enc->pix_fmt || picture->width != enc->width ||
        picture->height != enc->height) {
        FFLogger().Log(&Engine, llError, "hook buf malloc error.");
        return picture;
    }
    // As on the input side: the raw hook needs the copy first, the bitmap hook only when its
    // handler changed pixels.
    AVFrame* work = nullptr;
    if (Engine.OnFrameOutputHook && !(work = hook_copy(OutputHookFrame, OutputHookPool, picture))) {
        FFLogger().Log(&Engine, llError, "hook buf malloc error.");
        return picture;
    }
    if (Engine.OnVideoOutputHook) {
        auto target = [&]() -> AVFrame* {
            if (!work && !(work = hook_copy(OutputHookFrame, OutputHookPool, picture)))
                FFLogger().Log(&Engine, llError, "hook buf malloc error.");
            return work;
        };
        run_video_hook(Engine.OnVideoOutputHook, OutputConverter, converted, pts, frame_number,
                       enc->pix_fmt, enc->width, enc->height, work ? work : picture, target);
    }
    if (Engine.OnFrameOutputHook)
        Engine.OnFrameOutputHook(&Engine, work, enc->pix_fmt, frame_number, enc->width, enc->height,
                                 pts);
    return work ? work : picture;
}

void TFFmpegContext::preview_picture(AVFrame* picture, AVCodecContext* enc, int frame_number,
                                     int64_t pts, bool converted) {
    TPreviewBitmapProc callback;
    if (Engine.OnPreviewBitmap)
        callback = [this](TBitmap* bitmap, int n, int64_t t) {
            Engine.OnPreviewBitmap(&Engine, bitmap, n, t);
        };
    Engine.Preview.show_preview(picture, enc, converted, pts, frame_number, OutputConverter,
                                callback);
}

// --- encoding --------------------------------------------------------------------------------

void TFFmpegContext::encode_video_frame(AVFormatContext* s, TOutputStream& ost, TInputStream& ist,
                                        AVFrame* picture, int& frame_size, float quality) {
    frame_size = 0;
    AVCodecContext* enc = ost.CodecContext.get();
    const AVRational tb = enc->time_base;
    const double tb_s = av_q2d(tb);

    // Length of one input picture in output frames.
    double duration = 0;
    if (ist.Stream->start_time != AV_NOPTS_VALUE) {
        const AVRational r =
            ist.Stream->r_frame_rate.num ? ist.Stream->r_frame_rate : ist.Stream->avg_frame_rate;
        const double dec_tb = ist.CodecContext && ist.CodecContext->time_base.num > 0
                                  ? av_q2d(ist.CodecContext->time_base)
                                  : (r.num > 0 ? double(r.den) / r.num : 0.0);
        duration = std::max(av_q2d(ist.Stream->time_base), dec_tb);
        if (ist.Stream->avg_frame_rate.num)
            duration = std::max(duration, 1.0 / av_q2d(ist.Stream->avg_frame_rate));
        duration /= tb_s;
    }

    const TInputStream& sync_in = ost.SyncInput ? *ost.SyncInput : ist;
    const TOutputFile& of = *OutputFiles[size_t(ost.FileIndex)];
    double sync_pos = (double(sync_in.PTS - of.StartTime) / AV_TIME_BASE) / tb_s - ost.SyncShift;

    // A gap in the pictures beyond the run's timestamp bound is damage, not time to fill: it
    // is closed instead of filled with copies of one picture (or, backwards, bridged by
    // dropping every picture until the clock catches up).
    const double bound_frames = double(TimestampGapUs) / AV_TIME_BASE / tb_s;
    if (const double gap = sync_pos - double(ost.SyncOutPTS);
        gap > bound_frames || gap < -bound_frames) {
        ost.SyncShift += gap;
        sync_pos -= gap;
        FFLogger().Log(&Engine, ost.GapsClosed < 10 ? llWarning : llVerbose,
                       "Output stream #%d:%d: a gap of %.3f s in the pictures after frame %d is "
                       "beyond %.3f s; it is closed instead of filled",
                       ost.FileIndex, ost.Index, gap * tb_s, ost.FrameNumber,
                       double(TimestampGapUs) / AV_TIME_BASE);
        ++ost.GapsClosed;
    }

    int method = GlobalOptions.VideoSyncMethod;
    if (method == -1) {
        const int flags = s->oformat->flags;
        method = (flags & AVFMT_VARIABLE_FPS) ? ((flags & AVFMT_NOTIMESTAMPS) ? 0 : 2) : 1;
    }

    int64_t copies = 1;
    if (method == 0) {
        ost.SyncOutPTS = std::llround(sync_pos);
        // A picture that falls on a position already written is left out: moving it (and
        // every picture after it) to the next free position would make the video run slow.
        if (ost.LastFramePTS != AV_NOPTS_VALUE && ost.SyncOutPTS <= ost.LastFramePTS) copies = 0;
    } else {
        const double delta = sync_pos - double(ost.SyncOutPTS) + duration;
        if (delta < -1.1) {
            copies = 0;
        } else if (method == 2) {
            if (delta <= -0.6)
                copies = 0;
            else if (delta > 0.6)
                ost.SyncOutPTS = std::llround(sync_pos);
        } else if (method == 1 && delta > 1.1) {
            copies = std::llround(delta);
        }
    }
    if (copies == 0) {
        ++DropFrames;
        DupDropFlag = true;
        FFLogger().Log(&Engine, llVerbose, "*** drop!");
        return;
    }
    if (copies > 1) {
        DupFrames += int(copies - 1);
        DupDropFlag = true;
        FFLogger().Log(&Engine, llVerbose, "*** %d dup!", int(copies - 1));
    }
    copies = std::min<int64_t>(copies, ost.MaxFrames - ost.FrameNumber);

    const bool interlaced_enc =
        enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME);
    for (int64_t i = 0; i < copies && !Engine.StopRequested; ++i) {
        const int frame_number = ost.FrameNumber + 1;
        // Pictures sent to an encoder need increasing time stamps.
        if (ost.LastFramePTS != AV_NOPTS_VALUE && ost.SyncOutPTS <= ost.LastFramePTS)
            ost.SyncOutPTS = ost.LastFramePTS + 1;
        if (interlaced_enc && ost.TopFieldFirst != -1) picture->top_field_first = ost.TopFieldFirst;
        picture->quality = int(std::lrint(quality));
        picture->pict_type = AV_PICTURE_TYPE_NONE;
        picture->pts = ost.SyncOutPTS;
        if (ost.ForcedKeyFrameIndex < ost.ForcedKeyFrameCount &&
            picture->pts >= ost.ForcedKeyFramePTS[size_t(ost.ForcedKeyFrameIndex)]) {
            picture->pict_type = AV_PICTURE_TYPE_I;
            ++ost.ForcedKeyFrameIndex;
        }
        const int64_t hook_pts = ff::av_rescale_q(ost.SyncOutPTS, tb, MicroBase);
        bool converted = false;
        AVFrame* coded = picture;
        if (Engine.OnVideoOutputHook || Engine.OnFrameOutputHook)
            coded = run_output_hooks(picture, enc, frame_number, hook_pts, converted);
        if (coded != picture) {
            coded->pts = picture->pts;
            coded->pict_type = picture->pict_type;
            coded->quality = picture->quality;
        }
        if (Engine.Preview.Active()) preview_picture(coded, enc, frame_number, hook_pts, converted);

        const int64_t before = VideoSize;
        encode_frame(s, ost, coded);
        frame_size = int(VideoSize - before);
        ost.LastFramePTS = ost.SyncOutPTS;
        ++ost.SyncOutPTS;
        ++ost.FrameNumber;
    }
}
