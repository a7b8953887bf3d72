// Transcoding main loop: reads the input packet by packet, corrects time stamps, decodes or
// copies, hands encoded and copied packets through the bitstream filters to the muxers, and at
// the end drains decoders, filter graphs and encoders, writes the trailers and closes
// everything. Subtitle transcoding lives here too; the video and audio paths have their own
// files.
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace {

// Runs a transcoding task from start to end. choose_input_file picks the input whose output stream
// is furthest behind, and handle_packet then records damage and read position, corrects time
// stamps, and either decodes the packet or copies it. Encoded and copied packets pass through
// write_packet, the bitstream filter chain and a DTS check into the muxer. After the loop,
// decoders, filters and encoders are drained, trailers are written, and finish_output_file moves
// each temporary output into place or keeps it as a partial file. Damage counters are reset by
// begin_outcome, and outcome_warning turns them into a warning.
constexpr AVRational MicroBase{1, AV_TIME_BASE};

// Throws on allocation failure, so callers need no null check.
TPacketPtr NewPacket() {
    TPacketPtr p(ff::av_packet_alloc());
    if (!p) throw FFmpegException("av_packet_alloc failed");
    return p;
}

}  // namespace

// --- output range and pacing -----------------------------------------------------------------

bool TFFmpegContext::stream_in_range(TInputStream& ist, TOutputStream& ost) {
    const TOutputFile& of = *OutputFiles[size_t(ost.FileIndex)];
    // The output must be fed by this very input stream; all times compared here are in
    // microseconds.
    if (ost.SourceIndex < 0 || InputStreams[size_t(ost.SourceIndex)].get() != &ist) return false;
    if (of.StartTime != 0 && ist.PTS < of.StartTime) return false;
    // Example: StartTime 10 s and RecordingTime 5 s let through PTS values in [10 s, 15 s). At 15
    // s PastRecordingTime is set, and choose_input_file then stops picking this stream's input.
    if (of.RecordingTime != INT64_MAX && ist.PTS >= of.RecordingTime + of.StartTime) {
        ost.PastRecordingTime = true;
        return false;
    }
    return true;
}

void TFFmpegContext::pace_input(TInputStream& ist) {
    if (!InputFiles[size_t(ist.FileIndex)]->RateEmulation) return;
    const int64_t pts = ist.PTS;
    const int64_t elapsed = ff::av_gettime() - ist.StartTime;
    // For rate emulation the stream's PTS is held to wall-clock time since the stream started,
    // with 1 ms of slack. Example: PTS 2 s after 1.5 s elapsed sleeps 500 ms.
    if (elapsed + 1000 < pts)
        std::this_thread::sleep_for(std::chrono::milliseconds((pts - elapsed) / 1000));
}

// --- writing ---------------------------------------------------------------------------------

namespace {

// Hands `pkt` through the filters from `index` on and each result to `mux`.
template <class Mux>
void FilterChain(TFFmpegContext& e, TOutputStream& ost, size_t index, AVPacket* pkt, Mux&& mux) {
    // The recursion ends past the last filter, where the packet (or nullptr, meaning end of
    // stream) is handed to mux.
    if (index >= ost.BitstreamFilters.size()) {
        mux(pkt);
        return;
    }
    AVBSFContext* bsf = ost.BitstreamFilters[index].get();
    // A copy goes in, so that a filter failure still leaves the packet to write.
    TPacketPtr copy;
    if (pkt) {
        copy.reset(ff::av_packet_clone(pkt));
        if (!copy) throw FFmpegException("av_packet_clone failed");
    }
    // A nullptr packet tells the filter to flush, and AVERROR_EOF means the filter is already
    // flushed, so it is not treated as a failure.
    int r = ff::av_bsf_send_packet(bsf, copy.get());
    if (r < 0 && r != AVERROR_EOF) {
        const char* codec = ost.Encoder && ost.EncodingNeeded ? ost.Encoder->name : "copy";
        const std::string msg =
            error_text(Format("Failed to open bitstream filter %s for stream %d with codec %s",
                              bsf->filter->name, pkt ? pkt->stream_index : ost.Index, codec),
                       r);
        if (e.GlobalOptions.ExitOnError) e.raise_error(msg);
        FFLogger().Log(&e.Engine, llError, msg);
        // When not exiting, the packet skips this filter and has its stamps moved to the filter's
        // output base, as if the filter had passed it through.
        if (pkt) ff::av_packet_rescale_ts(pkt, bsf->time_base_in, bsf->time_base_out);
        FilterChain(e, ost, index + 1, pkt, mux);
        return;
    }
    TPacketPtr out = NewPacket();
    // Each packet the filter yields goes down the rest of the chain before the next one is
    // received into the same packet.
    while ((r = ff::av_bsf_receive_packet(bsf, out.get())) >= 0) {
        FilterChain(e, ost, index + 1, out.get(), mux);
        ff::av_packet_unref(out.get());
    }
    // After this filter is drained at end of stream, the later filters get their own flush.
    if (!pkt) FilterChain(e, ost, index + 1, nullptr, mux);  // pass the end on
}

}  // namespace

// A nullptr packet only flushes the bitstream filters. Frames are counted here except for encoded
// video, and packets past MaxFrames are dropped.
void TFFmpegContext::write_packet(AVFormatContext* s, AVPacket* pkt, TOutputStream& ost) {
    if (pkt) {
        const bool encoded_video =
            ost.EncodingNeeded && ost.CodecContext->codec_type == AVMEDIA_TYPE_VIDEO;
        if (!encoded_video) {
            if (ost.FrameNumber >= ost.MaxFrames) {
                ff::av_packet_unref(pkt);
                return;
            }
            ++ost.FrameNumber;
        }
    }
    auto mux = [&](AVPacket* p) {
        // The end marker coming out of the filter chain has nothing to mux.
        if (!p) return;
        p->stream_index = ost.Index;
        // Damaged input can make an encoder's or a copied stream's stamps go back; muxers
        // refuse that, so the stamp is moved up instead of failing the whole file.
        if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS) && p->dts != AV_NOPTS_VALUE &&
            ost.LastMuxDTS != AV_NOPTS_VALUE) {
            const int64_t least =
                ost.LastMuxDTS + ((s->oformat->flags & AVFMT_TS_NONSTRICT) ? 0 : 1);
            if (p->dts < least) {
                FFLogger().Log(&Engine, llWarning,
                               "Non-monotonous DTS in output stream %d:%d; previous: %d, "
                               "current: %d; changing to %d. This may result in incorrect "
                               "timestamps in the output file.",
                               ost.FileIndex, ost.Index, ost.LastMuxDTS, p->dts, least);
                if (p->pts != AV_NOPTS_VALUE && p->pts >= p->dts) p->pts = std::max(p->pts, least);
                p->dts = least;
            }
        }
        if (p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->pts < p->dts)
            p->pts = p->dts;
        if (p->dts != AV_NOPTS_VALUE) ost.LastMuxDTS = p->dts;
        const int64_t at = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        // CurrentPTS becomes the packet's end in the stream time base; choose_input_file and
        // report_progress read it.
        if (at != AV_NOPTS_VALUE) ost.CurrentPTS = at + (p->duration > 0 ? p->duration : 0);
        Engine.arm_output_stamp();
        const int r = ff::av_interleaved_write_frame(s, p);
        Engine.set_output_stamp(TCustomFFmpeg::StampUnarmed);
        // A muxing failure raises an error and ends the run.
        if (r < 0) raise_error(error_text("av_interleaved_write_frame()", r));
    };
    if (ost.BitstreamFilters.empty()) {
        if (pkt) mux(pkt);
        return;
    }
    // The filters were opened before the header, which may have changed the stream's time base
    // (Matroska: 1/1000); filters that make stamps of their own work in the base they were
    // given, so packets go in and come out through it.
    const AVRational stream_tb = ost.Stream->time_base;
    const AVRational filters_in = ost.BitstreamFilters.front()->time_base_in;
    const AVRational filters_out = ost.BitstreamFilters.back()->time_base_out;
    // The packet goes into the filters in their input base and comes back out to the stream base
    // in the lambda below.
    if (pkt) ff::av_packet_rescale_ts(pkt, stream_tb, filters_in);
    FilterChain(*this, ost, 0, pkt, [&](AVPacket* p) {
        if (p) ff::av_packet_rescale_ts(p, filters_out, stream_tb);
        mux(p);
    });
    // The filters worked on clones, so the caller's packet is released here.
    if (pkt) ff::av_packet_unref(pkt);
}

// Sends one frame, or nullptr to start draining, and writes every packet the encoder has ready;
// returns how many. A second drain gets AVERROR_EOF and returns 0.
int TFFmpegContext::encode_frame(AVFormatContext* s, TOutputStream& ost, const AVFrame* frame) {
    AVCodecContext* enc = ost.CodecContext.get();
    const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
    const char* fail = video ? "Video encoding failed" : "Audio encoding failed";
    int r = ff::avcodec_send_frame(enc, frame);
    if (r == AVERROR_EOF && !frame) return 0;  // drained already
    if (r < 0) raise_error(error_text(fail, r));
    TPacketPtr pkt = NewPacket();
    int written = 0;
    for (;;) {
        r = ff::avcodec_receive_packet(enc, pkt.get());
        // EAGAIN means the encoder needs more input; EOF means it is fully drained.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) raise_error(error_text(fail, r));
        // The quality side data holds a 4-byte quality, the picture type at byte 4, an error count
        // at byte 5, and 8-byte errors from byte 8. At most 4 errors are read, and report_progress
        // and write_video_stats show these values.
        if (const uint8_t* q =
                ff::av_packet_get_side_data(pkt.get(), AV_PKT_DATA_QUALITY_STATS, nullptr)) {
            int32_t quality;
            std::memcpy(&quality, q, 4);
            ost.CodedQuality = quality;
            ost.CodedPictType = q[4];
            const int n = std::min<int>(q[5], 4);
            for (int i = 0; i < n; ++i)
                std::memcpy(&ost.CodedError[i], q + 8 + 8 * i, 8);
        }
        if (video)
            VideoSize += pkt->size;
        else
            AudioSize += pkt->size;
        // Encoder statistics text, when the encoder gives some, is appended to the stream's log
        // file for each packet.
        if (ost.LogFile && enc->stats_out) ff::fprintf(ost.LogFile.get(), "%s", enc->stats_out);
        // One packet per picture: muxers that end a track at the last packet's end need it.
        if (video && pkt->duration <= 0) pkt->duration = 1;
        // The encoder's stamps are in its own time base, and the muxer needs the stream's.
        ff::av_packet_rescale_ts(pkt.get(), enc->time_base, ost.Stream->time_base);
        pkt->stream_index = ost.Index;
        write_packet(s, pkt.get(), ost);
        ff::av_packet_unref(pkt.get());
        ++written;
    }
    return written;
}

// --- stream copy -----------------------------------------------------------------------------

void TFFmpegContext::copy_packet(TInputStream& ist, TOutputStream& ost, const AVPacket* pkt) {
    const TOutputFile& of = *OutputFiles[size_t(ost.FileIndex)];
    const AVRational itb = ist.Stream->time_base;
    const AVRational otb = ost.Stream->time_base;
    // The output start offset is subtracted from every stamp, e.g. StartTime 10 s in base 1/1000
    // removes 10000.
    const int64_t start = ff::av_rescale_q(of.StartTime, MicroBase, otb);

    // Until a first packet has been written, non-key packets are skipped unless
    // CopyInitialNonKeyFrames is set, so a copy starts at a key frame.
    if (ost.FrameNumber == 0 && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost.CopyInitialNonKeyFrames)
        return;

    const AVMediaType type = ost.Stream->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO) {
        AudioSize += pkt->size;
    } else if (type == AVMEDIA_TYPE_VIDEO) {
        VideoSize += pkt->size;
        // SyncOutPTS counts copied video frames.
        ++ost.SyncOutPTS;
    }

    TPacketPtr out(ff::av_packet_clone(pkt));  // shares the payload, no copy
    if (!out) raise_error("av_packet_clone failed");
    out->stream_index = ost.Index;
    out->pts =
        pkt->pts != AV_NOPTS_VALUE ? ff::av_rescale_q(pkt->pts, itb, otb) - start : AV_NOPTS_VALUE;
    // A packet without DTS takes the input stream's current PTS, which is in microseconds.
    out->dts = (pkt->dts != AV_NOPTS_VALUE ? ff::av_rescale_q(pkt->dts, itb, otb)
                                           : ff::av_rescale_q(ist.PTS, MicroBase, otb)) -
               start;
    out->duration = ff::av_rescale_q(pkt->duration, itb, otb);
    out->time_base = otb;

    // Copied DTS values are made strictly increasing per stream, and PTS is never before DTS.
    if (ost.LastDTS != AV_NOPTS_VALUE && ost.LastDTS >= out->dts) out->dts = ost.LastDTS + 1;
    if (out->pts == AV_NOPTS_VALUE || out->pts < out->dts) out->pts = out->dts;
    ost.LastDTS = out->dts;

    write_packet(OutputFiles[size_t(ost.FileIndex)]->Context.get(), out.get(), ost);
    ++ost.CodecContext->frame_number;
}

// --- decoding --------------------------------------------------------------------------------

int TFFmpegContext::decode_packet(TInputStream& ist, const AVPacket* pkt) {
    // The first call seeds the predicted time. A nullptr packet drains the decoder and copies
    // nothing.
    if (ist.NextPTS == AV_NOPTS_VALUE) ist.NextPTS = ist.PTS;
    int64_t pkt_pts = AV_NOPTS_VALUE;
    int64_t pkt_dts = AV_NOPTS_VALUE;
    const AVRational tb = ist.Stream->time_base;
    const AVMediaType type = ist.Stream->codecpar->codec_type;

    if (pkt) {
        if (pkt->dts != AV_NOPTS_VALUE) {
            pkt_dts = ff::av_rescale_q(pkt->dts, tb, MicroBase);
            // For audio and for copied video the packet's DTS sets the stream time directly;
            // decoded video gets its time from the decoder.
            if (type != AVMEDIA_TYPE_VIDEO || !ist.DecodingNeeded) ist.NextPTS = ist.PTS = pkt_dts;
        }
        if (pkt->pts != AV_NOPTS_VALUE) pkt_pts = ff::av_rescale_q(pkt->pts, tb, MicroBase);
    }

    if (ist.DecodingNeeded) {
        ist.PTS = ist.NextPTS;
        bool got = false;
        int r;
        switch (type) {
        case AVMEDIA_TYPE_AUDIO:
            r = decode_audio_packet(ist, pkt, got);
            break;
        case AVMEDIA_TYPE_VIDEO: {
            TPacketPtr work;
            // The video decoder gets its own clone of the packet, and a failed clone returns
            // ENOMEM.
            if (pkt) {
                work.reset(ff::av_packet_clone(pkt));
                if (!work) return AVERROR(ENOMEM);
            }
            r = decode_video_packet(ist, work.get(), got, pkt_pts, pkt_dts);
            break;
        }
        case AVMEDIA_TYPE_SUBTITLE:
            r = decode_subtitle_packet(ist, pkt, got);
            break;
        default:
            // Any other media type cannot be decoded and counts as a refused packet.
            r = -1;
        }
        // GotOutput lets later errors count as damage instead of start-up noise.
        if (got) ist.GotOutput = true;
        if (r < 0) return r;
    } else {
        pace_input(ist);
        ist.PTS = ist.NextPTS;
        if (pkt) {
            const AVCodecParameters* par = ist.Stream->codecpar;
            // Without decoding, the next time is predicted from the codec parameters: 1024 samples
            // at 48000 Hz add 21333 µs. After that come the packet duration, and for video without
            // a duration the decoder's frame duration.
            if (type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 && par->frame_size > 0) {
                ist.NextPTS += int64_t(AV_TIME_BASE) * par->frame_size / par->sample_rate;
            } else if (type == AVMEDIA_TYPE_AUDIO && pkt->duration > 0) {
                ist.NextPTS += ff::av_rescale_q(pkt->duration, tb, MicroBase);
            } else if (type == AVMEDIA_TYPE_VIDEO) {
                ist.NextPTS += pkt->duration ? ff::av_rescale_q(pkt->duration, tb, MicroBase)
                                             : decoder_frame_duration(ist, 0);
            }
        }
    }

    if (pkt) {
        for (const auto& o : OutputStreams) {
            TOutputStream& ost = *o;
            // Every copying output stream fed by this input and within its range gets the packet.
            if (ost.EncodingNeeded) continue;
            if (stream_in_range(ist, ost)) copy_packet(ist, ost, pkt);
        }
    }
    return 0;
}

// --- subtitles -------------------------------------------------------------------------------

int TFFmpegContext::decode_subtitle_packet(TInputStream& ist, const AVPacket* pkt,
                                           bool& got_output) {
    got_output = false;
    // A nullptr packet has nothing to drain here.
    if (!pkt) return 0;  // subtitle decoders hold nothing back
    TSubtitle sub;
    int got = 0;
    const int r = ff::avcodec_decode_subtitle2(ist.CodecContext.get(), sub.get(), &got,
                                               const_cast<AVPacket*>(pkt));
    // Returns the decoder's result when no subtitle came out: 0 or an error.
    if (r < 0 || !got) return r;
    got_output = true;
    pace_input(ist);
    for (const auto& o : OutputStreams) {
        TOutputStream& ost = *o;
        if (!ost.EncodingNeeded || !stream_in_range(ist, ost)) continue;
        // The packet's PTS is passed in the input stream's base, and encode_subtitle converts it.
        encode_subtitle(OutputFiles[size_t(ost.FileIndex)]->Context.get(), ost, ist, sub.get(),
                        pkt->pts);
    }
    return r;
}

void TFFmpegContext::encode_subtitle(AVFormatContext* s, TOutputStream& ost, TInputStream& ist,
                                     const AVSubtitle* sub, int64_t pts) {
    // One 1 MiB buffer is allocated on first use and reused for every subtitle encoded.
    constexpr int BufferSize = 1 << 20;
    if (pts == AV_NOPTS_VALUE) {
        if (GlobalOptions.ExitOnError) raise_error("Subtitle packets must have a pts");
        FFLogger().Log(&Engine, llError, "Subtitle packets must have a pts");
        return;
    }
    if (!SubtitleBuffer) {
        SubtitleBuffer.reset(static_cast<uint8_t*>(ff::av_malloc(BufferSize)));
        if (!SubtitleBuffer) raise_error("av_malloc failed");
    }
    AVCodecContext* enc = ost.CodecContext.get();
    const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
    // DVB subtitles are written as two packets: one that shows the cue and one that clears it.
    const int count = dvb ? 2 : 1;
    AVSubtitle copy = *sub;
    for (int i = 0; i < count; ++i) {
        // The cue's start offset (in ms) is moved into its PTS. Example: PTS 1 s with start 500
        // and end 3000 gives sub_pts 1.5 s, start 0 and end 2500.
        const int64_t sub_pts = ff::av_rescale_q(pts, ist.Stream->time_base, MicroBase) +
                                int64_t(copy.start_display_time) * 1000;
        copy.pts = sub_pts;
        copy.end_display_time -= copy.start_display_time;
        copy.start_display_time = 0;
        if (i == 1) copy.num_rects = 0;  // the second DVB packet clears the display
        const int size = ff::avcodec_encode_subtitle(enc, SubtitleBuffer.get(), BufferSize, &copy);
        if (size < 0) raise_error("Subtitle encoding failed");
        TPacketPtr pkt = NewPacket();
        if (ff::av_new_packet(pkt.get(), size) < 0) raise_error("av_malloc failed");
        std::memcpy(pkt->data, SubtitleBuffer.get(), size_t(size));
        pkt->stream_index = ost.Index;
        pkt->pts = ff::av_rescale_q(sub_pts, MicroBase, ost.Stream->time_base);
        // The DVB stamp adds 90 ticks per millisecond: nothing for the showing packet, since start
        // is 0 by now, and the cue's end for the clearing one, e.g. 2500 ms adds 225000.
        if (dvb) pkt->pts += 90 * int64_t(i == 0 ? copy.start_display_time : copy.end_display_time);
        pkt->dts = pkt->pts;
        // Muxers take a cue's end from the packet's duration; the clearing DVB packet and a
        // cue whose end is unknown (0 or the largest value) have none.
        if (!(dvb && i == 1) && copy.end_display_time > 0 && copy.end_display_time != UINT32_MAX)
            pkt->duration =
                ff::av_rescale_q(copy.end_display_time, AVRational{1, 1000}, ost.Stream->time_base);
        write_packet(s, pkt.get(), ost);
    }
}

// --- draining --------------------------------------------------------------------------------

void TFFmpegContext::flush_all_encoders() {
    // Audio flushes its sample FIFO and video its filter graph, each followed by an encoder drain;
    // subtitle encoders need no drain.
    for (const auto& o : OutputStreams) {
        TOutputStream& ost = *o;
        if (!ost.EncodingNeeded) continue;
        AVFormatContext* s = OutputFiles[size_t(ost.FileIndex)]->Context.get();
        switch (ost.CodecContext->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            flush_audio_fifo(s, ost);
            encode_frame(s, ost, nullptr);
            break;
        case AVMEDIA_TYPE_VIDEO:
            flush_video_filters(ost);
            encode_frame(s, ost, nullptr);
            break;
        default:
            break;
        }
    }
}

// --- the loop --------------------------------------------------------------------------------

int TFFmpegContext::choose_input_file() {
    // Picks the input file feeding the output stream with the smallest current time, or -1 when
    // none is eligible. Streams are skipped when past their recording time, when their file last
    // returned EAGAIN, when their output reached its size limit, or when their input ended.
    int chosen = -1;
    double smallest = 1e100;
    for (const auto& o : OutputStreams) {
        TOutputStream& ost = *o;
        if (ost.SourceIndex < 0) continue;
        const TOutputFile& of = *OutputFiles[size_t(ost.FileIndex)];
        const int file = InputStreams[size_t(ost.SourceIndex)]->FileIndex;
        AVIOContext* pb = of.Context->pb;
        const bool full = pb && of.FileSizeLimit != UINT64_MAX &&
                          uint64_t(ff::avio_seek(pb, 0, SEEK_CUR)) >= of.FileSizeLimit;
        if (!ost.PastRecordingTime && !NoPacketFlags[size_t(file)] && !full) {
            // Positions are compared in seconds, because each stream has its own time base.
            const double pos = double(ost.CurrentPTS) * av_q2d(ost.Stream->time_base);
            if (!InputFiles[size_t(file)]->EOFReached && pos < smallest) {
                smallest = pos;
                chosen = file;
            }
        }
        if (ost.FrameNumber >= ost.MaxFrames) {
            const int n = int(of.Context->nb_streams);
            // One stream reaching MaxFrames marks every stream of its output file as finished.
            for (int k = 0; k < n && of.FirstStreamIndex + k < int(OutputStreams.size()); ++k)
                OutputStreams[size_t(of.FirstStreamIndex + k)]->PastRecordingTime = true;
        }
    }
    return chosen;
}

namespace {

// "H:MM:SS.hh", as positions are shown in the outcome's warning.
std::string PositionText(int64_t t_us) {
    if (t_us < 0) t_us = 0;
    // Example: 125670000 µs is 12567 hundredths, shown as 0:02:05.67; a negative time shows as 0.
    const int64_t hundredths = t_us / 10000;
    return Format("%d:%.2d:%.2d.%.2d", int(hundredths / 360000), int(hundredths / 6000 % 60),
                  int(hundredths / 100 % 60), int(hundredths % 100));
}

// A jump's size as the log shows it: seconds, with its direction.
std::string JumpText(int64_t delta_us) {
    // Example: -2500000 µs gives "-2.500 s".
    return Format("%s%.3f s", delta_us < 0 ? "-" : "+",
                  double(delta_us < 0 ? -delta_us : delta_us) / AV_TIME_BASE);
}

}  // namespace

void TFFmpegContext::correct_timestamps(TInputFile& ifile, TInputStream& ist, AVPacket* pkt) {
    const AVRational tb = ist.Stream->time_base;
    // The file-wide offset (µs) and the stream's scale are applied first, and only to stamps that
    // are set.
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += ff::av_rescale_q(ifile.TSOffset, MicroBase, tb);
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += ff::av_rescale_q(ifile.TSOffset, MicroBase, tb);
    if (ist.TSScale != 1.0) {
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = std::llround(double(pkt->pts) * ist.TSScale);
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = std::llround(double(pkt->dts) * ist.TSScale);
    }
    const AVFormatContext* ic = ifile.Context.get();
    // Jumps are corrected only for formats that declare discontinuities, and only when time stamps
    // are not copied.
    if (pkt->dts == AV_NOPTS_VALUE || ist.NextPTS == AV_NOPTS_VALUE ||
        !(ic->iformat->flags & AVFMT_TS_DISCONT) || GlobalOptions.CopyTS)
        return;
    const int64_t dts_us = ff::av_rescale_q(pkt->dts, tb, MicroBase);
    const int64_t delta = dts_us - ist.NextPTS;
    const double threshold = double(GlobalOptions.DTSDeltaThreshold) * AV_TIME_BASE;
    const bool subtitle = ist.Stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
    // A jump beyond the threshold either way (forward jumps of subtitles excepted), or a DTS
    // behind the current time, is absorbed. Example: threshold 10 s, predicted 5 s, DTS 100 s
    // gives delta 95 s, and the packet is moved back to 5 s.
    if (double(delta) < -threshold || (double(delta) > threshold && !subtitle) ||
        dts_us + 1 < ist.PTS) {
        // The offset is per file, so every later packet of every stream in it moves too.
        ifile.TSOffset -= delta;
        FFLogger().Log(&Engine, llDebug, "timestamp discontinuity %d, new offset= %d", delta,
                       ifile.TSOffset);
        // Only jumps larger than TimestampGapUs are warned about; smaller ones reach the debug log
        // only.
        if (delta > TimestampGapUs || delta < -TimestampGapUs)
            FFLogger().Log(&Engine, llWarning,
                           "Timestamp discontinuity in input file #%d: a jump of %s in stream "
                           "#%d:%d (a %d-byte packet); the file's later time stamps are moved "
                           "by %s",
                           ist.FileIndex, JumpText(delta), ist.FileIndex, ist.Stream->index,
                           pkt->size, JumpText(-delta));
        const int64_t d = ff::av_rescale_q(delta, MicroBase, tb);
        pkt->dts -= d;
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= d;
    }
}

// Applies the stream's accumulated shift, drops a PTS that strays from its DTS by more than
// TimestampGapUs, then compares the packet with the end of the previous one. A larger jump is
// removed from this packet and all later ones. Example: expected 10 s and packet at 500 s with a
// smaller bound move the packet to 10 s.
void TFFmpegContext::bound_timestamps(TInputStream& ist, AVPacket* pkt) {
    const AVRational tb = ist.Stream->time_base;
    const int64_t shift = ff::av_rescale_q(ist.StampShift, MicroBase, tb);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift;
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
    const int64_t bound = TimestampGapUs;
    const int64_t dts_us =
        pkt->dts != AV_NOPTS_VALUE ? ff::av_rescale_q(pkt->dts, tb, MicroBase) : AV_NOPTS_VALUE;
    if (pkt->pts != AV_NOPTS_VALUE && dts_us != AV_NOPTS_VALUE) {
        const int64_t pts_us = ff::av_rescale_q(pkt->pts, tb, MicroBase);
        if (pts_us - dts_us > bound || dts_us - pts_us > bound) {
            FFLogger().Log(&Engine, llWarning,
                           "Timestamp discontinuity in stream #%d:%d: the presentation time "
                           "stamp strays %s from the decoding time stamp of a %d-byte packet; "
                           "it is left to the decoder",
                           ist.FileIndex, ist.Stream->index, JumpText(pts_us - dts_us), pkt->size);
            // Without a PTS the decoder works out the presentation time itself.
            pkt->pts = AV_NOPTS_VALUE;
        }
    }
    const int64_t ref = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (ref == AV_NOPTS_VALUE) return;
    int64_t ref_us = ff::av_rescale_q(ref, tb, MicroBase);
    // A stream's first packet is expected near the start.
    const int64_t expected = ist.ExpectedDTS != AV_NOPTS_VALUE ? ist.ExpectedDTS : 0;
    // Because a first packet is expected at 0, a stream starting further away than the bound is
    // shifted to start near 0.
    const int64_t delta = ref_us - expected;
    // Beyond the input's known end (plus the bound) no jump is a real gap.
    const bool past_end =
        KnownDurationUs > 0 && delta > AV_TIME_BASE && ref_us > KnownDurationUs + bound;
    if (delta > bound || delta < -bound || past_end) {
        ist.StampShift -= delta;
        const int64_t d = ff::av_rescale_q(delta, MicroBase, tb);
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= d;
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= d;
        ref_us -= delta;
        // Each jump once; a file full of them would bury the log, so after a few per stream
        // only the verbose log has them.
        FFLogger().Log(&Engine, ist.Discontinuities < 10 ? llWarning : llVerbose,
                       "Timestamp discontinuity in stream #%d:%d: a jump of %s at %s in a "
                       "%d-byte packet is beyond %s; the stream's later time stamps are "
                       "moved by %s",
                       ist.FileIndex, ist.Stream->index, JumpText(delta), PositionText(expected),
                       pkt->size, JumpText(bound).substr(1), JumpText(-delta));
        ++ist.Discontinuities;
    }
    const int64_t duration = pkt->duration > 0 ? ff::av_rescale_q(pkt->duration, tb, MicroBase) : 0;
    // The next packet is expected where this one ends.
    ist.ExpectedDTS = ref_us + duration;
}

// Records, for audio and video only, the end of the packet just read (raw stamps plus
// PositionBaseUs, in µs); read_position takes the largest of these.
void TFFmpegContext::note_read_position(const TInputFile& ifile, TInputStream& ist,
                                        const AVPacket* pkt) {
    const AVMediaType type = ist.Stream->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) return;
    const int64_t ref = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (ref == AV_NOPTS_VALUE) return;
    const AVRational tb = ist.Stream->time_base;
    const int64_t duration = pkt->duration > 0 ? ff::av_rescale_q(pkt->duration, tb, MicroBase) : 0;
    ist.ReadEndUs = ff::av_rescale_q(ref, tb, MicroBase) + ifile.PositionBaseUs + duration;
}

// A library error line counts only once its source has worked: a demuxer or I/O context after one
// of its file's streams read a clean packet, a decoder after its stream produced output. Errors at
// the start of an input are not counted.
void TFFmpegContext::note_library_errors(TLibraryErrorWatch& watch) {
    for (const TLibraryErrorWatch::TEntry& e : watch.Take()) {
        if (!e.Context) continue;
        bool damage = false;
        for (const auto& f : InputFiles) {
            const AVFormatContext* ic = f->Context.get();
            if (!ic || (e.Context != ic && e.Context != ic->pb)) continue;
            for (int i = 0; i < f->StreamCount && !damage; ++i)
                damage = InputStreams[size_t(f->FirstStreamIndex + i)]->ReadCleanPacket;
        }
        for (const auto& ist : InputStreams)
            if (ist->CodecContext && e.Context == ist->CodecContext.get() && ist->GotOutput)
                damage = true;
        if (damage) ++LibraryErrors;
    }
}

// As with packets, damaged frames count only after the stream's first clean frame.
void TFFmpegContext::note_frame_damage(TInputStream& ist, const AVFrame* frame) {
    if (!frame->decode_error_flags && !(frame->flags & AV_FRAME_FLAG_CORRUPT))
        ist.GotCleanFrame = true;
    else if (ist.GotCleanFrame)
        ++DamagedFrames;
}

// -1 when no used stream has read anything yet, otherwise the furthest end read and at least 0.
int64_t TFFmpegContext::read_position() const {
    int64_t reached = -1;
    for (const auto& i : InputStreams)
        if (!i->Discard && i->ReadEndUs != AV_NOPTS_VALUE)
            reached = std::max<int64_t>({reached, 0, i->ReadEndUs});
    return reached;
}

std::string TFFmpegContext::outcome_warning(bool input_ended) const {
    std::vector<std::string> parts;
    // A short input is reported only when it ended by itself with a known length and position.
    if (input_ended && !Engine.StopRequested && KnownDurationUs > 0 && InputReachedUs >= 0) {
        // The part of the input the outputs take: all of it, or up to the longest recording
        // time an output was limited to.
        int64_t limit = 0;
        for (const auto& f : OutputFiles)
            limit = std::max(limit, f->RecordingTime);
        // The target is the known duration or the longest recording time of the outputs, whichever
        // is smaller.
        const int64_t target = std::min(KnownDurationUs, limit);
        // The tolerance is 1 s or 2% of the target, whichever is larger: for 600 s the input may
        // end up to 12 s early without a warning.
        const int64_t tolerance = std::max<int64_t>(AV_TIME_BASE, target / 50);
        if (target - InputReachedUs > tolerance)
            parts.push_back(Format("the input ended at %s of %s", PositionText(InputReachedUs),
                                   PositionText(target)));
    }
    if (!ReadError.empty()) parts.push_back(ReadError);
    if (DamagedPackets == 1)
        parts.push_back("1 damaged packet was skipped");
    else if (DamagedPackets > 1)
        parts.push_back(Format("%d damaged packets were skipped", DamagedPackets));
    if (CorruptPackets == 1)
        parts.push_back("1 packet was read damaged");
    else if (CorruptPackets > 1)
        parts.push_back(Format("%d packets were read damaged", CorruptPackets));
    if (DamagedFrames == 1)
        parts.push_back("1 frame was decoded with errors");
    else if (DamagedFrames > 1)
        parts.push_back(Format("%d frames were decoded with errors", DamagedFrames));
    if (LibraryErrors == 1)
        parts.push_back("the media libraries reported 1 error while reading or decoding");
    else if (LibraryErrors > 1)
        parts.push_back(Format("the media libraries reported %d errors while reading or decoding",
                               LibraryErrors));
    std::string text;
    for (const std::string& p : parts)
        text += (text.empty() ? "" : "; ") + p;
    if (text.empty()) return text;
    // The parts are joined with "; ", the first letter is raised to capital and a period is added;
    // no parts give an empty text.
    text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

void TFFmpegContext::transcode_run() {
    // One "no packet" flag per input, zeroed, with one spare.
    NoPacketFlags.reset(new uint8_t[InputFiles.size() + 1]());
    Engine.LastError.clear();
    Engine.Finishing = false;
    try {
        const int r = transcode_init();
        // An init failure raises the engine's own error text if it has one; cleanup runs before
        // the exception is passed on.
        if (r < 0) {
            if (Engine.LastError.empty())
                Engine.LastError = error_text("transcode_init() error", r);
            raise_error(Engine.LastError);
        }
    } catch (...) {
        transcode_cleanup();
        throw;
    }

    try {
        begin_outcome();
        // The libraries' error lines of this worker's reading and decoding.
        TLibraryErrorWatch errors;
        bool input_ended = false;
        LoopStartTime = ff::av_gettime();
        int64_t last_report = LoopStartTime;
        int no_packet_count = 0;
        TPacketPtr pkt = NewPacket();
        const size_t file_count = InputFiles.size();

        while (!Engine.StopRequested) {
            Engine.wait_if_paused();
            if (Engine.StopRequested) break;
            const int file_index = choose_input_file();
            if (file_index < 0) {
                // No input is eligible and none is waiting on EAGAIN, so everything is read.
                // Otherwise the flags are cleared and the files are tried again after 10 ms.
                if (no_packet_count == 0) break;
                std::fill_n(NoPacketFlags.get(), file_count, uint8_t(0));
                no_packet_count = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            TInputFile& ifile = *InputFiles[size_t(file_index)];
            AVFormatContext* ic = ifile.Context.get();
            Engine.arm_input_stamp();
            const int r = ff::av_read_frame(ic, pkt.get());
            Engine.set_input_stamp(TCustomFFmpeg::StampUnarmed);
            note_library_errors(errors);
            // The file is skipped by choose_input_file until a successful read or the wait above
            // clears the flags.
            if (r == AVERROR(EAGAIN)) {
                NoPacketFlags[size_t(file_index)] = 1;
                ++no_packet_count;
                continue;
            }
            if (r < 0) {
                // A read failure or EOF ends only this file, and the loop goes on with the others.
                ifile.EOFReached = true;
                input_ended = true;
                // A failed read is not the end of the input: the run says so at its end.
                if (r != AVERROR_EOF && !Engine.StopRequested) note_read_failure(file_index, r);
                continue;
            }
            no_packet_count = 0;
            std::fill_n(NoPacketFlags.get(), file_count, uint8_t(0));
            if (GlobalOptions.DoPktDump)
                ff::av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt.get(), GlobalOptions.DoHexDump,
                                     ic->streams[pkt->stream_index]);
            const bool handled = handle_packet(ifile, pkt.get(), errors);
            ff::av_packet_unref(pkt.get());
            // A refused packet does not lead to a progress report.
            if (!handled) continue;
            const int64_t now = ff::av_gettime();
            // Reports go out at most once per ReportInterval.
            if (now - last_report > Engine.ReportInterval) {
                last_report = now;
                report_progress(now, LoopStartTime, false, file_index);
            }
        }

        Engine.Finishing = true;
        // Drain: decoders, filter graphs and encoders, then the bitstream filters.
        for (const auto& i : InputStreams)
            if (i->DecodingNeeded) decode_packet(*i, nullptr);
        note_library_errors(errors);
        flush_all_encoders();
        // A nullptr packet flushes each bitstream filter chain into its muxer.
        for (const auto& o : OutputStreams)
            if (!o->BitstreamFilters.empty())
                write_packet(OutputFiles[size_t(o->FileIndex)]->Context.get(), nullptr, *o);

        // The muxer's writes go through a buffer, so a failed write (a full disk) may only show
        // when the trailer flushes it out: such a task has failed, though it still issues its
        // final report and closes its codecs first.
        std::string write_error = write_trailers();
        report_progress(ff::av_gettime(), LoopStartTime, true, -1);
        close_run_codecs();
        // What the run converted decides where its output goes: only a whole run may replace
        // an earlier file.
        const bool stopped = Engine.StopRequested;
        // The read position is taken only after everything has been read and drained.
        InputReachedUs = read_position();
        const std::string warning = outcome_warning(input_ended);
        // Outputs are finished in order until the first error. An output counts as whole only when
        // the run was not stopped and nothing was warned about.
        for (size_t i = 0; i < OutputFiles.size() && write_error.empty(); ++i)
            write_error = finish_output_file(i, !stopped && warning.empty());
        if (!write_error.empty()) raise_error(write_error);
        Engine.WarningMsg = warning;
        if (!Engine.WarningMsg.empty()) FFLogger().Log(&Engine, llWarning, Engine.WarningMsg);
        Engine.Finished = !stopped;
    } catch (...) {
        transcode_cleanup();
        throw;
    }
    // Cleanup also runs on success.
    transcode_cleanup();
}

// Closes the output's I/O and moves its temporary file. A whole file replaces the target; a
// partial one never replaces an existing file. Returns an error text, or "" on success and for
// formats without a file.
std::string TFFmpegContext::finish_output_file(size_t index, bool whole) {
    TOutputFile& of = *OutputFiles[index];
    AVFormatContext* oc = of.Context.get();
    if (!oc || (oc->oformat->flags & AVFMT_NOFILE)) return "";
    if (oc->pb) {
        Engine.arm_output_stamp();
        const int r = ff::avio_closep(&oc->pb);
        Engine.set_output_stamp(TCustomFFmpeg::StampUnarmed);
        if (r < 0) return error_text(Format("Could not close output file #%d", int(index)), r);
    }
    if (of.TempPath.empty()) return "";
    // Nothing written is no reason to replace an earlier file.
    struct stat st {};
    // An empty temporary file leads to an early return, so it replaces nothing.
    if (::stat(of.TempPath.c_str(), &st) == 0 && st.st_size == 0) return "";
    if (whole) {
        if (::rename(of.TempPath.c_str(), of.TargetPath.c_str()) != 0) {
            const int err = errno;
            std::string msg = error_text(Format("Could not move output file #%d into place as %s",
                                                int(index), of.TargetPath),
                                         AVERROR(err));
            msg += "; the converted file is kept as " + of.TempPath;
            // After a failed rename the temporary file is no longer tracked and its lock is
            // released, so it stays where the message says.
            of.TempPath.clear();
            of.TempLock.reset();
            return msg;
        }
    } else {
        // The target's name when it is free, else the first free partial name beside it.
        std::string kept = of.TargetPath;
        bool moved = MoveWithoutReplacing(of.TempPath, kept);
        // Partial names 1 to 999 are tried, but only while the failure is that the name is taken.
        for (int n = 1; !moved && errno == EEXIST && n < 1000; ++n) {
            kept = PartialOutputName(of.TargetPath, n);
            moved = MoveWithoutReplacing(of.TempPath, kept);
        }
        if (!moved) kept = of.TempPath;  // it stays where it is, still holding the part
        of.KeptAs = kept;
        // The engine records the first partial output of the run.
        if (Engine.PartialOutput.empty()) Engine.PartialOutput = kept;
        if (kept != of.TargetPath)
            FFLogger().Log(&Engine, llWarning,
                           "Output file #%d is not whole; it is kept as %s, and %s is left as "
                           "it was",
                           int(index), kept, of.TargetPath);
    }
    of.TempPath.clear();
    of.TempLock.reset();
    return "";
}

// Frees the run's per-stream helpers; copied streams also lose the extradata set on their codec
// context.
void TFFmpegContext::transcode_cleanup() {
    VideoOutputBuffer.reset();
    NoPacketFlags.reset();
    close_registered_codecs();
    for (const auto& o : OutputStreams) {
        TOutputStream& ost = *o;
        AVCodecContext* enc = ost.CodecContext.get();
        if (enc && ost.StreamCopy) {
            ff::av_freep(&enc->extradata);
            enc->extradata_size = 0;
        }
        ost.LogFile.reset();
        if (enc) {
            ff::av_freep(&enc->subtitle_header);
            enc->subtitle_header_size = 0;
        }
        ost.ForcedKeyFramePTS.clear();
        ost.Options.reset();
        ost.Fifo.reset();
        ost.Resampler.reset();
    }
}

void TFFmpegContext::begin_outcome() {
    // Unless set earlier, the total duration is the longest input's, or -1 when that is unknown.
    if (TotalDuration < 0) TotalDuration = LongestInputDuration >= 0 ? LongestInputDuration : -1;
    KnownDurationUs = LongestInputDuration;
    for (const auto& f : InputFiles)
        if (f->DurationGuessed) KnownDurationUs = -1;
    // The gap for time stamp jumps follows the known duration within
    // MinTimestampGapUs..MaxTimestampGapUs, and is the maximum when the duration is unknown.
    TimestampGapUs = KnownDurationUs > 0
                         ? std::clamp(KnownDurationUs, MinTimestampGapUs, MaxTimestampGapUs)
                         : MaxTimestampGapUs;
    InputReachedUs = 0;
    DamagedPackets = 0;
    CorruptPackets = 0;
    DamagedFrames = 0;
    LibraryErrors = 0;
    ReadError.clear();
    Engine.WarningMsg.clear();
}

void TFFmpegContext::note_read_failure(int file_index, int code) {
    // The timeout in ms is rounded up to whole seconds, e.g. 15001 gives 16 s. The text becomes
    // part of outcome_warning.
    const std::string why = Engine.InputTimedOut
                                ? Format("no data came for %d s (connecting/reading timeout)",
                                         (Engine.ReadTimeout + 999) / 1000)
                                : error_message(code);
    ReadError = Format("reading it failed at %s: %s", PositionText(read_position()), why);
    FFLogger().Log(&Engine, llError, Format("Reading input file #%d failed: %s", file_index, why));
}

// Returns false only when the decoder refused the packet. The order matters: the read position
// uses the raw stamps, before correct_timestamps and bound_timestamps change them for decoding and
// copying.
bool TFFmpegContext::handle_packet(TInputFile& ifile, AVPacket* pkt, TLibraryErrorWatch& errors) {
    // Packets of streams beyond the ones known for this file are ignored.
    if (pkt->stream_index >= ifile.StreamCount) return true;
    TInputStream& ist = *InputStreams[size_t(ifile.FirstStreamIndex + pkt->stream_index)];
    if (ist.Discard) return true;
    // The demuxer marks a packet it could not read whole (a file cut inside it, a transport
    // stream with gaps) and logs it as an error.
    if (!(pkt->flags & AV_PKT_FLAG_CORRUPT))
        ist.ReadCleanPacket = true;
    else if (ist.ReadCleanPacket)
        ++CorruptPackets;
    note_read_position(ifile, ist, pkt);
    correct_timestamps(ifile, ist, pkt);
    const AVMediaType type = ist.Stream->codecpar->codec_type;
    // Sound and pictures keep time; subtitles and data may be sparse.
    if (!GlobalOptions.CopyTS && (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO))
        bound_timestamps(ist, pkt);
    const int decoded = decode_packet(ist, pkt);
    if (decoded >= 0) {
        note_library_errors(errors);
        return true;
    }
    // A refused packet is counted here; its decoder's lines say why.
    errors.Take();
    const std::string msg = Format("Error while decoding stream #%d:%d (%s)", ist.FileIndex,
                                   pkt->stream_index, media_type_name(type));
    FFLogger().Log(&Engine, llError, msg);
    if (GlobalOptions.ExitOnError) raise_error(msg);
    // Refusals before a stream's first frame are its start (a cut into a stream, headers still
    // missing), not damage.
    if (ist.GotOutput) ++DamagedPackets;
    return false;
}

std::string TFFmpegContext::write_trailers() {
    std::string write_error;
    // Every file gets its trailer even after a failure, and the first error is returned.
    for (size_t i = 0; i < OutputFiles.size(); ++i) {
        AVFormatContext* oc = OutputFiles[i]->Context.get();
        Engine.arm_output_stamp();
        const int r = ff::av_write_trailer(oc);
        Engine.set_output_stamp(TCustomFFmpeg::StampUnarmed);
        if (r < 0) {
            const std::string text =
                error_text(Format("Could not write trailer of output file #%d", int(i)), r);
            FFLogger().Log(&Engine, llError, text);
            if (write_error.empty()) write_error = text;
        }
    }
    return write_error;
}

// Closes encoders and decoders of the run and drops each output's filter graph.
void TFFmpegContext::close_run_codecs() {
    for (const auto& o : OutputStreams) {
        TOutputStream& ost = *o;
        if (ost.EncodingNeeded) {
            AVCodecContext* enc = ost.CodecContext.get();
            ff::av_freep(&enc->stats_in);
            ff::avcodec_close(enc);
            unregister_encoder(enc);
        }
        ost.InputVideoFilter = ost.OutputVideoFilter = nullptr;
        ost.SplicedChain.reset();
        ost.FilterGraph.reset();
    }
    for (const auto& i : InputStreams) {
        if (!i->DecodingNeeded) continue;
        ff::avcodec_close(i->CodecContext.get());
        unregister_decoder(i->CodecContext.get());
    }
}
