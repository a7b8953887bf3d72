// Input set-up: opening an input file, choosing its decoders, creating its input streams and
// dumping its attachments.
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

#include "src/core/FFLoad.h"
#include "src/core/FFUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Gives the value of the list's last entry as text, whatever stream specifier that entry carried.
// Callers check that the list is not empty first, since back() on an empty list is undefined.
std::string LastValueText(const TSpecifierList<int>& list) {
    return std::to_string(list.back().Value);
}

bool FileNameIsUrl(const std::string& name) {
    const size_t colon = name.find(':');
    return colon != std::string::npos && colon != 1 && name.rfind("file:", 0) != 0;
}

}  // namespace

// A text that converts wholly as a number (decimal, "0x" hex or leading-0 octal, as strtoul base 0
// reads it) is the tag itself. Anything else packs up to its first four bytes little-endian, so
// "mp4v" puts 'm' in the lowest byte and 'v' in the highest. A shorter text leaves the high bytes
// zero, and an empty one gives 0.
uint32_t TFFmpegContext::parse_codec_tag(const std::string& text) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 0);
    if (!text.empty() && *end == '\0') return uint32_t(n);
    uint32_t tag = 0;
    for (size_t i = 0; i < 4 && i < text.size(); ++i)
        tag |= uint32_t(uint8_t(text[i])) << (8 * i);
    return tag;
}

// Raises rather than returning null, both for an unknown name and for a codec of another media
// type than the one asked for. Callers can therefore use the result unchecked.
const AVCodec* TFFmpegContext::find_codec_or_die(const std::string& name, AVMediaType type,
                                                 bool encoder) {
    const char* kind = encoder ? "encoder" : "decoder";
    const AVCodec* codec = encoder ? ff::avcodec_find_encoder_by_name(name.c_str())
                                   : ff::avcodec_find_decoder_by_name(name.c_str());
    if (!codec) raise_error_fmt("Unknown %s '%s'", kind, name);
    if (codec->type != type) raise_error_fmt("Invalid %s type '%s'", kind, name);
    return codec;
}

// A forced decoder also rewrites the stream's codec_id. Later lookups by id then find the same
// codec; probe_streams, for one, filters options through avcodec_find_decoder of that id. Without
// a forced name the result is null when no decoder exists for the id.
const AVCodec* TFFmpegContext::choose_decoder(TOptionsContext& o, AVFormatContext* s,
                                              AVStream* st) {
    std::string name;
    if (match_per_stream_opt(o.CodecNames, s, st, name)) {
        const AVCodec* codec = find_codec_or_die(name, st->codecpar->codec_type, false);
        st->codecpar->codec_id = codec->id;
        return codec;
    }
    return ff::avcodec_find_decoder(st->codecpar->codec_id);
}

namespace {

// Adds one input stream per demuxer stream, in stream order, so input stream FirstStreamIndex + i
// belongs to ic->streams[i].
void AddInputStreams(TFFmpegContext& e, TOptionsContext& o, AVFormatContext* ic, int file_index) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVStream* st = ic->streams[i];
        auto owned = std::make_unique<TInputStream>();
        TInputStream& ist = *owned;
        ist.FileIndex = file_index;
        ist.Stream = st;
        ist.Discard = true;
        // Pushed into the engine's list before anything below can raise, so open_input_file's
        // rollback, which truncates the list, also removes a half-built stream.
        e.InputStreams.push_back(std::move(owned));

        // The decoder is chosen before its options are filtered, so that a forced decoder's
        // private options are kept.
        ist.Decoder = e.choose_decoder(o, ic, st);
        ist.Options = e.filter_codec_opts(e.CodecOpts, ist.Decoder, ic, st);

        // One unless an -itsscale entry's specifier matches this stream.
        ist.TSScale = 1.0;
        e.match_per_stream_opt(o.TSScale, ic, st, ist.TSScale);

        // Applied to codecpar before the parameters are copied into the decoder context, so the
        // decoder context carries the forced tag.
        std::string tag;
        if (e.match_per_stream_opt(o.CodecTags, ic, st, tag))
            st->codecpar->codec_tag = TFFmpegContext::parse_codec_tag(tag);

        // 5.1 streams have no codec context of their own: the decoder's lives here.
        ist.CodecContext.reset(ff::avcodec_alloc_context3(ist.Decoder));
        if (!ist.CodecContext)
            e.raise_error_fmt("Could not allocate a decoder context for input stream #%d:%d",
                              file_index, int(i));
        if (const int r = ff::avcodec_parameters_to_context(ist.CodecContext.get(), st->codecpar);
            r < 0)
            e.raise_error(error_text(
                Format("Could not set up the decoder of input stream #%d:%d", file_index, int(i)),
                r));
        // Packets handed to this decoder carry timestamps in the stream's time base, so the
        // decoder is told that base.
        ist.CodecContext->pkt_timebase = st->time_base;

        switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            // Reduced-resolution decoding needed emulated edges in older generations; 5.1
            // decoders allocate their own edges, so "lowres" needs nothing here.
            if (o.VideoDisable)
                st->discard = AVDISCARD_ALL;
            else if (e.GlobalOptions.VideoDiscard)
                st->discard = AVDiscard(e.GlobalOptions.VideoDiscard);
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (o.AudioDisable) st->discard = AVDISCARD_ALL;
            break;
        case AVMEDIA_TYPE_DATA:
            if (o.DataDisable) st->discard = AVDISCARD_ALL;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (o.SubtitleDisable) st->discard = AVDISCARD_ALL;
            break;
        case AVMEDIA_TYPE_ATTACHMENT:
        case AVMEDIA_TYPE_UNKNOWN:
            break;
        // Any value outside the listed media types raises.
        default:
            e.raise_error("Never occur");
        }
    }
}

// Writes the stream's extradata, which is where an attachment's bytes are, to `filename`, or else
// to the stream's "filename" metadata tag. A missing extradata only warns; a missing name raises.
void DumpAttachment(TFFmpegContext& e, AVStream* st, std::string filename, int input_index) {
    const AVCodecParameters* par = st->codecpar;
    if (!par->extradata || par->extradata_size <= 0) {
        FFLogger().Log(&e.Engine, llWarning,
                       Format("No extradata to dump in stream #%d:%d.", input_index, st->index));
        return;
    }
    if (filename.empty()) {
        if (const AVDictionaryEntry* t = ff::av_dict_get(st->metadata, "filename", nullptr, 0))
            filename = t->value;
    }
    if (filename.empty())
        e.raise_error_fmt("No filename specified and no \"filename\" tag in stream #%d:%d.",
                          input_index, st->index);

    // Overwriting needs -y and no -n; with both given, -n wins.
    const bool overwrite = e.GlobalOptions.FileOverwrite && !e.GlobalOptions.NoFileOverwrite;
    // The existence check applies only to local names; URLs are opened whatever is there.
    // avio_check returning 0 or more means the name is reachable.
    if (!overwrite && !FileNameIsUrl(filename) && ff::avio_check(filename.c_str(), 0) >= 0) {
        e.Engine.LastError = Format("File \"%s\" already exists. Ignore.", filename);
        FFLogger().Log(&e.Engine, llWarning, e.Engine.LastError);
        return;
    }

    AVIOContext* opened = nullptr;
    // Armed again before each blocking step, the open and then the write, so each one is timed
    // from its own start.
    e.Engine.arm_output_stamp();
    if (ff::avio_open2(&opened, filename.c_str(), AVIO_FLAG_WRITE, &e.Engine.OutputInterrupt,
                       nullptr) < 0) {
        FFLogger().Log(&e.Engine, llWarning,
                       Format("Could not open file %s for writing.", filename));
        return;
    }
    TIOContextPtr out(opened);
    e.Engine.arm_output_stamp();
    ff::avio_write(out.get(), par->extradata, par->extradata_size);
    ff::avio_flush(out.get());
    // Closes the output here rather than at scope end, right after the flush.
    out.reset();
}

}  // namespace

// Returns the new input file's index, or a negative code after logging it as fatal. Errors raised
// below still propagate, after the rollback has removed what this input added.
int TFFmpegContext::open_input_file(TOptionsContext& o, const std::string& filename) {
    // Records the message as the engine's last error, logs it as fatal and hands the code back for
    // a direct return.
    const auto fail = [&](const std::string& msg, int code) {
        Engine.LastError = msg;
        FFLogger().Log(&Engine, llFatal, msg);
        return code;
    };
    // An over-long name gets ENAMETOOLONG, every other refusal EINVAL.
    if (const std::string refusal = file_name_refusal(filename); !refusal.empty())
        return fail(refusal,
                    filename.size() > MaxFileNameBytes ? AVERROR(ENAMETOOLONG) : AVERROR(EINVAL));

    const AVInputFormat* file_iformat = nullptr;
    if (!o.Format.empty()) {
        file_iformat = ff::av_find_input_format(o.Format.c_str());
        if (!file_iformat)
            return fail(Format("Unknown input format: \"%s\"", o.Format), AVERROR(EINVAL));
    }

    // Not opened yet: freed, not closed, until avformat_open_input takes it over.
    TOutputFormatContext allocated(ff::avformat_alloc_context());
    // A null context means allocation failed.
    if (!allocated) return fail("avformat_alloc_context() failed", AVERROR(ENOMEM));
    AVFormatContext* ic = allocated.get();

    // Runs before the open because the demuxer reads these format options and forced codecs while
    // opening.
    prepare_demuxer(o, ic);
    AVDictionary** fopts = FormatOpts.ptr();

    // Pipes, FIFOs and devices are read through a reader of our own: the library's reads of
    // them wait in the system call, where neither a stop nor the read time-out reaches them.
    std::unique_ptr<TInputReader> reader;
    if (const TLocalName local = ResolveLocalName(filename); IsNonRegularLocalInput(local)) {
        int r = 0;
        reader = TInputReader::Open(
            local, [this](int64_t waited_us) { return Engine.input_wait_check(waited_us); }, r);
        if (!reader) return fail(error_text(filename, r), r);
        // The library then reads through this context instead of opening the name itself. The
        // reader stays owned here until it moves into the input file.
        ic->pb = reader->Context();
    }

    Engine.arm_input_stamp();
    // Released from the guard first, so the library's free on failure is the only one.
    AVFormatContext* opening = allocated.release();
    // On failure the library frees the context.
    if (const int r = ff::avformat_open_input(&opening, filename.c_str(), file_iformat, fopts);
        r < 0)
        return fail(error_text(filename, r), r);
    TInputFormatContext context(opening);

    // The loop flag is no leftover for demuxers without it: the warning above said so.
    if (GlobalOptions.LoopInput) ff::av_dict_set(fopts, "loop", nullptr, 0);
    // Whatever is still in FormatOpts after the open is an option no demuxer took. It raises under
    // strict options and is otherwise only recorded as the last error.
    if (const AVDictionaryEntry* t =
            ff::av_dict_get(FormatOpts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        const std::string msg = Format("Option %s not found.", t->key);
        if (Engine.StrictOptions) raise_error(msg);
        Engine.LastError = msg;
    }

    // Probing failure gives a generic message with the library's code.
    if (const int r = probe_streams(o, ic); r < 0)
        return fail(Format("%s: could not find codec parameters", filename), r);

    // The seek target adds the file's own start time. With -ss 10 s and a start time of 1.4 s,
    // 10000000 + 1400000 = 11400000 us.
    int64_t timestamp = o.StartTime;
    if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
    // Only an explicit -ss seeks. A file with a non-zero start time and no -ss keeps its position
    // but still gets the offset below.
    if (o.StartTime != 0) seek_input_start(ic, timestamp, filename);

    const int file_index = int(InputFiles.size());
    // Remembers where this input's streams begin, so the rollback can cut the list back to it.
    const size_t first_stream = InputStreams.size();
    bool appended = false;
    try {
        AddInputStreams(*this, o, ic, file_index);

        ff::av_dump_format(ic, file_index, filename.c_str(), 0);

        // Tracks the longest duration seen after the requested start, across all inputs.
        if (ic->duration != AV_NOPTS_VALUE && ic->duration - o.StartTime > LongestInputDuration)
            LongestInputDuration = ic->duration - o.StartTime;

        auto file = std::make_unique<TInputFile>();
        // NameIdentities reaches only local names, so a reader's own descriptor identity is added
        // for pipes.
        file->Identities = NameIdentities(filename, 0);
        if (reader) file->Identities.push_back(reader->Identity());
        file->Reader = std::move(reader);
        file->Context = std::move(context);
        file->EOFReached = false;
        file->StreamCount = int(ic->nb_streams);
        // Equals first_stream, since AddInputStreams pushed exactly nb_streams entries.
        file->FirstStreamIndex = int(InputStreams.size()) - file->StreamCount;
        file->RateEmulation = o.RateEmu;
        // Without -copyts the start is subtracted: -itsoffset 0 and a 11400000 us start give an
        // offset of -11400000, so output timestamps begin near zero.
        file->TSOffset = o.InputTSOffset - (GlobalOptions.CopyTS ? 0 : timestamp);
        file->PositionBaseUs = -timestamp;
        // Marks a duration estimated from the bitrate rather than read from the file.
        file->DurationGuessed = ic->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
        InputFiles.push_back(std::move(file));
        appended = true;

        // Runs after the file is appended, so a raise here also pops the file.
        for (const auto& dump : o.DumpAttachment) {
            for (unsigned i = 0; i < ic->nb_streams; ++i)
                if (check_stream_specifier(ic, ic->streams[i], dump.Specifier) == 1)
                    DumpAttachment(*this, ic->streams[i], dump.Value, file_index);
        }
    } catch (...) {
        // Nothing of this input may stay behind: its streams point into its context.
        InputStreams.resize(first_stream);
        if (appended) InputFiles.pop_back();
        throw;
    }

    // Prepares a fresh options context for the next file, keeping the recording time.
    reset_options(true);
    return int(InputFiles.size()) - 1;
}

// Turns the per-file options into demuxer options and forced codecs on the still-unopened context.
void TFFmpegContext::prepare_demuxer(const TOptionsContext& o, AVFormatContext* ic) {
    // Demuxer options from the per-stream lists: the last entry wins, whatever its specifier.
    AVDictionary** fopts = FormatOpts.ptr();
    if (!o.AudioSampleRate.empty())
        ff::av_dict_set(fopts, "sample_rate", LastValueText(o.AudioSampleRate).c_str(), 0);
    if (!o.AudioChannels.empty())
        ff::av_dict_set(fopts, "channels", LastValueText(o.AudioChannels).c_str(), 0);
    if (!o.FrameRates.empty())
        ff::av_dict_set(fopts, "framerate", o.FrameRates.back().Value.c_str(), 0);
    if (!o.FrameSizes.empty())
        ff::av_dict_set(fopts, "video_size", o.FrameSizes.back().Value.c_str(), 0);
    if (!o.FramePixFmts.empty())
        ff::av_dict_set(fopts, "pixel_format", o.FramePixFmts.back().Value.c_str(), 0);

    // An empty global codec name leaves the demuxer's own choice. A name that is unknown or of the
    // wrong type raises.
    const auto force = [&](const std::string& name, AVMediaType type, AVCodecID& id,
                           const AVCodec*& codec) {
        if (name.empty()) return;
        codec = find_codec_or_die(name, type, false);
        id = codec->id;
    };
    force(GlobalOptions.VideoCodecName, AVMEDIA_TYPE_VIDEO, ic->video_codec_id, ic->video_codec);
    force(GlobalOptions.AudioCodecName, AVMEDIA_TYPE_AUDIO, ic->audio_codec_id, ic->audio_codec);
    force(GlobalOptions.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, ic->subtitle_codec_id,
          ic->subtitle_codec);

    // Non-blocking reads and the engine's interrupt callback let the input's waits be cut short by
    // the engine.
    ic->flags |= AVFMT_FLAG_NONBLOCK;
    ic->interrupt_callback = Engine.InputInterrupt;

    // 5.1 contexts have no loop flag: the image-sequence demuxer's "loop" option carries it.
    if (GlobalOptions.LoopInput) {
        FFLogger().Log(&Engine, llWarning,
                       "-loop_input is deprecated, use -loop 1\r\n"
                       "Note, both loop options only work with -f image2");
        ff::av_dict_set(fopts, "loop", "1", 0);
    }
}

// Returns avformat_find_stream_info's result. Decoders are chosen first so that forced codec ids
// are in place when options are filtered by id.
int TFFmpegContext::probe_streams(TOptionsContext& o, AVFormatContext* ic) {
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        choose_decoder(o, ic, ic->streams[i]);

    TDictionaryArray stream_opts;
    try {
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            AVStream* st = ic->streams[i];
            stream_opts.push(filter_codec_opts(
                CodecOpts, ff::avcodec_find_decoder(st->codecpar->codec_id), ic, st));
        }
    } catch (const std::bad_alloc&) {
        // Out of memory while building per-stream options is only logged. Probing then goes on
        // without any per-stream options.
        FFLogger().Log(&Engine, llError, "Could not alloc memory for stream options.");
        stream_opts.clear();
    }

    // The engine's hook sees the opened context before probing starts.
    if (Engine.OnStreamProbe) Engine.OnStreamProbe(&Engine, ic);

    Engine.arm_input_stamp();
    return ff::avformat_find_stream_info(ic, stream_opts.data());
}

// Seeks to `timestamp` in AV_TIME_BASE units. Failure only warns, and the input is read from where
// it is.
void TFFmpegContext::seek_input_start(AVFormatContext* ic, int64_t timestamp,
                                      const std::string& filename) {
    // The range seek where the demuxer supports it; the 5.1 API does not tell which interface
    // a demuxer has, so a refused range seek is followed by a backward seek.
    Engine.arm_input_stamp();
    // Any position is acceptable, the nearest to the target preferred.
    int r = ff::avformat_seek_file(ic, -1, INT64_MIN, timestamp, INT64_MAX, 0);
    if (r < 0) {
        Engine.arm_input_stamp();
        r = ff::av_seek_frame(ic, -1, timestamp, AVSEEK_FLAG_BACKWARD);
    }
    // Printed in seconds: 11400000 shows as "11.400".
    if (r < 0)
        FFLogger().Log(&Engine, llWarning,
                       Format("%s: could not seek to position %0.3f", filename,
                              double(timestamp) / AV_TIME_BASE));
}
