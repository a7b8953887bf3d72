// Transcoding set-up: turns the opened inputs and the created outputs into a running
// configuration (stream copy or encoder parameters, filter graphs, two-pass files), opens the
// codecs, writes the headers and logs the stream mapping.
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

extern "C" {
#include <libavcodec/bsf.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The time base a demuxed stream's decoder works in. 5.1 decoder contexts made from stream
// parameters carry no time base, so the stream's frame rate stands in for it.
AVRational DecoderTimeBase(const TInputStream& ist) {
    const AVCodecContext* dec = ist.CodecContext.get();
    if (dec && dec->time_base.num > 0 && dec->time_base.den > 0) return dec->time_base;
    // r_frame_rate is preferred, and avg_frame_rate is tried only when r_frame_rate's numerator is
    // not positive.
    const AVRational r =
        ist.Stream->r_frame_rate.num > 0 ? ist.Stream->r_frame_rate : ist.Stream->avg_frame_rate;
    // An r_frame_rate of 30000/1001 gives 1001/30000. With neither r_frame_rate nor avg_frame_rate
    // positive, the stream's own time base is returned.
    if (r.num > 0 && r.den > 0) return AVRational{r.den, r.num};
    return ist.Stream->time_base;
}

// Number of decoder time-base ticks per frame. A missing context or a non-positive value counts as
// one tick, so products with the time base in SetUpStreamCopy never become zero.
int TicksPerFrame(const TInputStream& ist) {
    const AVCodecContext* dec = ist.CodecContext.get();
    return dec && dec->ticks_per_frame > 0 ? dec->ticks_per_frame : 1;
}

// Exact, case-sensitive comparison against each listed name; an empty list yields false.
bool NameIsOneOf(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

}  // namespace

// --- format choices --------------------------------------------------------------------------

void TFFmpegContext::pick_sample_format(TOutputStream& ost, const AVCodec* codec) {
    // Keeps the context's sample format when the codec's NONE-terminated list contains it, and
    // otherwise switches to the list's first entry. A codec with no list leaves the format
    // untouched. SetUpAudioEncoding calls this after an unset format has inherited the decoder's.
    AVCodecContext* c = ost.CodecContext.get();
    if (!codec || !codec->sample_fmts) return;
    for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
        if (*p == c->sample_fmt) return;
    const AVSampleFormat first = codec->sample_fmts[0];
    // Sample formats are compared by enum value here, so the error is logged only for a lossless
    // codec whose fallback has a lower value than the requested format.
    if ((codec->capabilities & AV_CODEC_CAP_LOSSLESS) && c->sample_fmt > first)
        FFLogger().Log(&Engine, llError, "Conversion will not be lossless.");
    // A format with no name, such as AV_SAMPLE_FMT_NONE when nothing was requested, is switched
    // without a warning.
    if (const char* name = ff::av_get_sample_fmt_name(c->sample_fmt))
        FFLogger().Log(&Engine, llWarning,
                       "Incompatible sample format \"%s\" for codec \"%s\", auto-selecting "
                       "format \"%s\"",
                       name, codec->name, ff::av_get_sample_fmt_name(first));
    c->sample_fmt = first;
}

// Replaces the requested rate with the closest entry of the codec's zero-terminated list. A codec
// without a list keeps the requested rate.
void TFFmpegContext::pick_sample_rate(TOutputStream& ost, const AVCodec* codec) {
    AVCodecContext* c = ost.CodecContext.get();
    if (!codec || !codec->supported_samplerates) return;
    const int* p = codec->supported_samplerates;
    int best = 0;
    int64_t best_dist = INT64_MAX;
    for (; *p; ++p) {
        const int64_t dist = std::llabs(int64_t(c->sample_rate) - *p);
        // The strict comparison keeps the earlier entry on a tie. With 44100 requested from
        // {48000, 32000}, the distances are 3900 and 12100, so 48000 wins.
        if (dist < best_dist) {
            best_dist = dist;
            best = *p;
        }
    }
    // A zero distance means the exact rate is supported, so only an actual change is logged.
    if (best_dist)
        FFLogger().Log(&Engine, llWarning,
                       "Requested sampling rate unsupported using closest "
                       "supported (%d)",
                       best);
    c->sample_rate = best;
}

// Settles the encoder's pixel format against the codec's list and warns when a requested format
// has to change. SetUpVideoEncoding calls this after an unset format has inherited the decoder's.
void TFFmpegContext::pick_pixel_format(TOutputStream& ost, const AVCodec* codec) {
    AVCodecContext* c = ost.CodecContext.get();
    if (!codec || !codec->pix_fmts) return;
    const AVPixelFormat* candidates = codec->pix_fmts;
    static const AVPixelFormat mjpeg[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P,
                                          AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_NONE};
    static const AVPixelFormat ljpeg[] = {
        AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV420P,
        AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,  AV_PIX_FMT_BGRA,     AV_PIX_FMT_NONE};
    // At unofficial compliance or looser, MJPEG and LJPEG encoders are offered the wider lists
    // above instead of the codec's own.
    if (c->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL) {
        if (c->codec_id == AV_CODEC_ID_MJPEG)
            candidates = mjpeg;
        else if (c->codec_id == AV_CODEC_ID_LJPEG)
            candidates = ljpeg;
    }
    // The choice among the candidates is left to best_pixel_format, given the format currently
    // set.
    const AVPixelFormat best = best_pixel_format(candidates, c->pix_fmt);
    if (best != c->pix_fmt) {
        // An unset format is replaced without a warning, because nothing was asked for.
        if (c->pix_fmt != AV_PIX_FMT_NONE) {
            const AVPixFmtDescriptor* want = ff::av_pix_fmt_desc_get(c->pix_fmt);
            const AVPixFmtDescriptor* got = ff::av_pix_fmt_desc_get(best);
            FFLogger().Log(&Engine, llWarning,
                           "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting "
                           "format \"%s\"",
                           want ? want->name : "?", codec->name, got ? got->name : "?");
        }
        c->pix_fmt = best;
    }
}

// --- codec checks ----------------------------------------------------------------------------

void TFFmpegContext::reject_experimental_codec(AVCodecContext* c, const AVCodec* codec,
                                               const TDictionary& opts, bool encoder) {
    // Only codecs flagged experimental are checked. For them the user must have lowered
    // strict_std_compliance to experimental or below, or the set-up stops.
    if (!codec || !(codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL)) return;
    // The options are applied only by the open; their "strict" entry is what will count.
    // A value the option refuses leaves the context as it is, and the open reports it.
    if (const char* strict = opts.value("strict")) ff::av_opt_set(c, "strict", strict, 0);
    // Lower strict_std_compliance values are more permissive, so experimental or anything below it
    // lets the codec through.
    if (c->strict_std_compliance <= FF_COMPLIANCE_EXPERIMENTAL) return;
    const char* kind = encoder ? "encoder" : "decoder";
    std::string msg = Format("%s \"%s\" is experimental and might produce bad results.\r\nAdd "
                             "\"-strict experimental\" if you want to use it.",
                             kind, codec->name);
    // The codec found by default for the same id is suggested in the message when that codec is
    // not itself experimental.
    const AVCodec* def =
        encoder ? ff::avcodec_find_encoder(codec->id) : ff::avcodec_find_decoder(codec->id);
    if (def && !(def->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
        msg += Format("\r\nOr use the non experimental %s \"%s\"", kind, def->name);
    // Called for both encoders and decoders just before avcodec_open2, with the message built
    // above.
    raise_error(msg);
}

void TFFmpegContext::reject_leftover_options(const TDictionary& opts) {
    // avcodec_open2 removes the entries it used from the dictionary, so any entry left afterwards
    // was recognised by nothing. An empty key with AV_DICT_IGNORE_SUFFIX matches the first
    // remaining entry, and only that one is named.
    const AVDictionaryEntry* t = ff::av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!t) return;
    const std::string msg = Format("Option %s not found.", t->key);
    // With StrictOptions the message goes to raise_error. Otherwise it only lands in LastError and
    // the set-up carries on.
    if (Engine.StrictOptions) raise_error(msg);
    Engine.LastError = msg;
}

// --- filter graph ----------------------------------------------------------------------------

int TFFmpegContext::build_video_filter_graph(TInputStream& ist, TOutputStream& ost) {
    // Builds ost.FilterGraph as buffer source, then an optional scale, then the user chain, then
    // the buffersink. Afterwards it copies the negotiated size and aspect ratio back into the
    // encoder context.
    AVCodecContext* enc = ost.CodecContext.get();
    AVCodecContext* dec = ist.CodecContext.get();

    // Resetting the owning pointer frees any graph from a previous build.
    ost.FilterGraph.reset(ff::avfilter_graph_alloc());
    AVFilterGraph* graph = ost.FilterGraph.get();
    if (!graph) return AVERROR(ENOMEM);

    // The stream's aspect ratio wins over the decoder's. A zero denominator is replaced by 1 so
    // the source filter gets a valid ratio.
    const AVRational sar = ist.Stream->sample_aspect_ratio.num ? ist.Stream->sample_aspect_ratio
                                                               : dec->sample_aspect_ratio;
    // Frames enter with microsecond timestamps. For a 1920x1080 yuv420p source with square pixels
    // the arguments read "video_size=1920x1080:pix_fmt=0:time_base=1/1000000:pixel_aspect=1/1".
    const std::string src_args =
        CFormat("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d", dec->width,
                dec->height, int(dec->pix_fmt), AV_TIME_BASE, sar.num, sar.den > 0 ? sar.den : 1);
    int r =
        ff::avfilter_graph_create_filter(&ost.InputVideoFilter, ff::avfilter_get_by_name("buffer"),
                                         "src", src_args.c_str(), nullptr, graph);
    if (r < 0) return r;

    // A chain that names program filters is cut at them: this graph then ends before the
    // first one and the sink is the last graph's (see TSplicedChain).
    const bool spliced = ost.FilterChain && TSplicedChain::NamesProgramFilter(*ost.FilterChain);

    // The sink takes its format list as a binary option, set before the filter initialises.
    const AVPixelFormat formats[] = {enc->pix_fmt};
    AVFilterContext* sink = nullptr;
    // Without splicing, the sink is allocated and given its single-format list before init, so
    // negotiation must end in the encoder's pixel format.
    if (!spliced) {
        sink =
            ff::avfilter_graph_alloc_filter(graph, ff::avfilter_get_by_name("buffersink"), "out");
        if (!sink) return AVERROR(ENOMEM);
        r = ff::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(formats),
                               int(sizeof(formats)), AV_OPT_SEARCH_CHILDREN);
        if (r < 0) return r;
        r = ff::avfilter_init_str(sink, nullptr);
        if (r < 0) return r;
        ost.OutputVideoFilter = sink;
    }

    AVFilterContext* last = ost.InputVideoFilter;
    // Only the low 32 bits of the scale flags are passed on, printed in hex.
    const unsigned flags = unsigned(uint64_t(ost.ScaleFlags) & 0xFFFFFFFFu);
    // An explicit scale filter is inserted only when the encoder size differs from the decoded
    // size. It becomes the last filter before the user chain.
    if (enc->width != dec->width || enc->height != dec->height) {
        const std::string args = Format("%d:%d:flags=0x%X", enc->width, enc->height, flags);
        AVFilterContext* scale = nullptr;
        r = ff::avfilter_graph_create_filter(&scale, ff::avfilter_get_by_name("scale"), "scale",
                                             args.c_str(), nullptr, graph);
        if (r < 0) return r;
        r = ff::avfilter_link(last, 0, scale, 0);
        if (r < 0) return r;
        last = scale;
    }
    // scale_sws_opts on the graph applies the same flags to the scalers the graph inserts by
    // itself during configuration.
    const std::string sws = Format("flags=0x%X", flags);
    ff::av_freep(&graph->scale_sws_opts);
    graph->scale_sws_opts = ff::av_strdup(sws.c_str());
    if (!graph->scale_sws_opts) return AVERROR(ENOMEM);

    if (spliced) {
        // The chain string is moved out and the optional cleared, so a second build finds no
        // chain.
        const std::string chain = std::move(*ost.FilterChain);
        ost.FilterChain.reset();
        ost.SplicedChain = std::make_unique<TSplicedChain>();
        r = ost.SplicedChain->Build(graph, last, chain, formats, Engine.LastError);
        if (r < 0) return r;
        sink = ost.OutputVideoFilter = ost.SplicedChain->Sink();
    } else if (ost.FilterChain) {
        // For the parser, "in" names the open output of the last filter built here and "out" names
        // the sink's input.
        TFilterInOutPtr outputs(ff::avfilter_inout_alloc());
        TFilterInOutPtr inputs(ff::avfilter_inout_alloc());
        if (!outputs || !inputs) return AVERROR(ENOMEM);
        outputs->name = ff::av_strdup("in");
        outputs->filter_ctx = last;
        outputs->pad_idx = 0;
        inputs->name = ff::av_strdup("out");
        inputs->filter_ctx = sink;
        inputs->pad_idx = 0;
        const std::string chain = std::move(*ost.FilterChain);
        ost.FilterChain.reset();
        // The parser takes both lists and hands back what it left unlinked.
        AVFilterInOut* in_list = inputs.release();
        AVFilterInOut* out_list = outputs.release();
        r = ff::avfilter_graph_parse_ptr(graph, chain.c_str(), &in_list, &out_list, nullptr);
        // Rewrapping the lists returned by the parser frees whatever it left unlinked, on success
        // and failure alike.
        inputs.reset(in_list);
        outputs.reset(out_list);
        if (r < 0) return r;
    } else {
        // With no user chain, the last filter links straight to the sink.
        r = ff::avfilter_link(last, 0, sink, 0);
        if (r < 0) return r;
    }

    if (!spliced) {  // the spliced chain has configured its graphs
        r = ff::avfilter_graph_config(graph, nullptr);
        if (r < 0) return r;
    }

    // After configuration, the sink's input link carries the negotiated frame size, which
    // overrides the encoder size.
    const AVFilterLink* in = sink->inputs[0];
    enc->width = in->w;
    enc->height = in->h;
    // A requested display aspect becomes a sample aspect: 16/9 at 1440x1080 gives 16/9 * 1080/1440
    // = 4/3, with numerator and denominator kept at or below 255. Otherwise the negotiated sample
    // aspect is taken.
    const AVRational out_sar =
        ost.FrameAspectRatio != 0
            ? ff::av_d2q(double(ost.FrameAspectRatio) * enc->height / enc->width, 255)
            : in->sample_aspect_ratio;
    enc->sample_aspect_ratio = out_sar;
    // The encoder and the output stream carry the same ratio, so the muxer and the encoder agree.
    ost.Stream->sample_aspect_ratio = out_sar;
    return 0;
}

// --- decoders --------------------------------------------------------------------------------

int TFFmpegContext::open_input_decoder(int index, std::string& error) {
    // Opens the decoder of one input stream when decoding is needed and, unless it was already
    // open, resets the stream's timestamp state. Streams that are not decoded only get that reset.
    TInputStream& ist = *InputStreams[size_t(index)];
    AVStream* st = ist.Stream;
    // open_encoder opens a subtitle encoder's source decoder early. The later call from
    // transcode_init returns here without reopening it or touching its timestamps.
    if (ist.DecodingNeeded && ist.CodecContext && ff::avcodec_is_open(ist.CodecContext.get()))
        return 0;  // opened early (the source of a subtitle encoder)
    if (ist.DecodingNeeded) {
        // A stream marked for decoding by settle_output_streams with no decoder found fails with
        // EINVAL, and the message goes in error.
        if (!ist.Decoder) {
            error = Format("Decoder (codec %s) not found for input stream #%d:%d",
                           ff::avcodec_get_name(st->codecpar->codec_id), ist.FileIndex, st->index);
            return AVERROR(EINVAL);
        }
        AVCodecContext* dec = ist.CodecContext.get();
        // Pool buffers belong to the video path; until it provides them the decoder uses its
        // own allocator.
        ist.DirectRendering = false;
        // A user-given "threads" entry is kept; otherwise the decoder is asked to choose its own
        // thread count.
        if (!ist.Options.value("threads")) ff::av_dict_set(ist.Options.ptr(), "threads", "auto", 0);
        reject_experimental_codec(dec, ist.Decoder, ist.Options, false);
        TLibraryErrorWatch why;
        if (const int r = ff::avcodec_open2(dec, ist.Decoder, ist.Options.ptr()); r < 0) {
            // The decoder's own words lead; the code's text when it said nothing.
            std::string reason = why.TakeText();
            // error_message turns the numeric code into text when the watch caught nothing.
            if (reason.empty()) reason = error_message(r);
            error = Format("Error while opening decoder for input stream #%d:%d: %s", ist.FileIndex,
                           st->index, reason);
            return AVERROR(EINVAL);
        }
        register_decoder(dec);
        // Runs after the open, so only the entries the decoder did not consume are reported.
        reject_leftover_options(ist.Options);
    }
    // Streams without a codec context count as having no reordering delay.
    const int b_frames = ist.CodecContext ? ist.CodecContext->has_b_frames : 0;
    // The first timestamp starts negative by the reorder delay in microseconds: a delay of two
    // frames at 25 fps gives -2 * 1000000 / 25 = -80000. Without an average frame rate it starts
    // at zero.
    ist.PTS = st->avg_frame_rate.num
                  ? -std::llround(b_frames * double(AV_TIME_BASE) / av_q2d(st->avg_frame_rate))
                  : 0;
    ist.NextPTS = AV_NOPTS_VALUE;
    ist.IsStart = true;
    return 0;
}

// --- logging ---------------------------------------------------------------------------------

void TFFmpegContext::log_stream_mapping() {
    // Each output file's format is dumped first, under its display name and file index.
    for (size_t i = 0; i < OutputFiles.size(); ++i) {
        AVFormatContext* oc = OutputFiles[i]->Context.get();
        if (oc) ff::av_dump_format(oc, int(i), output_display_name(i), 1);
    }
    FFLogger().Log(&Engine, llInfo, "Stream mapping:");
    for (const auto& o : OutputStreams) {
        const TOutputStream& ost = *o;
        // Attachments and streams with no source index are listed as coming from a file rather
        // than from an input stream.
        if (!ost.AttachmentFileName.empty() || ost.SourceIndex < 0) {
            FFLogger().Log(&Engine, llInfo, "  File %s -> Stream #%d:%d", ost.AttachmentFileName,
                           ost.FileIndex, ost.Index);
            continue;
        }
        const TInputStream& ist = *InputStreams[size_t(ost.SourceIndex)];
        std::string line = Format("  Stream #%d:%d -> #%d:%d", ist.FileIndex, ist.Stream->index,
                                  ost.FileIndex, ost.Index);
        // Each mapped channel prints its source index, with -1 printed as " M". A map of {0, -1,
        // 1} gives " [ch: 0 M 1]".
        if (ost.AudioChannelsMapped > 0) {
            line += " [ch:";
            for (int j = 0; j < ost.AudioChannelsMapped; ++j)
                line += ost.AudioChannelMap[j] == -1 ? std::string(" M")
                                                     : Format(" %d", ost.AudioChannelMap[j]);
            line += "]";
        }
        // The sync input is shown only when it differs from the stream's own source.
        if (ost.SyncInput && ost.SyncInput != &ist)
            line +=
                Format(" [sync #%d:%d]", ost.SyncInput->FileIndex, ost.SyncInput->Stream->index);
        if (ost.StreamCopy) {
            line += " (copy)";
        } else {
            // A missing decoder or encoder name prints as "?".
            line += ist.Decoder ? Format(" (%s", ist.Decoder->name) : std::string(" (?");
            line += ost.Encoder ? Format(" -> %s)", ost.Encoder->name) : std::string(" -> ?)");
        }
        line += Format(" (%s)", media_type_name(ost.Stream->codecpar->codec_type));
        FFLogger().Log(&Engine, llInfo, line);
    }
}

// Writes one SDP description covering all output files to the log. transcode_init calls it only
// when every output is RTP.
void TFFmpegContext::log_sdp() {
    std::vector<AVFormatContext*> contexts;
    // A failed reservation is reported through raise_error with the allocator's message.
    try {
        contexts.reserve(OutputFiles.size());
    } catch (const std::bad_alloc&) {
        raise_error("av_malloc failed");
    }
    for (const auto& f : OutputFiles)
        contexts.push_back(f->Context.get());
    // The zeroed buffer keeps the text terminated even when av_sdp_create writes nothing into it.
    char sdp[2048] = {};
    ff::av_sdp_create(contexts.data(), int(contexts.size()), sdp, int(sizeof(sdp)));
    // Trim removes the surrounding whitespace before the description is appended under an "SDP:"
    // line.
    FFLogger().Log(&Engine, llInfo, "SDP:\r\n" + Trim(std::string(sdp)));
}

// --- set-up ----------------------------------------------------------------------------------

namespace {

// Stream copy: the coded parameters of the source go to the output stream unchanged.
int SetUpStreamCopy(TFFmpegContext& e, TOutputStream& ost, TInputStream& ist) {
    // The encoder context only carries parameters here and is then copied into the output stream's
    // codecpar. Each failure leaves a message in LastError and returns a negative code.
    AVCodecContext* enc = ost.CodecContext.get();
    AVCodecContext* dec = ist.CodecContext.get();
    const AVCodecParameters* par = ist.Stream->codecpar;
    AVFormatContext* oc = e.OutputFiles[size_t(ost.FileIndex)]->Context.get();

    // The padded extradata size must still fit a 32-bit int before anything is allocated.
    if (int64_t(par->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE > INT32_MAX) {
        e.Engine.LastError = "icodec.extradata_size is invalid (too large)";
        return AVERROR(EINVAL);
    }
    enc->codec_id = par->codec_id;
    enc->codec_type = par->codec_type;
    // A tag the user set is kept. Otherwise the source tag is copied in three cases: the muxer has
    // no tag table, the table maps that tag back to the same codec, or the table has no tag for
    // the codec. In any other case the tag stays 0.
    if (!enc->codec_tag) {
        const AVCodecTag* const* tags = oc->oformat->codec_tag;
        if (!tags || ff::av_codec_get_id(tags, par->codec_tag) == par->codec_id ||
            ff::av_codec_get_tag(tags, par->codec_id) == 0)
            enc->codec_tag = par->codec_tag;
    }
    enc->bit_rate = par->bit_rate;
    // Rate-control limits come from the decoder context when there is one, and are zero otherwise.
    enc->rc_max_rate = dec ? dec->rc_max_rate : 0;
    enc->rc_buffer_size = dec ? dec->rc_buffer_size : 0;
    enc->field_order = par->field_order;

    // The old extradata is freed first, and the new block is zero-filled, including the padding
    // the library requires after it.
    ff::av_freep(&enc->extradata);
    enc->extradata_size = 0;
    enc->extradata = static_cast<uint8_t*>(
        ff::av_mallocz(size_t(par->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!enc->extradata) {
        e.Engine.LastError = "av_mallocz() failed";
        return AVERROR(ENOMEM);
    }
    if (par->extradata_size) std::memcpy(enc->extradata, par->extradata, par->extradata_size);
    enc->extradata_size = par->extradata_size;

    // The muxer's time base for copied packets.
    enc->time_base = ist.Stream->time_base;
    // With copytb negative, the output moves to the decoder's frame time base when a frame lasts
    // longer than the stream tick (two ticks for AVI) and that tick is finer than 1/500 s. copytb
    // 0 forces the move. Example: stream tick 1/90000, decoder 1/25, one tick per frame.
    const AVRational dec_tb = DecoderTimeBase(ist);
    const int ticks = TicksPerFrame(ist);
    const double frame_s = av_q2d(dec_tb) * ticks;
    const double stream_s = av_q2d(ist.Stream->time_base);
    const int copytb = e.GlobalOptions.CopyTB;
    const char* muxer = oc->oformat->name;
    if (std::strcmp(muxer, "avi") == 0) {
        // In that example AVI gets 1/50, since 0.04 s exceeds 2/90000 s and 1/90000 is below
        // 0.002.
        if ((copytb < 0 && frame_s > 2 * stream_s && stream_s < 1.0 / 500) || copytb == 0)
            enc->time_base = AVRational{dec_tb.num * ticks, dec_tb.den * 2};
    } else if (!(oc->oformat->flags & AVFMT_VARIABLE_FPS) &&
               !NameIsOneOf(muxer, {"mov", "mp4", "3gp", "3g2", "psp", "ipod"})) {
        // The same example gives 1/25 for a constant-rate muxer outside the MOV family. MOV-family
        // and variable-rate muxers keep the stream time base.
        if ((copytb < 0 && frame_s > stream_s && stream_s < 1.0 / 500) || copytb == 0)
            enc->time_base = AVRational{dec_tb.num * ticks, dec_tb.den};
    }
    // Reduction puts the ratio in lowest terms, so two ticks of 1/50 (2/50) become 1/25.
    ff::av_reduce(&enc->time_base.num, &enc->time_base.den, enc->time_base.num, enc->time_base.den,
                  INT_MAX);

    switch (enc->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // Copied audio is never decoded, so a volume other than 256 or an audio hook cannot take
        // effect, and either one stops the set-up.
        if (e.GlobalOptions.AudioVolume != 256) {
            e.Engine.LastError = "-acodec copy and -vol are incompatible (frames are not decoded)";
            return AVERROR(EINVAL);
        }
        if (e.Engine.OnAudioHook) {
            e.Engine.LastError =
                "-acodec copy and AudioHook are incompatible (frames are not decoded)";
            return AVERROR(EINVAL);
        }
        ff::av_channel_layout_uninit(&enc->ch_layout);
        if (const int r = ff::av_channel_layout_copy(&enc->ch_layout, &par->ch_layout); r < 0)
            return r;
        enc->sample_rate = par->sample_rate;
        enc->sample_fmt = AVSampleFormat(par->format);
        enc->frame_size = par->frame_size;
        enc->audio_service_type = dec ? dec->audio_service_type : AV_AUDIO_SERVICE_TYPE_MAIN;
        enc->block_align = par->block_align;
        break;
    case AVMEDIA_TYPE_VIDEO:
        // Video hooks, frame hooks, -vhook modules and preview flags all need decoded frames, so
        // each one rejects copying.
        if (e.Engine.OnVideoInputHook || e.Engine.OnVideoOutputHook) {
            e.Engine.LastError =
                "-vcodec copy and VideoHook are incompatible (frames are not decoded)";
            return AVERROR(EINVAL);
        }
        if (e.Engine.OnFrameInputHook || e.Engine.OnFrameOutputHook) {
            e.Engine.LastError =
                "-vcodec copy and FrameHook are incompatible (frames are not decoded)";
            return AVERROR(EINVAL);
        }
        if (e.FrameHookModules) {
            e.Engine.LastError =
                "-vcodec copy and -vhook are incompatible (frames are not decoded)";
            return AVERROR(EINVAL);
        }
        if (e.Engine.preview_flags()) {
            e.Engine.LastError =
                "-vcodec copy and PostHooks are incompatible (frames are not decoded)";
            return AVERROR(EINVAL);
        }
        enc->pix_fmt = AVPixelFormat(par->format);
        enc->width = par->width;
        enc->height = par->height;
        enc->has_b_frames = par->video_delay;
        // A sample aspect the user set is kept. Otherwise the stream's is used, then the codec
        // parameters', then 0/1.
        if (!enc->sample_aspect_ratio.num) {
            enc->sample_aspect_ratio = ist.Stream->sample_aspect_ratio.num
                                           ? ist.Stream->sample_aspect_ratio
                                       : par->sample_aspect_ratio.num ? par->sample_aspect_ratio
                                                                      : AVRational{0, 1};
            ost.Stream->sample_aspect_ratio = enc->sample_aspect_ratio;
        }
        // The copied stream advertises the source's average frame rate.
        ost.Stream->avg_frame_rate = ist.Stream->avg_frame_rate;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        enc->width = par->width;
        enc->height = par->height;
        break;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_ATTACHMENT:
        break;
    // Any other media type is refused with a generic -1.
    default:
        e.Engine.LastError = "invalid codec_type of output stream";
        return -1;
    }

    // No encoder is opened for a copy: the muxer reads the parameters directly.
    if (const int r = ff::avcodec_parameters_from_context(ost.Stream->codecpar, enc); r < 0)
        return r;
    // codec_tag is set again after the parameter copy, so the tag chosen above, including 0, is
    // what the muxer sees.
    ost.Stream->codecpar->codec_tag = enc->codec_tag;
    // The muxer starts from the time base chosen above.
    ost.Stream->time_base = enc->time_base;
    return 0;
}

// Prepares a video encoder context from the decoder's and builds the filter graph that converts
// between them. Pixel format and size must be final before the graph is built, because the sink
// and the scaler use them.
int SetUpVideoEncoding(TFFmpegContext& e, TOutputStream& ost, TInputStream& ist) {
    AVCodecContext* enc = ost.CodecContext.get();
    AVCodecContext* dec = ist.CodecContext.get();
    AVFormatContext* oc = e.OutputFiles[size_t(ost.FileIndex)]->Context.get();

    // An unset pixel format inherits the decoder's before the encoder's list is consulted.
    if (enc->pix_fmt == AV_PIX_FMT_NONE) enc->pix_fmt = dec->pix_fmt;
    e.pick_pixel_format(ost, ost.Encoder);
    if (enc->pix_fmt == AV_PIX_FMT_NONE) {
        e.Engine.LastError = "Video pixel format is unknown, stream cannot be encoded";
        return -1;
    }
    // Either dimension at zero replaces both with the decoder's, so a half-given size is
    // discarded.
    if (enc->width == 0 || enc->height == 0) {
        enc->width = dec->width;
        enc->height = dec->height;
    }
    // Any change in size or pixel format marks the stream for resampling. Only then does the
    // global raw-sample bit depth override the value copied from the decoder.
    ost.VideoResample =
        enc->width != dec->width || enc->height != dec->height || enc->pix_fmt != dec->pix_fmt;
    if (ost.VideoResample) enc->bits_per_raw_sample = e.GlobalOptions.BitsPerRawSample;
    // The decoder's geometry is recorded as the resampler's input.
    ost.ResampleHeight = dec->height;
    ost.ResampleWidth = dec->width;
    ost.ResamplePixFmt = dec->pix_fmt;

    // The source's rate moves to the nearest one an encoder with a list takes (force_fps keeps
    // it); a rate the user asked for is kept, and such an encoder refuses to open on it.
    if (ost.FrameRate.num == 0) {
        ost.FrameRate = ist.Stream->r_frame_rate.num ? ist.Stream->r_frame_rate : AVRational{25, 1};
        if (ost.Encoder && ost.Encoder->supported_framerates && !ost.ForceFPS)
            ost.FrameRate = ost.Encoder->supported_framerates[ff::av_find_nearest_q_idx(
                ost.FrameRate, ost.Encoder->supported_framerates)];
    }
    // The encoder ticks once per frame: 25/1 gives 1/25, and 30000/1001 gives 1001/30000.
    enc->time_base = AVRational{ost.FrameRate.den, ost.FrameRate.num};
    enc->framerate = ost.FrameRate;
    const int vsync = e.GlobalOptions.VideoSyncMethod;
    // A tick under one millisecond (above 1000 fps) draws a warning when vsync is 1, or when vsync
    // is -1 and the muxer lacks variable frame rate support.
    if (av_q2d(enc->time_base) < 0.001 &&
        (vsync == 1 || (vsync == -1 && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
        ff::av_log(oc, AV_LOG_WARNING, "%s",
                   "Frame rate very high for a muxer not effciciently supporting it.\nPlease "
                   "consider specifiying a lower framerate, a different muxer or -vsync 2\n");

    // Forced key-frame times arrive in microseconds and are rescaled to encoder ticks, so 2000000
    // at 1/25 becomes 50.
    for (int64_t& t : ost.ForcedKeyFramePTS)
        t = ff::av_rescale_q(t, AVRational{1, AV_TIME_BASE}, enc->time_base);
    ost.ForcedKeyFrameCount = int(ost.ForcedKeyFramePTS.size());
    ost.ForcedKeyFrameIndex = 0;

    // Clearing LastError lets the failure path tell whether the graph builder left a message of
    // its own.
    e.Engine.LastError.clear();
    if (const int r = e.build_video_filter_graph(ist, ost); r < 0) {
        // With no message from the builder, the code's text is used; otherwise the builder's
        // message is prefixed.
        e.Engine.LastError = e.Engine.LastError.empty()
                                 ? error_text("Error opening filters", r)
                                 : "Error opening filters: " + e.Engine.LastError;
        return r;
    }
    return 0;
}

// Prepares an audio encoder context. Rate, sample format and channel layout are filled from the
// decoder where unset and settled against the encoder's lists, and the sample FIFO is sized for
// the final format.
int SetUpAudioEncoding(TFFmpegContext& e, TOutputStream& ost, TInputStream& ist) {
    AVCodecContext* enc = ost.CodecContext.get();
    AVCodecContext* dec = ist.CodecContext.get();

    // An unset rate inherits the decoder's, and pick_sample_rate may then move it to a supported
    // one.
    if (enc->sample_rate == 0) enc->sample_rate = dec->sample_rate;
    e.pick_sample_rate(ost, ost.Encoder);
    // One tick per sample, e.g. 1/48000. A zero rate falls back to 1/1 so the ratio stays valid.
    enc->time_base = AVRational{1, enc->sample_rate > 0 ? enc->sample_rate : 1};
    if (enc->sample_fmt == AV_SAMPLE_FMT_NONE) enc->sample_fmt = dec->sample_fmt;
    e.pick_sample_format(ost, ost.Encoder);

    // With a channel map, an unset layout gets the default layout for the mapped count. A count
    // with no default layout stops the set-up.
    if (ost.AudioChannelsMapped > 0) {
        if (enc->ch_layout.nb_channels == 0) {
            ff::av_channel_layout_uninit(&enc->ch_layout);
            ff::av_channel_layout_default(&enc->ch_layout, ost.AudioChannelsMapped);
            if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
                e.Engine.LastError = "Unable to find an appropriate channel layout for requested "
                                     "number of channel";
                return -1;
            }
        }
        // Map entries from the mapped count up to index 15 are set to -1.
        for (int i = ost.AudioChannelsMapped; i < 16; ++i)
            ost.AudioChannelMap[i] = -1;
    } else if (enc->ch_layout.nb_channels == 0) {
        // Without a map and without a layout, the decoder's layout is copied whole.
        ff::av_channel_layout_uninit(&enc->ch_layout);
        if (const int r = ff::av_channel_layout_copy(&enc->ch_layout, &dec->ch_layout); r < 0)
            return r;
    }
    // A channel count without a layout (the "ac" option) gets the count's default layout.
    if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && enc->ch_layout.nb_channels > 0) {
        // A count whose default layout is itself unspecified keeps the unspecified layout.
        const int n = enc->ch_layout.nb_channels;
        AVChannelLayout def{};
        ff::av_channel_layout_default(&def, n);
        if (def.order != AV_CHANNEL_ORDER_UNSPEC) {
            ff::av_channel_layout_uninit(&enc->ch_layout);
            enc->ch_layout = def;
        }
    }
    // Resampling is skipped only when rate, format and layout all match and the audio sync method
    // is 1 or less.
    ost.AudioResample =
        !(enc->sample_rate == dec->sample_rate && e.GlobalOptions.AudioSyncMethod <= 1 &&
          enc->sample_fmt == dec->sample_fmt &&
          ff::av_channel_layout_compare(&enc->ch_layout, &dec->ch_layout) == 0);
    // The decoder's format, rate and channel count are recorded as the resampler's input.
    ost.ResampleSampleFmt = dec->sample_fmt;
    ost.ResampleSampleRate = dec->sample_rate;
    ost.ResampleChannels = dec->ch_layout.nb_channels;

    // Samples are queued in the encoder's format until a full encoder frame is there.
    ost.Fifo.reset(ff::av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1024));
    // The FIFO starts at 1024 samples per channel, and a failed allocation stops the set-up with
    // ENOMEM.
    if (!ost.Fifo) {
        e.Engine.LastError = "av_fifo_alloc failed";
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Does nothing unless the encoder flags request pass 1 or pass 2. index is the output stream's
// position, which makes each log name distinct.
int SetUpTwoPass(TFFmpegContext& e, TOutputStream& ost, int index) {
    AVCodecContext* enc = ost.CodecContext.get();
    if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2))) return 0;
    const std::string& prefix = e.GlobalOptions.PassLogFileName;
    // The log name is the pass-log prefix (or "ffencoder2pass"), then "-", the index and ".log",
    // so stream 3 gives "ffencoder2pass-3.log".
    std::string name = (prefix.empty() ? std::string("ffencoder2pass") : prefix) + "-" +
                       std::to_string(index) + ".log";
    // Names longer than 1023 characters are cut to 1023.
    if (name.size() > 1023) name.resize(1023);
    // libx264 only receives the name through its "stats" option, unless the user set one. No file
    // is read or opened here for it.
    if (ost.Encoder && std::strcmp(ost.Encoder->name, "libx264") == 0) {
        if (!ost.Options.value("stats"))
            ff::av_dict_set(ost.Options.ptr(), "stats", name.c_str(), 0);
        return 0;
    }
    // Pass 2 reads the whole file as binary into stats_in. A missing or unreadable file stops the
    // set-up.
    if (enc->flags & AV_CODEC_FLAG_PASS2) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream text;
        if (!in || !(text << in.rdbuf())) {
            e.Engine.LastError = Format("Error reading log file \"%s\" for pass-2 encoding", name);
            return -1;
        }
        ff::av_freep(&enc->stats_in);
        // A copy allocated by the library replaces any earlier stats_in.
        enc->stats_in = ff::av_strdup(text.str().c_str());
        if (!enc->stats_in) {
            e.Engine.LastError =
                Format("Could not allocate file buffer: Error reading log file \"%s\" for pass-2 "
                       "encoding",
                       name);
            return AVERROR(ENOMEM);
        }
    }
    // Pass 1 opens the file for writing. With both flags set, the file is read first and then
    // truncated by this open.
    if (enc->flags & AV_CODEC_FLAG_PASS1) {
        ost.LogFile.reset(ff::fopen(name.c_str(), "wb"));
        if (!ost.LogFile) {
            e.Engine.LastError = Format("Cannot write log file %s for pass-1 encoding", name);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Walks the output streams in order, copying general properties from each one's source and then
// running the copy, video or audio set-up and the two-pass files. The first failure returns its
// code. It sets DecodingNeeded and EncodingNeeded, which transcode_init's open loops read, and
// grows VideoOutputBufferSize.
int TFFmpegContext::settle_output_streams() {
    for (size_t i = 0; i < OutputStreams.size(); ++i) {
        TOutputStream& ost = *OutputStreams[i];
        // Attachments have no source stream and need no set-up.
        if (!ost.AttachmentFileName.empty()) continue;
        // A missing or out-of-range source index goes to raise_error.
        if (ost.SourceIndex < 0 || size_t(ost.SourceIndex) >= InputStreams.size())
            raise_error(
                Format("Output stream #%d:%d has no source stream", ost.FileIndex, ost.Index));
        TInputStream& ist = *InputStreams[size_t(ost.SourceIndex)];
        AVCodecContext* enc = ost.CodecContext.get();
        AVCodecContext* dec = ist.CodecContext.get();

        // These are copied before the per-type set-up, which may override bits_per_raw_sample when
        // the video is resampled.
        ost.Stream->disposition = ist.Stream->disposition;
        enc->bits_per_raw_sample = dec->bits_per_raw_sample;
        enc->chroma_sample_location = dec->chroma_sample_location;

        int r = 0;
        if (ost.StreamCopy) {
            r = SetUpStreamCopy(*this, ost, ist);
        } else {
            // With no encoder chosen, the default encoder for the codec id is looked up. A null
            // result is reported later by open_encoder.
            if (!ost.Encoder) ost.Encoder = ff::avcodec_find_encoder(enc->codec_id);
            ist.DecodingNeeded = true;
            ost.EncodingNeeded = true;
            switch (enc->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                r = SetUpVideoEncoding(*this, ost, ist);
                break;
            case AVMEDIA_TYPE_AUDIO:
                r = SetUpAudioEncoding(*this, ost, ist);
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                // Subtitles need no per-type set-up here; their encoder gets its time base and
                // header in open_encoder.
                break;
            default:
                Engine.LastError = "invalid codec_type of output stream";
                r = -1;
            }
            // Two-pass files are set up only for encoded streams whose type set-up succeeded,
            // keyed by the output stream's index.
            if (r >= 0) r = SetUpTwoPass(*this, ost, int(i));
        }
        if (r < 0) return r;

        if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
            // The buffer estimate is width*height*9 + 10000 bytes, so 1920x1080 needs 18672400.
            // The size only grows, and an estimate above INT_MAX is ignored.
            const int64_t need = int64_t(enc->width) * enc->height * 9 + 10000;
            if (need > VideoOutputBufferSize && need <= INT_MAX) VideoOutputBufferSize = int(need);
        }
    }
    return 0;
}

// Opens one output stream's encoder and publishes its parameters to the muxer stream. On failure
// the message is left in error and the code returned.
int TFFmpegContext::open_encoder(TOutputStream& ost, std::string& error) {
    AVCodecContext* enc = ost.CodecContext.get();
    const std::string type = media_type_name(enc->codec_type);
    if (!ost.Encoder) {
        error = Format("Encoder (codec %s) not found for output stream #%d:%d (%s)",
                       ff::avcodec_get_name(enc->codec_id), ost.FileIndex, ost.Index, type);
        return AVERROR(EINVAL);
    }
    // The source's decoder context supplies the subtitle header copied below.
    const AVCodecContext* dec = InputStreams[size_t(ost.SourceIndex)]->CodecContext.get();
    if (enc->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        // Subtitle decoders make their style header when they open, and the encoder needs it.
        if (const int r = open_input_decoder(ost.SourceIndex, error); r < 0) return r;
        // An unset or invalid subtitle time base becomes microseconds.
        if (enc->time_base.num <= 0 || enc->time_base.den <= 0) enc->time_base = AV_TIME_BASE_Q;
    }
    // The header is copied with one extra zero byte, so it stays terminated as text.
    if (dec->subtitle_header) {
        enc->subtitle_header =
            static_cast<uint8_t*>(ff::av_mallocz(size_t(dec->subtitle_header_size) + 1));
        if (!enc->subtitle_header) {
            error = "av_malloc failed";
            return AVERROR(ENOMEM);
        }
        std::memcpy(enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
        enc->subtitle_header_size = dec->subtitle_header_size;
    }
    // As for decoders, an unset "threads" entry asks for automatic threading.
    if (!ost.Options.value("threads")) ff::av_dict_set(ost.Options.ptr(), "threads", "auto", 0);
    reject_experimental_codec(enc, ost.Encoder, ost.Options, true);
    TLibraryErrorWatch why;
    if (const int r = ff::avcodec_open2(enc, ost.Encoder, ost.Options.ptr()); r < 0) {
        // The encoder's own words ("width not divisible by 2") lead the failure; without
        // them the code's text and the usual suspects.
        const std::string reason = why.TakeText();
        error = reason.empty()
                    ? Format("Error while opening encoder for output stream #%d:%d (%s): %s "
                             "- maybe incorrect parameters such as bit_rate, rate, width or "
                             "height",
                             ost.FileIndex, ost.Index, type, error_message(r))
                    : Format("Error while opening encoder %s for output stream #%d:%d (%s): %s",
                             ost.Encoder->name, ost.FileIndex, ost.Index, type, reason);
        return AVERROR(EINVAL);
    }
    register_encoder(enc);
    reject_leftover_options(ost.Options);
    // A nonzero rate below 1000 only draws a warning about the units; the open still succeeds.
    if (enc->bit_rate && enc->bit_rate < 1000)
        FFLogger().Log(&Engine, llWarning,
                       "The bitrate parameter is set too low. It takes "
                       "bits/s as argument, not kbits/s");
    // ExtraSize sums the extradata sizes of the opened encoders.
    ExtraSize += enc->extradata_size;
    // The muxer sees the opened encoder's parameters.
    if (const int r = ff::avcodec_parameters_from_context(ost.Stream->codecpar, enc); r < 0) {
        error = error_text(Format("Could not copy the encoder parameters of output stream "
                                  "#%d:%d",
                                  ost.FileIndex, ost.Index),
                           r);
        return r;
    }
    // The muxer starts from the encoder's time base.
    ost.Stream->time_base = enc->time_base;
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The muxers' frame rate: Matroska and WebM write a track's default duration from it.
        ost.Stream->avg_frame_rate = enc->framerate;
        ost.Stream->r_frame_rate = enc->framerate;
    }
    return 0;
}

void TFFmpegContext::discard_unread_programs() {
    // A program stays read when at least one of its streams maps to an input stream that is not
    // discarded. Otherwise the demuxer is told to drop it whole.
    for (const auto& f : InputFiles) {
        AVFormatContext* ic = f->Context.get();
        for (unsigned p = 0; p < ic->nb_programs; ++p) {
            AVProgram* prog = ic->programs[p];
            // Each program is first marked for discard and unmarked at its first stream that is
            // read.
            prog->discard = AVDISCARD_ALL;
            for (unsigned k = 0; k < prog->nb_stream_indexes; ++k) {
                // Program stream indexes are per file. FirstStreamIndex offsets them into the
                // shared InputStreams list, and indexes beyond that list are skipped.
                const int idx = f->FirstStreamIndex + int(prog->stream_index[k]);
                if (idx < int(InputStreams.size()) && !InputStreams[size_t(idx)]->Discard) {
                    prog->discard = AVDISCARD_DEFAULT;
                    break;
                }
            }
        }
    }
}

// Initialises each output stream's bitstream filters as a chain and writes the last filter's
// output parameters to the stream.
int TFFmpegContext::init_bitstream_filters(TOutputStream& ost, std::string& error) {
    // They start from the settled stream parameters; what the last one puts out is what the
    // muxer sees.
    const AVCodecParameters* par = ost.Stream->codecpar;
    AVRational tb = ost.Stream->time_base;
    for (auto& b : ost.BitstreamFilters) {
        AVBSFContext* bsf = b.get();
        // Each filter takes the previous one's output parameters and time base; the first takes
        // the stream's own.
        int r = ff::avcodec_parameters_copy(bsf->par_in, par);
        bsf->time_base_in = tb;
        if (r >= 0) r = ff::av_bsf_init(bsf);
        if (r < 0) {
            error = error_text(Format("Error initializing bitstream filter %s for output "
                                      "stream #%d:%d",
                                      bsf->filter->name, ost.FileIndex, ost.Index),
                               r);
            return r;
        }
        par = bsf->par_out;
        tb = bsf->time_base_out;
    }
    // With no filters, par still points at the stream's own parameters, so nothing is copied.
    if (par != ost.Stream->codecpar) {
        if (const int r = ff::avcodec_parameters_copy(ost.Stream->codecpar, par); r < 0) {
            error = error_text("avcodec_parameters_copy", r);
            return r;
        }
    }
    return 0;
}

// Writes each output file's header in order and stops at the first failure. want_sdp, which the
// caller starts as true, stays true only if every muxer is named "rtp".
int TFFmpegContext::write_headers(std::string& error, bool& want_sdp) {
    for (size_t i = 0; i < OutputFiles.size(); ++i) {
        TOutputFile& of = *OutputFiles[i];
        AVFormatContext* oc = of.Context.get();
        oc->interrupt_callback = Engine.OutputInterrupt;
        // The output stamp is armed just before the write and set back to StampUnarmed right after
        // it, whether the write succeeded or not.
        Engine.arm_output_stamp();
        TLibraryErrorWatch why;
        const int r = ff::avformat_write_header(oc, of.Options.ptr());
        Engine.set_output_stamp(TCustomFFmpeg::StampUnarmed);
        if (r < 0) {
            // Text caught during the write leads the message, falling back to the code's text.
            std::string reason = why.TakeText();
            if (reason.empty()) reason = error_message(r);
            error = Format("Could not write header for output file #%d: %s", int(i), reason);
            return AVERROR(EINVAL);
        }
        if (std::strcmp(oc->oformat->name, "rtp") != 0) want_sdp = false;
    }
    return 0;
}

// Runs the set-up steps in order. Up to step 4, each failure records LastError itself. From step 5
// on, the message is gathered in a local string and published at the end.
int TFFmpegContext::transcode_init() {
    // 1. Pacing start of the inputs read at their native rate.
    for (const auto& f : InputFiles) {
        // With rate emulation, every stream of the file gets the current wall-clock time in
        // microseconds as its start.
        if (!f->RateEmulation) continue;
        for (int j = 0; j < f->StreamCount; ++j)
            InputStreams[size_t(f->FirstStreamIndex + j)]->StartTime = ff::av_gettime();
    }

    // 2. Every output needs a stream unless its muxer takes none.
    for (size_t i = 0; i < OutputFiles.size(); ++i) {
        AVFormatContext* oc = OutputFiles[i]->Context.get();
        // Muxers flagged AVFMT_NOSTREAMS may have no streams. Any other empty output is dumped,
        // logged and refused.
        if (oc->nb_streams == 0 && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
            ff::av_dump_format(oc, int(i), output_display_name(i), 1);
            Engine.LastError = Format("Output file #%d does not contain any stream", int(i));
            FFLogger().Log(&Engine, llError, Engine.LastError);
            return AVERROR(EINVAL);
        }
    }

    // 3. Settle every output stream.
    if (const int r = settle_output_streams(); r < 0) return r;

    // 4. The shared video output buffer.
    VideoOutputBuffer.reset(static_cast<uint8_t*>(ff::av_malloc(size_t(VideoOutputBufferSize))));
    // The size comes from settle_output_streams, which is why the allocation follows it.
    if (!VideoOutputBuffer) {
        Engine.LastError = Format("Cannot allocate %d bytes output buffer", VideoOutputBufferSize);
        return AVERROR(ENOMEM);
    }

    // 5. to 8.: each step stops at its first failure, which ends the set-up.
    std::string error;
    // code stays 0 until a step fails. Each later loop checks it, so the steps after a failure are
    // skipped, but the mapping is still logged.
    int code = 0;
    // 5. Encoders.
    for (size_t i = 0; !code && i < OutputStreams.size(); ++i)
        if (OutputStreams[i]->EncodingNeeded) code = open_encoder(*OutputStreams[i], error);
    // 6. Decoders.
    for (size_t i = 0; !code && i < InputStreams.size(); ++i)
        code = open_input_decoder(int(i), error);
    // 7. Programs nobody reads are discarded whole.
    if (!code) discard_unread_programs();
    // Bitstream filters.
    for (size_t i = 0; !code && i < OutputStreams.size(); ++i)
        code = init_bitstream_filters(*OutputStreams[i], error);
    // 8. Headers, under the output watchdog.
    bool want_sdp = true;
    // Headers come after every encoder, decoder and bitstream filter has set its parameters on the
    // streams.
    if (!code) code = write_headers(error, want_sdp);

    // 9. The mapping is worth seeing after a failure too.
    log_stream_mapping();

    // 10. The failure's own text is the task's error: it names what failed and why, where the
    // code's text alone would say "Invalid argument".
    if (code) {
        // The collected message is logged as an error and stored as LastError before the code is
        // returned.
        FFLogger().Log(&Engine, llError, error);
        Engine.LastError = error;
        return code;
    }
    // SDP is logged only when there are outputs and every one of them is RTP.
    if (want_sdp && !OutputFiles.empty()) log_sdp();
    return 0;
}
