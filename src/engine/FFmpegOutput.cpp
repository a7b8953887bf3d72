// Output set-up: the output container, its streams (automatic selection or maps) with their
// encoders and per-stream settings, attachments, the opened file, metadata and chapters.
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

#include "src/core/FFLoad.h"
#include "src/core/FFUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// --- codec options per stream ------------------------------------------------------------

TDictionary TFFmpegContext::filter_codec_opts(const TDictionary& opts, const AVCodec* codec,
                                              AVFormatContext* s, AVStream* st) {
    // The engine's own matching logs an invalid specifier.
    return ::filter_codec_opts(opts.get(), codec, s, st, [&](const std::string& spec) {
        // The callback returns a positive value when the stream matches the specifier, 0 when it
        // does not, and a negative error code for a malformed specifier.
        return check_stream_specifier(s, st, spec);
    });
}

namespace {

// --- new output streams ------------------------------------------------------------------

TOutputStream& NewOutputStream(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc,
                               AVMediaType type, int source_index) {
    // The new stream is appended to `oc`, so its index is its position among the file's streams,
    // counted from 0 for each output file.
    AVStream* st = ff::avformat_new_stream(oc, nullptr);
    if (!st) e.raise_error("Could not alloc stream.");
    // StreamIdMap is indexed by the stream's index within this file. A stream past the end of the
    // map keeps the id the library gave it.
    if (st->index < int(o.StreamIdMap.size())) st->id = o.StreamIdMap[size_t(st->index)];
    // The type first: the per-stream lookups below test it.
    st->codecpar->codec_type = type;

    // The stream is owned through OutputStreams. The returned reference stays valid when that
    // vector grows, because only the owning pointers move.
    auto owned = std::make_unique<TOutputStream>();
    TOutputStream& ost = *owned;
    // The file itself is appended to OutputFiles only after all its streams exist, so the current
    // size is the index this file will get.
    ost.FileIndex = int(e.OutputFiles.size());
    ost.Index = st->index;
    ost.SourceIndex = source_index;
    ost.Stream = st;
    ost.LastDTS = AV_NOPTS_VALUE;
    e.OutputStreams.push_back(std::move(owned));

    std::string codec_name;
    // The codec name "copy" selects stream copy with no encoder, and the context below is then
    // allocated from the generic defaults.
    if (e.match_per_stream_opt(o.CodecNames, oc, st, codec_name)) {
        if (codec_name == "copy") {
            ost.StreamCopy = true;
        } else {
            ost.Encoder = e.find_codec_or_die(codec_name, type, true);
            st->codecpar->codec_id = ost.Encoder->id;
        }
    } else {
        // With no codec option, the muxer guesses a codec id for the type from its format and the
        // URL. No encoder may exist for that id, and then Options stays empty.
        st->codecpar->codec_id = ff::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
        ost.Encoder = ff::avcodec_find_encoder(st->codecpar->codec_id);
    }
    // Only the codec options whose specifier matches this stream and that apply to this encoder
    // are kept.
    if (ost.Encoder) ost.Options = e.filter_codec_opts(e.CodecOpts, ost.Encoder, oc, st);

    // The encoder's defaults; without an encoder the generic ones, with the requested type.
    ost.CodecContext.reset(ff::avcodec_alloc_context3(ost.Encoder));
    if (!ost.CodecContext)
        e.raise_error_fmt("Could not allocate an encoder context for output stream #%d:%d",
                          ost.FileIndex, ost.Index);
    AVCodecContext* c = ost.CodecContext.get();
    c->codec_type = type;
    c->codec_id = st->codecpar->codec_id;

    // MaxFrames is left as it was when no "frames" entry matches this stream.
    e.match_per_stream_opt(o.MaxFrames, oc, st, ost.MaxFrames);

    std::string bsfs;
    if (e.match_per_stream_opt(o.BitstreamFilters, oc, st, bsfs)) {
        size_t pos = 0;
        // The loop splits on commas and runs while pos <= size, so every part is visited, the last
        // one included. For "a,b", the first pass reads "a" and sets pos to 2; the second reads
        // "b" and sets pos to 4, which ends the loop. An empty part, as from a trailing comma, is
        // looked up as an empty name and fails.
        while (pos <= bsfs.size()) {
            size_t comma = bsfs.find(',', pos);
            if (comma == std::string::npos) comma = bsfs.size();
            const std::string name = bsfs.substr(pos, comma - pos);
            pos = comma + 1;
            const AVBitStreamFilter* filter = ff::av_bsf_get_by_name(name.c_str());
            if (!filter) e.raise_error_fmt("Unknown bitstream filter \"%s\"", name);
            AVBSFContext* bsf = nullptr;
            if (const int r = ff::av_bsf_alloc(filter, &bsf); r < 0)
                e.raise_error(error_text(Format("Bitstream filter \"%s\"", name), r));
            ost.BitstreamFilters.emplace_back(bsf);
        }
    }

    std::string tag;
    if (e.match_per_stream_opt(o.CodecTags, oc, st, tag)) {
        // The tag is written to both the stream parameters and the encoder context.
        const uint32_t t = TFFmpegContext::parse_codec_tag(tag);
        st->codecpar->codec_tag = t;
        c->codec_tag = t;
    }

    // -1 marks "no q given", because any value >= 0 is a valid request.
    double qscale = -1.0;
    e.match_per_stream_opt(o.QScale, oc, st, qscale);
    if (qscale >= 0 || e.GlobalOptions.SameQuant) {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        // The scale becomes a lambda value. For example, q 2 gives 2 * FF_QP2LAMBDA (118), which
        // is 236.
        c->global_quality = int(FF_QP2LAMBDA * qscale);
    }

    // When the muxer needs global headers, the encoder must put its extradata in the stream header
    // rather than in each keyframe.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    int64_t sws_flags = 0;
    // ScaleFlags is set only when scaler options exist and carry "sws_flags".
    if (e.SwsOpts && ff::av_opt_get_int(e.SwsOpts.get(), "sws_flags", 0, &sws_flags) >= 0)
        ost.ScaleFlags = sws_flags;
    return ost;
}

// 64 decimal coefficients separated by ",".
void ParseMatrixCoeffs(TFFmpegContext& e, uint16_t* dest, const std::string& text) {
    // Each coefficient is read with atoi, then the pointer moves past the next comma. Text beyond
    // the 64th value is ignored. A short list fails with the index of the last value read: "8,16"
    // reads 8 and 16, finds no comma after 16, and reports coeff 1.
    const char* p = text.c_str();
    for (int i = 0; i < 64; ++i) {
        dest[i] = uint16_t(std::atoi(p));
        if (i == 63) break;
        p = std::strchr(p, ',');
        if (!p) e.raise_error_fmt("Syntax error in matrix \"%s\" at coeff %d", text, i);
        ++p;
    }
}

// "x:y" with both positive, or a decimal number; 0 when neither.
double ParseAspect(const std::string& text) {
    // "16:9" returns 16/9 ≈ 1.778. "16:0" and "abc:9" return 0, because y must be positive and x
    // must end exactly at the colon.
    if (const size_t colon = text.find(':'); colon != std::string::npos) {
        char* end = nullptr;
        const long x = std::strtol(text.c_str(), &end, 10);
        if (end != text.c_str() + colon) return 0;
        const long y = std::strtol(end + 1, &end, 10);
        return x > 0 && y > 0 ? double(x) / double(y) : 0;
    }
    // Without a colon the text is read as a decimal, so "1.5" gives 1.5, and text that is not a
    // number gives 0, which the caller rejects.
    return std::strtod(text.c_str(), nullptr);
}

TOutputStream& NewVideoStream(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc,
                              int source_index) {
    TOutputStream& ost = NewOutputStream(e, o, oc, AVMEDIA_TYPE_VIDEO, source_index);
    AVStream* st = ost.Stream;
    AVCodecContext* c = ost.CodecContext.get();
    const TGlobalOptions& g = e.GlobalOptions;

    // For a copied video stream only "copyinkf" applies; all the encoder settings below are
    // skipped.
    if (ost.StreamCopy) {
        e.match_per_stream_opt(o.CopyInitialNonKeyFrames, oc, st, ost.CopyInitialNonKeyFrames);
        return ost;
    }

    std::string text;
    if (e.match_per_stream_opt(o.FrameRates, oc, st, text) &&
        ff::av_parse_video_rate(&ost.FrameRate, text.c_str()) < 0)
        e.raise_error_fmt("Invalid framerate value: %s", text);
    if (e.match_per_stream_opt(o.FrameSizes, oc, st, text) &&
        ff::av_parse_video_size(&c->width, &c->height, text.c_str()) < 0)
        e.raise_error_fmt("Invalid frame size: %s.", text);
    // A zero ratio covers both a malformed specification and an explicit 0.
    if (e.match_per_stream_opt(o.FrameAspectRatios, oc, st, text)) {
        const double ar = ParseAspect(text);
        if (ar == 0) e.raise_error("Incorrect aspect ratio specification.");
        ost.FrameAspectRatio = float(ar);
    }

    c->bits_per_raw_sample = g.BitsPerRawSample;
    // pix_fmt is assigned before the test, so a failed lookup leaves AV_PIX_FMT_NONE in the
    // context until the error is raised.
    if (e.match_per_stream_opt(o.FramePixFmts, oc, st, text) &&
        (c->pix_fmt = ff::av_get_pix_fmt(text.c_str())) == AV_PIX_FMT_NONE)
        e.raise_error_fmt("Unknown pixel format requested: %s.", text);
    // The context's sample aspect ratio is copied as it stands right after allocation.
    st->sample_aspect_ratio = c->sample_aspect_ratio;

    // A GOP size of 0 makes every frame a keyframe.
    if (g.IntraOnly) c->gop_size = 0;

    // The matrices belong to the context: avcodec_free_context frees them.
    if (e.match_per_stream_opt(o.IntraMatrices, oc, st, text)) {
        // The matrix is zeroed and holds 64 entries, matching what ParseMatrixCoeffs writes.
        c->intra_matrix = static_cast<uint16_t*>(ff::av_mallocz(sizeof(uint16_t) * 64));
        if (!c->intra_matrix) e.raise_error("Could not allocate memory for intra matrix.");
        ParseMatrixCoeffs(e, c->intra_matrix, text);
    }
    if (e.match_per_stream_opt(o.InterMatrices, oc, st, text)) {
        c->inter_matrix = static_cast<uint16_t*>(ff::av_mallocz(sizeof(uint16_t) * 64));
        if (!c->inter_matrix) e.raise_error("Could not allocate memory for inter matrix.");
        ParseMatrixCoeffs(e, c->inter_matrix, text);
    }

    // Entries take the form "start,end,q" separated by "/". The array grows by one entry for each
    // group, and the loop ends when no "/" follows.
    if (e.match_per_stream_opt(o.RCOverrides, oc, st, text)) {
        const char* p = text.c_str();
        int i = 0;
        for (; p; ++i) {
            int start = 0, end = 0, q = 0;
            if (std::sscanf(p, "%d,%d,%d", &start, &end, &q) != 3)
                e.raise_error("error parsing rc_override");
            auto* grown = static_cast<RcOverride*>(
                ff::av_realloc(c->rc_override, sizeof(RcOverride) * size_t(i + 1)));
            if (!grown) e.raise_error("Could not allocate memory for rc_override.");
            c->rc_override = grown;
            c->rc_override_count = i;  // the entries made so far, should the next one fail
            RcOverride& r = c->rc_override[i];
            r.start_frame = start;
            r.end_frame = end;
            // A positive q fixes the quantizer for the frame range. Zero or a negative q gives a
            // quality factor of -q/100, so "0,100,-50" gives 0.5.
            if (q > 0) {
                r.qscale = q;
                r.quality_factor = 1.0f;
            } else {
                r.qscale = 0;
                r.quality_factor = -q / 100.0f;
            }
            c->rc_override_count = i + 1;
            p = std::strchr(p, '/');
            if (p) ++p;
        }
        // After the last entry i has already been incremented, so the count equals the number of
        // entries parsed.
        c->rc_override_count = i;
    }

    // When no initial occupancy is set, it defaults to three quarters of the buffer. A
    // 2,000,000-bit buffer gives 1,500,000, and a zero buffer leaves it at 0.
    if (!c->rc_initial_buffer_occupancy) c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    // The setting counts bits while the context stores the offset from 8. The default 8 gives 0,
    // and 10 gives 2.
    c->intra_dc_precision = g.IntraDCPrecision - 8;
    if (g.DoPSNR) c->flags |= AV_CODEC_FLAG_PSNR;
    // "pass" is read as a bit mask, so pass 3 sets both the first-pass and the second-pass flag.
    if (g.DoPass & 1) c->flags |= AV_CODEC_FLAG_PASS1;
    if (g.DoPass & 2) c->flags |= AV_CODEC_FLAG_PASS2;

    // Each comma-separated part is parsed as a duration in microseconds, so "10,20.5" gives
    // 10000000 and 20500000. An empty part fails.
    if (e.match_per_stream_opt(o.ForcedKeyFrames, oc, st, text)) {
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t comma = text.find(',', pos);
            if (comma == std::string::npos) comma = text.size();
            const std::string part = text.substr(pos, comma - pos);
            pos = comma + 1;
            int64_t t = 0;
            if (ff::av_parse_time(&t, part.c_str(), 1) < 0)
                e.raise_error_fmt("Invalid %s specification for %s: %s", "duration",
                                  "force_key_frames", part);
            ost.ForcedKeyFramePTS.push_back(t);
        }
    }

    e.match_per_stream_opt(o.ForceFPS, oc, st, ost.ForceFPS);
    // -1 means no field order was requested, and it stays that way unless a "top" entry matches.
    ost.TopFieldFirst = -1;
    e.match_per_stream_opt(o.TopFieldFirst, oc, st, ost.TopFieldFirst);
    if (e.match_per_stream_opt(o.Filters, oc, st, text)) ost.FilterChain = text;
    return ost;
}

TOutputStream& NewAudioStream(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc,
                              int source_index) {
    TOutputStream& ost = NewOutputStream(e, o, oc, AVMEDIA_TYPE_AUDIO, source_index);
    AVStream* st = ost.Stream;
    AVCodecContext* c = ost.CodecContext.get();

    // The encoder settings are skipped for a copied stream, but the channel maps below are still
    // gathered.
    if (!ost.StreamCopy) {
        int channels = 0;
        if (e.match_per_stream_opt(o.AudioChannels, oc, st, channels)) {
            // A channel count without a layout; transcoding set-up settles the layout.
            ff::av_channel_layout_uninit(&c->ch_layout);
            c->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
            c->ch_layout.nb_channels = channels;
        }
        std::string text;
        if (e.match_per_stream_opt(o.SampleFmts, oc, st, text) &&
            (c->sample_fmt = ff::av_get_sample_fmt(text.c_str())) == AV_SAMPLE_FMT_NONE)
            e.raise_error_fmt("Invalid sample format \"%s\"", text);
        e.match_per_stream_opt(o.AudioSampleRate, oc, st, c->sample_rate);
        // The volume defaults to 1.0 before the lookup, so no match means unchanged volume.
        ost.RematrixVolume = 1.0f;
        e.match_per_stream_opt(o.RematrixVolume, oc, st, ost.RematrixVolume);
    }

    // A stream without a source, such as an attachment, takes no channel maps.
    if (source_index < 0) return ost;
    const TInputStream& ist = *e.InputStreams[size_t(source_index)];
    const int output_index = int(e.OutputFiles.size());
    for (const TAudioChannelMap& m : o.AudioChannelMaps) {
        // An entry whose ChannelIndex is -1 passes the source test whatever its file and stream.
        // Any other entry must name this stream's file and index.
        const bool source_matches = m.ChannelIndex == -1 || (m.FileIndex == ist.FileIndex &&
                                                             m.StreamIndex == ist.Stream->index);
        if (!source_matches) continue;
        if (m.OFileIndex != -1 && m.OFileIndex != output_index) continue;
        if (m.OStreamIndex != -1 && m.OStreamIndex != ost.Index) continue;
        // At most 16 channels are mapped, so the 17th matching entry raises an error.
        if (ost.AudioChannelsMapped >= 16)
            e.raise_error_fmt("Max channel mapping for output %d.%d reached", ost.FileIndex,
                              ost.Index);
        // Channels are recorded in the order their map entries were given.
        ost.AudioChannelMap[ost.AudioChannelsMapped++] = m.ChannelIndex;
    }
    return ost;
}

TOutputStream& NewDataStream(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc,
                             int source_index) {
    TOutputStream& ost = NewOutputStream(e, o, oc, AVMEDIA_TYPE_DATA, source_index);
    // Only copied data streams are accepted.
    if (!ost.StreamCopy) e.raise_error("Data stream encoding not supported yet (only streamcopy)");
    return ost;
}

TOutputStream& NewSubtitleStream(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc,
                                 int source_index) {
    return NewOutputStream(e, o, oc, AVMEDIA_TYPE_SUBTITLE, source_index);
}

TOutputStream& NewAttachmentStream(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc,
                                   int source_index) {
    TOutputStream& ost = NewOutputStream(e, o, oc, AVMEDIA_TYPE_ATTACHMENT, source_index);
    // Attachment streams are copies by default; AddAttachment turns this off for a file attached
    // by name.
    ost.StreamCopy = true;
    return ost;
}

// An output stream for an input stream of any type; the input stream stops being discarded.
void NewStreamFor(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc, int source_index,
                  TInputStream* sync) {
    // source_index is an index into the engine-wide InputStreams list, not into one input file.
    TInputStream& ist = *e.InputStreams[size_t(source_index)];
    TOutputStream* ost = nullptr;
    switch (ist.Stream->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        ost = &NewVideoStream(e, o, oc, source_index);
        break;
    case AVMEDIA_TYPE_AUDIO:
        ost = &NewAudioStream(e, o, oc, source_index);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        ost = &NewSubtitleStream(e, o, oc, source_index);
        break;
    case AVMEDIA_TYPE_DATA:
        ost = &NewDataStream(e, o, oc, source_index);
        break;
    case AVMEDIA_TYPE_ATTACHMENT:
        ost = &NewAttachmentStream(e, o, oc, source_index);
        break;
    default:
        e.raise_error_fmt("Cannot map stream #%d:%d - unsupported type.", ist.FileIndex,
                          ist.Stream->index);
    }
    // Clearing Discard makes the pipeline read this input stream.
    ost->SyncInput = sync;
    ist.Discard = false;
}

// The first input stream of `type` with the largest positive `measure`.
int BestInputStream(const TFFmpegContext& e, AVMediaType type,
                    int64_t (*measure)(const AVCodecParameters*)) {
    // The result is -1 when no stream of the type has a positive measure. Because the comparison
    // is strict, a tie keeps the earlier stream. For example, a 1280x720 stream (921600) loses to
    // a later 1920x1080 stream (2073600).
    int best = -1;
    int64_t best_value = 0;
    for (size_t i = 0; i < e.InputStreams.size(); ++i) {
        const AVCodecParameters* par = e.InputStreams[i]->Stream->codecpar;
        if (par->codec_type != type) continue;
        const int64_t v = measure(par);
        if (v > best_value) {
            best_value = v;
            best = int(i);
        }
    }
    return best;
}

// At most one stream per type is chosen, so a file gets up to one video, one audio and one
// subtitle stream.
void SelectStreamsAutomatically(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc) {
    const auto add = [&](int index) {
        // An automatically chosen stream is synchronized with itself.
        if (index >= 0) NewStreamFor(e, o, oc, index, e.InputStreams[size_t(index)].get());
    };
    const AVOutputFormat* f = oc->oformat;
    // A type is selected only when the muxer has a default codec for it and the type is not
    // disabled.
    if (!o.VideoDisable && f->video_codec != AV_CODEC_ID_NONE)
        add(BestInputStream(e, AVMEDIA_TYPE_VIDEO, [](const AVCodecParameters* p) {
            return int64_t(p->width) * p->height;
        }));
    if (!o.AudioDisable && f->audio_codec != AV_CODEC_ID_NONE)
        add(BestInputStream(e, AVMEDIA_TYPE_AUDIO, [](const AVCodecParameters* p) {
            return int64_t(p->ch_layout.nb_channels);
        }));
    // Subtitles are also selected when a subtitle codec is forced globally, even if the muxer has
    // no default subtitle codec.
    if (!o.SubtitleDisable &&
        (f->subtitle_codec != AV_CODEC_ID_NONE || !e.GlobalOptions.SubtitleCodecName.empty()))
        add(BestInputStream(e, AVMEDIA_TYPE_SUBTITLE,
                            [](const AVCodecParameters*) { return int64_t(1); }));
}

void SelectMappedStreams(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc) {
    for (const TStreamMap& m : o.StreamMaps) {
        if (m.Disabled) continue;
        // A map names a stream by input file and index within that file. FirstStreamIndex turns
        // this into the engine-wide index: file 1 starting at 3, stream 2, gives 5.
        const int index = e.InputFiles[size_t(m.FileIndex)]->FirstStreamIndex + m.StreamIndex;
        const TInputStream& ist = *e.InputStreams[size_t(index)];
        switch (ist.Stream->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            if (o.VideoDisable) continue;
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (o.AudioDisable) continue;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (o.SubtitleDisable) continue;
            break;
        case AVMEDIA_TYPE_DATA:
            if (o.DataDisable) continue;
            break;
        // Attachment and other types have no disable option, so they always pass this check.
        default:
            break;
        }
        const int sync =
            e.InputFiles[size_t(m.SyncFileIndex)]->FirstStreamIndex + m.SyncStreamIndex;
        NewStreamFor(e, o, oc, index, e.InputStreams[size_t(sync)].get());
    }
}

void AddAttachment(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* oc,
                   const std::string& name) {
    AVIOContext* opened = nullptr;
    // The input interrupt stamp is armed before each blocking call on the attachment file.
    e.Engine.arm_input_stamp();
    if (ff::avio_open2(&opened, name.c_str(), AVIO_FLAG_READ, &e.Engine.InputInterrupt, nullptr) <
        0)
        e.raise_error_fmt("Could not open attachment file %s.", name);
    const TIOContextPtr file(opened);
    AVIOContext* pb = file.get();

    const int64_t len = ff::avio_size(pb);
    // An unknown size (negative) and an empty file are both rejected.
    if (len <= 0) e.raise_error_fmt("Could not get size of the attachment %s.", name);
    // The whole file in a padded buffer owned by the library's allocator.
    TAVMemoryPtr data;
    // The size plus padding must fit in an int, because extradata_size is an int. A file of
    // INT_MAX bytes leaves the buffer empty and reports it as too large.
    if (len <= INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        data.reset(
            static_cast<uint8_t*>(ff::av_mallocz(size_t(len) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!data) e.raise_error_fmt("Attachment %s too large to fit into memory.", name);
    e.Engine.arm_input_stamp();
    // A short read would silently store a corrupted attachment.
    if (ff::avio_read(pb, data.get(), int(len)) != int(len))
        e.raise_error_fmt("Could not read the attachment %s.", name);

    TOutputStream& ost = NewAttachmentStream(e, o, oc, -1);
    // The stream is made from the attached file's bytes rather than copied from an input, so it is
    // not a stream copy.
    ost.StreamCopy = false;
    ost.SourceIndex = -1;
    ost.AttachmentFileName = name;
    // The codec parameters take over the buffer, which is released from the owner so it is not
    // freed twice.
    ost.Stream->codecpar->extradata = data.release();
    ost.Stream->codecpar->extradata_size = int(len);

    // A "/" is searched first and a "\\" only when there is none. "C:\\a\\b.png" gives "b.png",
    // and "dir\\x/f.txt" gives "f.txt".
    size_t cut = name.rfind('/');
    if (cut == std::string::npos) cut = name.rfind('\\');
    const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    ff::av_dict_set(&ost.Stream->metadata, "filename", base.c_str(), AV_DICT_DONT_OVERWRITE);
}

// --- metadata and chapters ---------------------------------------------------------------

struct TMetaSpec {
    char Type = 'g';
    int Index = 0;
    std::string StreamSpec;
};

// "", "g", "c[:N]", "p[:N]", "s[:stream specifier]".
TMetaSpec ParseMetaSpec(TFFmpegContext& e, const std::string& spec) {
    // An empty specifier means the file's global metadata.
    TMetaSpec m;
    if (spec.empty()) return m;
    m.Type = spec[0];
    switch (m.Type) {
    case 'g':
        break;
    case 's':
        // "s:v" gives the stream specifier "v". A bare "s" gives an empty specifier, and "sx" is
        // rejected.
        if (spec.size() > 1 && spec[1] != ':')
            e.raise_error_fmt("Invalid metadata specifier %s.", spec);
        if (spec.size() > 1) m.StreamSpec = spec.substr(2);
        break;
    case 'c':
    case 'p':
        // The index is read only after "c:" or "p:", in any C base. "c:0x2" gives 2, while "c" or
        // "c3" keep index 0.
        if (spec.size() > 1 && spec[1] == ':')
            m.Index = int(std::strtol(spec.c_str() + 2, nullptr, 0));
        break;
    default:
        e.raise_error_fmt("Invalid metadata type %s.", spec);
    }
    return m;
}

AVDictionary** ResolveMetadata(TFFmpegContext& e, const TMetaSpec& m, AVFormatContext* ctx) {
    const auto check = [&](unsigned count, const char* what) {
        // The index must be within 0 and count-1, or processing stops with an error.
        if (m.Index < 0 || unsigned(m.Index) >= count)
            e.raise_error_fmt("Invalid %s index %d while processing metadata maps.", what, m.Index);
    };
    switch (m.Type) {
    case 'c':
        check(ctx->nb_chapters, "chapter");
        return &ctx->chapters[m.Index]->metadata;
    case 'p':
        check(ctx->nb_programs, "program");
        return &ctx->programs[m.Index]->metadata;
    default:
        // For "s" the caller finds the stream dictionary itself, so this pointer is used only for
        // "g".
        return &ctx->metadata;  // "g"; "s" is resolved per stream
    }
}

void CopyMetadata(TFFmpegContext& e, const std::string& outspec, const std::string& inspec,
                  AVFormatContext* oc, AVFormatContext* ic, TOptionsContext& o) {
    const TMetaSpec out = ParseMetaSpec(e, outspec);
    const TMetaSpec in = ParseMetaSpec(e, inspec);

    // Any side naming a kind marks it manual, which turns off the automatic copy of that kind in
    // copy_output_metadata.
    if (in.Type == 'g' || out.Type == 'g') o.MetadataGlobalManual = true;
    if (in.Type == 's' || out.Type == 's') o.MetadataStreamsManual = true;
    if (in.Type == 'c' || out.Type == 'c') o.MetadataChaptersManual = true;

    AVDictionary** meta_in = ResolveMetadata(e, in, ic);
    AVDictionary** meta_out = ResolveMetadata(e, out, oc);

    if (in.Type == 's') {
        meta_in = nullptr;
        // Only the first input stream matching the specifier supplies the metadata.
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            const int r = e.check_stream_specifier(ic, ic->streams[i], in.StreamSpec);
            if (r < 0) e.raise_error(error_text("check_stream_specifier", r));
            if (r > 0) {
                meta_in = &ic->streams[i]->metadata;
                break;
            }
        }
        if (!meta_in)
            e.raise_error_fmt("Stream specifier %s does not match  any streams.", in.StreamSpec);
    }

    if (out.Type == 's') {
        // Every matching output stream receives the copy, and keys already present are kept.
        for (unsigned i = 0; i < oc->nb_streams; ++i) {
            const int r = e.check_stream_specifier(oc, oc->streams[i], out.StreamSpec);
            if (r < 0) e.raise_error(error_text("check_stream_specifier", r));
            if (r > 0)
                ff::av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
        }
    } else {
        ff::av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
    }
}

// Chapter times are in each chapter's own time base, so the window's start and length are rescaled
// per chapter.
void CopyChapters(const TInputFile& ifile, const TOutputFile& ofile, bool copy_metadata) {
    AVFormatContext* is = ifile.Context.get();
    AVFormatContext* os = ofile.Context.get();
    for (unsigned i = 0; i < is->nb_chapters; ++i) {
        const AVChapter* in_ch = is->chapters[i];
        // For example, a start time of 5 s with a time base of 1/1000 gives 5000.
        const int64_t ts_off = ff::av_rescale_q(ofile.StartTime, AV_TIME_BASE_Q, in_ch->time_base);
        const int64_t rt =
            ofile.RecordingTime == INT64_MAX
                ? INT64_MAX
                : ff::av_rescale_q(ofile.RecordingTime, AV_TIME_BASE_Q, in_ch->time_base);
        // A chapter ending before the window starts is skipped. One spanning 4000 to 9000 with an
        // offset of 5000 becomes 0 to 4000 in the output.
        if (in_ch->end < ts_off) continue;
        // The loop stops at the first chapter that starts at or past the window's end, and later
        // chapters are not examined.
        if (rt != INT64_MAX && in_ch->start >= rt + ts_off) break;

        auto* out_ch = static_cast<AVChapter*>(ff::av_mallocz(sizeof(AVChapter)));
        // If allocation fails, the chapters copied so far are kept and the rest are dropped.
        if (!out_ch) return;
        out_ch->id = in_ch->id;
        out_ch->time_base = in_ch->time_base;
        out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
        out_ch->end = std::min<int64_t>(rt, in_ch->end - ts_off);
        // Chapter metadata is copied only when no "c" metadata map was given.
        if (copy_metadata) ff::av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);

        // The context frees its chapters and their metadata (avformat_free_context).
        auto* grown = static_cast<AVChapter**>(
            ff::av_realloc(os->chapters, sizeof(AVChapter*) * (os->nb_chapters + 1)));
        // On failure only this chapter is freed; the chapters already attached stay with the
        // context.
        if (!grown) {
            ff::av_dict_free(&out_ch->metadata);
            ff::av_free(out_ch);
            return;
        }
        os->chapters = grown;
        os->chapters[os->nb_chapters++] = out_ch;
    }
}

// The "metadata" option: key=value into the place its specifier names.
void ApplyMetadataOption(TFFmpegContext& e, AVFormatContext* oc,
                         const TSpecifierOpt<std::string>& m) {
    const size_t eq = m.Value.find('=');
    if (eq == std::string::npos)
        e.raise_error_fmt("No \"=\" character in metadata string %s.", m.Value);
    const std::string key = m.Value.substr(0, eq);
    const std::string val = m.Value.substr(eq + 1);
    const char* value = val.empty() ? nullptr : val.c_str();  // an empty value removes the key
    const std::string& spec = m.Specifier;

    // An empty specifier, or any specifier starting with "g", writes the global metadata.
    if (spec.empty() || spec[0] == 'g') {
        ff::av_dict_set(&oc->metadata, key.c_str(), value, 0);
    } else if (spec[0] == 's') {
        if (spec.size() > 1 && spec[1] != ':')
            e.raise_error_fmt("Invalid metadata specifier %s.", spec);
        const std::string stream_spec = spec.size() > 1 ? spec.substr(2) : std::string();
        int r = 0;
        for (unsigned j = 0; j < oc->nb_streams; ++j) {
            r = e.check_stream_specifier(oc, oc->streams[j], stream_spec);
            if (r < 0) e.raise_error(error_text("check_stream_specifier", r));
            if (r > 0) ff::av_dict_set(&oc->streams[j]->metadata, key.c_str(), value, 0);
        }
        // Only the last stream's match result is logged.
        FFLogger().Log(&e.Engine, llDebug, Format("ret %d, stream_spec %s", r, stream_spec));
    } else if (spec[0] == 'c') {
        const int index =
            spec.size() > 1 && spec[1] == ':' ? int(std::strtol(spec.c_str() + 2, nullptr, 0)) : 0;
        // The chapter must already exist in the output, so chapter metadata depends on
        // CopyChapters having run first.
        if (index < 0 || unsigned(index) >= oc->nb_chapters)
            e.raise_error_fmt("Invalid chapter index %d in metadata specifier.", index);
        ff::av_dict_set(&oc->chapters[index]->metadata, key.c_str(), value, 0);
    } else {
        // Program metadata ("p") is not accepted by this option.
        e.raise_error_fmt("Invalid metadata specifier %s.", spec);
    }
}

std::string StripFileProtocol(const std::string& name) {
    // Only a leading "file:" is removed, so "file:out.mp4" becomes "out.mp4".
    return name.rfind("file:", 0) == 0 ? name.substr(5) : name;
}

}  // namespace

// --- open output -------------------------------------------------------------------------

int TFFmpegContext::open_output_file(TOptionsContext& o, const std::string& filename,
                                     bool /*join*/) {
    // The join request needs more than one input; a task has exactly one.
    const auto fail = [&](const std::string& msg) {
        // Each failure is recorded as the engine's last error and logged before -1 is returned.
        Engine.LastError = msg;
        FFLogger().Log(&Engine, llError, msg);
        return -1;
    };
    // Refusals are checked before anything is allocated, so there is nothing to undo.
    if (const std::string refusal = output_refusal(o, filename); !refusal.empty())
        return fail(refusal);

    // Removed muxers (such as "ffm", whose stream layout came from a streaming server) are
    // unknown formats to the 5.1 libraries and fail here.
    AVFormatContext* allocated = nullptr;
    const char* format = o.Format.empty() ? nullptr : o.Format.c_str();
    // With no "f" option, the format is guessed from the file name.
    int err = ff::avformat_alloc_output_context2(&allocated, nullptr, format, filename.c_str());
    // A success that still leaves no context is treated as out of memory.
    if (err >= 0 && !allocated) err = AVERROR(ENOMEM);
    if (err < 0) {
        std::string msg = error_text(filename, err);
        // A hint is added when neither the named format nor the file name matches any muxer.
        if (format && !ff::av_guess_format(format, nullptr, nullptr))
            msg += Format(" (unknown output format \"%s\")", o.Format);
        else if (!format && !ff::av_guess_format(nullptr, filename.c_str(), nullptr))
            msg += " (no output format matches the file name)";
        return fail(msg);
    }

    auto file = std::make_unique<TOutputFile>();
    file->Context.reset(allocated);
    TOutputFile* of = file.get();
    AVFormatContext* oc = allocated;
    oc->interrupt_callback = Engine.OutputInterrupt;

    // TotalDuration grows to cover this output's recording time; the old value is restored on
    // failure.
    const int64_t total_duration_before = TotalDuration;
    if (o.RecordingTime != INT64_MAX && o.RecordingTime > TotalDuration)
        TotalDuration = o.RecordingTime;

    // This open's streams begin at this index, and each input's Discard flag is saved, so a
    // failure can undo both.
    const size_t first_output_stream = OutputStreams.size();
    std::vector<bool> discard_before;
    discard_before.reserve(InputStreams.size());
    for (const auto& ist : InputStreams)
        discard_before.push_back(ist->Discard);
    bool appended = false;
    bool opened_file = false;
    std::string temp_path;  // the temporary file this open made, until it is handed over

    // Takes back everything this open created; the file only when this open made it empty.
    const auto clean_up_failure = [&] {
        // Once the file is in OutputFiles it is taken back into `file`, so that resetting `file`
        // destroys it.
        if (appended) {
            file = std::move(OutputFiles.back());
            OutputFiles.pop_back();
        }
        const bool writes_file = !(oc->oformat->flags & AVFMT_NOFILE);
        if (writes_file && oc->pb) ff::avio_closep(&oc->pb);
        if (!temp_path.empty()) {
            ::unlink(temp_path.c_str());
        } else if (writes_file && opened_file) {
            const std::string path = StripFileProtocol(filename);
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
                ::unlink(path.c_str());
        }
        // Shrinking the list destroys every output stream this open created.
        OutputStreams.resize(first_output_stream);
        file.reset();
        for (size_t i = 0; i < discard_before.size() && i < InputStreams.size(); ++i)
            InputStreams[i]->Discard = discard_before[i];
        TotalDuration = total_duration_before;
        // The per-file options are reset on failure just as on success.
        reset_options(false);
    };

    try {
        // Any "map" replaces the automatic selection entirely.
        if (o.StreamMaps.empty())
            SelectStreamsAutomatically(*this, o, oc);
        else
            SelectMappedStreams(*this, o, oc);

        for (const std::string& name : o.Attachments)
            AddAttachment(*this, o, oc, name);

        // Every stream of `oc` was appended during this call, so this subtraction gives the first
        // one. For example, 3 earlier streams and 2 new ones give 5 - 2 = 3.
        of->FirstStreamIndex = int(OutputStreams.size()) - int(oc->nb_streams);
        of->RecordingTime = o.RecordingTime;
        of->StartTime = o.StartTime;
        // INT64_MAX means no limit and becomes UINT64_MAX in the unsigned field.
        of->FileSizeLimit = o.LimitFileSize == INT64_MAX ? UINT64_MAX : uint64_t(o.LimitFileSize);
        // The format options are copied into the file's own dictionary, which the open below
        // receives.
        ff::av_dict_copy(of->Options.ptr(), FormatOpts.get(), 0);
        // The file is appended before the checks below, which is why clean-up must pop it.
        OutputFiles.push_back(std::move(file));
        appended = true;

        // Muxers that need a number in the name, such as image sequences, require a frame-number
        // pattern in the file name.
        if ((oc->oformat->flags & AVFMT_NEEDNUMBER) &&
            !ff::av_filename_number_test(filename.c_str())) {
            fail(error_text(filename, AVERROR(EINVAL)));
            clean_up_failure();
            return -1;
        }

        // An existing file is replaced: "y" and "n" are not consulted for outputs. A local file
        // is written under a temporary name beside it and takes its name only once the task
        // has written its trailer, so a failed run leaves the earlier file as it was and a
        // partial file never takes its place.
        if (!(oc->oformat->flags & AVFMT_NOFILE)) {
            if (const int r = open_output_io(*of, filename, temp_path); r < 0) {
                fail(error_text(filename, r));
                clean_up_failure();
                return -1;
            }
            opened_file = true;
        }

        // Muxer options and metadata come after stream creation, because the metadata maps resolve
        // output streams.
        apply_muxer_options(o, *of);
        copy_output_metadata(o, *of);
    } catch (...) {
        // Every exception undoes this open and is then passed on to the caller.
        clean_up_failure();
        throw;
    }

    reset_options(false);
    // The result is the index of the new output file.
    return int(OutputFiles.size()) - 1;
}

std::string TFFmpegContext::output_refusal(const TOptionsContext& o,
                                           const std::string& filename) const {
    // The file name check comes first, and its refusal is returned as it is.
    if (std::string refusal = file_name_refusal(filename); !refusal.empty()) return refusal;
    // Writing over an input would destroy it while it is still being read: whatever the
    // spelling (links, "./", "file:", the same pipe, a wrapper protocol such as "concat:" or
    // "tee:" on either side), the files themselves are compared, and nothing is touched.
    if (const std::vector<TFileIdentity> out = NameIdentities(filename, 1); !out.empty()) {
        for (const auto& f : InputFiles)
            if (SameFileIn(out, f->Identities))
                return "The output file is the input file: " + filename;
        for (const std::string& name : o.Attachments)
            if (SameFileIn(out, NameIdentities(name, 0)))
                return "The output file is an attachment of this output: " + filename;
    }
    return {};
}

int TFFmpegContext::open_output_io(TOutputFile& of, const std::string& filename,
                                   std::string& temp_path) {
    AVFormatContext* oc = of.Context.get();
    std::string open_name = filename;
    // Only names for which WantsTemporaryOutput holds are written under a temporary name; others
    // are opened directly.
    if (WantsTemporaryOutput(filename)) {
        int e = 0;
        auto temp = CreateTemporaryOutput(filename, e);
        // The error number filled in by CreateTemporaryOutput becomes the library's negative error
        // code.
        if (!temp) return AVERROR(e);
        temp_path = temp->Temp;
        // TargetPath keeps the requested name, for display and for the final rename, while
        // TempPath and the lock stay with the file.
        of.TargetPath = temp->Target;
        of.TempPath = temp->Temp;
        of.TempLock = std::move(temp->Lock);
        open_name = "file:" + temp->Temp;
        // Muxers that read their file back when they finish it (moving an index to the front)
        // find it by this name.
        ff::av_freep(&oc->url);
        oc->url = ff::av_strdup(temp->Temp.c_str());
        if (!oc->url) return AVERROR(ENOMEM);
    }
    // The output interrupt stamp is armed just before the blocking open.
    Engine.arm_output_stamp();
    // The file's option dictionary is passed in, so the open can use the entries that apply to it.
    return ff::avio_open2(&oc->pb, open_name.c_str(), AVIO_FLAG_WRITE, &Engine.OutputInterrupt,
                          of.Options.ptr());
}

void TFFmpegContext::apply_muxer_options(const TOptionsContext& o, TOutputFile& of) {
    AVFormatContext* oc = of.Context.get();
    // Float products, as the seconds are floats: 0.7 s gives 700000 µs.
    if (o.MuxPreload != 0)
        ff::av_dict_set(of.Options.ptr(), "preload",
                        std::to_string(int64_t(o.MuxPreload * 1000000.0f)).c_str(), 0);
    // max_delay is always written, even when the delay is 0.
    oc->max_delay = int(o.MuxMaxDelay * 1000000.0f);

    // 5.1 contexts have no loop count: muxers that loop have a private "loop" option.
    if (GlobalOptions.LoopOutput >= 0) {
        FFLogger().Log(&Engine, llWarning, "-loop_output is deprecated, use -loop");
        const AVClass* pc = oc->oformat->priv_class;
        if (pc && ff::av_opt_find(&pc, "loop", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
            ff::av_dict_set_int(of.Options.ptr(), "loop", GlobalOptions.LoopOutput, 0);
    }
}

void TFFmpegContext::copy_output_metadata(TOptionsContext& o, TOutputFile& of) {
    AVFormatContext* oc = of.Context.get();
    for (const auto& m : o.MetadataMap) {
        char* rest = nullptr;
        // Each value has the form "N[:spec]". "0:s:a" reads input file 0 and the input specifier
        // "s:a", and the character after the number is skipped.
        const long in_file = std::strtol(m.Value.c_str(), &rest, 0);
        // A negative file index skips the entry without calling CopyMetadata, so it does not mark
        // any kind as manual.
        if (in_file < 0) continue;
        if (in_file >= long(InputFiles.size()))
            raise_error_fmt("Invalid input file index %d while processing metadata maps",
                            int(in_file));
        const std::string inspec = *rest ? std::string(rest + 1) : std::string();
        CopyMetadata(*this, m.Specifier, inspec, oc, InputFiles[size_t(in_file)]->Context.get(), o);
    }

    // INT_MAX picks the first input file that has chapters, and any other index beyond the inputs
    // is rejected. A negative index copies no chapters.
    int chapters_input = o.ChaptersInputFile;
    if (chapters_input >= int(InputFiles.size())) {
        if (chapters_input != INT_MAX)
            raise_error_fmt("Invalid input file index %d in chapter mapping.", chapters_input);
        chapters_input = -1;
        for (size_t i = 0; i < InputFiles.size(); ++i) {
            if (InputFiles[i]->Context->nb_chapters) {
                chapters_input = int(i);
                break;
            }
        }
    }
    if (chapters_input >= 0)
        CopyChapters(*InputFiles[size_t(chapters_input)], of, !o.MetadataChaptersManual);

    // The global metadata of the first input is copied automatically, and "duration" is removed
    // when the recording time is limited.
    if (!o.MetadataGlobalManual && !InputFiles.empty()) {
        ff::av_dict_copy(&oc->metadata, InputFiles[0]->Context->metadata, AV_DICT_DONT_OVERWRITE);
        if (o.RecordingTime != INT64_MAX) ff::av_dict_set(&oc->metadata, "duration", nullptr, 0);
    }
    if (!o.MetadataStreamsManual) {
        for (size_t i = size_t(of.FirstStreamIndex); i < OutputStreams.size(); ++i) {
            const TOutputStream& ost = *OutputStreams[i];
            // Streams without a source, such as attachments, have no input metadata to inherit.
            if (ost.SourceIndex < 0) continue;
            ff::av_dict_copy(&ost.Stream->metadata,
                             InputStreams[size_t(ost.SourceIndex)]->Stream->metadata,
                             AV_DICT_DONT_OVERWRITE);
        }
    }

    // The explicit "metadata" options are applied last and overwrite values copied above.
    for (const auto& m : o.Metadata)
        ApplyMetadataOption(*this, oc, m);
}

const char* TFFmpegContext::output_display_name(size_t index) const {
    const TOutputFile& of = *OutputFiles[index];
    // For an output written under a temporary name, the requested name is shown rather than the
    // temporary one.
    if (!of.TargetPath.empty()) return of.TargetPath.c_str();
    const AVFormatContext* oc = of.Context.get();
    return oc && oc->url ? oc->url : "";
}
