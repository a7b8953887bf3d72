/*
 * Opens a media file with the FFmpeg libraries, or adopts a context opened elsewhere, probes its
 * streams and copies container and stream fields into plain info records. LoadFile opens the file,
 * runs the optional handler, probes the streams and refreshes the cached counts, in that order.
 * Any failure records LastErrorMessage, rebuilds the option sets and leaves no file open. The
 * cached first-stream indices let the Get*StreamInfo calls pick a default stream. IoStartTime, set
 * around each blocking call, lets CheckInterrupt abort that call.
 */
#include "src/probe/FFDecode.h"

#include "platform/MainThread.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <memory>
#include <vector>

namespace {

// The probing set: avcodec, avformat, avutil, swresample, swscale and the C library.
constexpr TLibrarySet DecoderLibraries = LibSetNoDeviceFilter;

constexpr AVRational MicrosecondBase{1, 1000000};

// Saturates instead of wrapping: a bit rate of 3,000,000,000 becomes INT_MAX.
int ClampToInt(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

// A metadata text as a whole integer (leading blanks and a sign allowed), else 0.
int MetadataNumber(const std::string& text) {
    // Example: "  +2021" skips the blanks and the plus, which std::from_chars does not accept, and
    // yields 2021. "2021-05" stops before the end and yields 0, as do all-blank and out-of-range
    // texts.
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return 0;
    if (text[i] == '+') ++i;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    int value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || end == first) return 0;
    return value;
}

// The codec display name of a stream: 5.1 streams carry parameters, not a codec context, so a
// short-lived decoder-side context is made from them.
std::string StreamCodecName(const AVStream* st) {
    // A context allocated without a codec only holds the copied parameters; if the allocation or
    // the copy fails, the name is empty.
    TCodecContextPtr ctx(ff::avcodec_alloc_context3(nullptr));
    if (!ctx || ff::avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return {};
    return codec_description(ctx.get(), false);
}

// Times of one stream in its time base and in microseconds; a time base with denominator 0
// is repaired in place first.
template <class TInfo> void FillStreamTimes(AVStream* st, TInfo& info) {
    // A zero denominator would make the rescales below divide by zero: 1/0 becomes 1/1 and 0/0
    // becomes 0/1.
    if (st->time_base.den == 0) st->time_base.den = st->time_base.num != 0 ? st->time_base.num : 1;
    info.Language = metadata_value(st->metadata, "language", "");
    info.CodecName = StreamCodecName(st);
    info.StartTime = st->start_time;
    // Example: a start of 900 in time base 1/90000 becomes 10000 µs; AV_NOPTS_VALUE becomes -1.
    info.StartTimeUS = st->start_time == AV_NOPTS_VALUE
                           ? -1
                           : ff::av_rescale_q(st->start_time, st->time_base, MicrosecondBase);
    info.Duration = st->duration;
    info.DurationUS = st->duration == AV_NOPTS_VALUE
                          ? -1
                          : ff::av_rescale_q(st->duration, st->time_base, MicrosecondBase);
    info.BitRate = ClampToInt(st->codecpar->bit_rate);
}

}  // namespace

TCustomDecoder::TCustomDecoder(TObject* AOwner)
    : TFFBaseComponent(AOwner), ScalerFlags(SWS_BICUBIC) {}

TCustomDecoder::~TCustomDecoder() {
    // With the libraries gone nothing can be freed any more; the owners abandon the handles.
    if (ff::avformat_close_input) TCustomDecoder::CloseFile();
}

void TCustomDecoder::CheckLibraries() const {
    FFLoader().CheckLoaded(DecoderLibraries);
}

// Errors and warnings both overwrite LastErrorMessage; they differ only in the log level.
void TCustomDecoder::ReportError(const std::string& msg) {
    FLastErrorMessage = msg;
    FFLogger().Log(this, llError, msg);
}

void TCustomDecoder::ReportWarning(const std::string& msg) {
    FLastErrorMessage = msg;
    FFLogger().Log(this, llWarning, msg);
}

void TCustomDecoder::FreeOptionSets() {
    FScalerOpts.reset();
    FFormatOpts.reset();
    FCodecOpts.reset();
}

// After each load attempt the format and codec sets are left empty, and only the scaler options
// are rebuilt from ScalerFlags.
void TCustomDecoder::RecreateOptionSets() {
    FreeOptionSets();
    make_scaler_options(FScalerOpts, ScalerFlags);
}

int TCustomDecoder::InterruptCallback(void* opaque) {
    return static_cast<TCustomDecoder*>(opaque)->CheckInterrupt();
}

// No blocking call (IoIdle) or a ReadTimeout of 0 or less never aborts. With a positive timeout, a
// start of 0 exceeds it at once, which is how another thread cancels. Example: ReadTimeout 5000
// aborts once more than 5,000,000 µs have passed.
int TCustomDecoder::CheckInterrupt() {
    const int64_t start = IoStartTime.load();
    if (start == IoIdle || ReadTimeout <= 0) return 0;
    if (ff::av_gettime() - start <= int64_t(ReadTimeout) * 1000) return 0;
    FFLogger().Log(this, llInfo,
                   start == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
}

bool TCustomDecoder::LoadFile(const std::string& FileName, const std::string& FormatName) {
    CheckLibraries();
    // Closing first means every early return below leaves the component without a file.
    CloseFile();
    if (!FScalerOpts) make_scaler_options(FScalerOpts, ScalerFlags);

    // Refused like a file that cannot be opened: the reason, not logged.
    if (const std::string refusal = file_name_refusal(FileName); !refusal.empty()) {
        FLastErrorMessage = refusal;
        RecreateOptionSets();
        return false;
    }

    const AVInputFormat* format = nullptr;
    if (!FormatName.empty()) {
        format = ff::av_find_input_format(FormatName.c_str());
        if (!format) {
            ReportError(Format("Unknown input format: %s", FormatName));
            RecreateOptionSets();
            CloseFile();
            return false;
        }
    }

    AVFormatContext* context = ff::avformat_alloc_context();
    if (!context) {
        FLastErrorMessage = error_text(FileName, AVERROR(ENOMEM));
        RecreateOptionSets();
        return false;
    }
    context->interrupt_callback.callback = &TCustomDecoder::InterruptCallback;
    context->interrupt_callback.opaque = this;

    // File names are UTF-8 already. On failure the library frees the context and clears it.
    IoStartTime = ff::av_gettime();
    // IoStartTime brackets only the blocking open and is reset to IoIdle before anything else can
    // fail.
    int ret = ff::avformat_open_input(&context, FileName.c_str(), format, FFormatOpts.ptr());
    IoStartTime = IoIdle;
    FOwnedContext.reset(context);
    FFormatContext = context;
    if (ret < 0) {
        FLastErrorMessage = error_text(FileName, ret);
        RecreateOptionSets();
        CloseFile();
        return false;
    }

    // The library removes the options it used, so any entry still present was not recognised. An
    // empty key with AV_DICT_IGNORE_SUFFIX walks every entry.
    const AVDictionaryEntry* e = nullptr;
    while ((e = ff::av_dict_get(FFormatOpts.get(), "", e, AV_DICT_IGNORE_SUFFIX)))
        FFLogger().Log(this, llError, "Option %s not found, ignored.", e->key);

    FFormatContext->flags |= AVFMT_FLAG_NONBLOCK;

    if (OnBeforeFindStreamInfo) {
        // A handler's error fails the load like any other step: LoadFile raises only for
        // missing libraries.
        std::string handler_error;
        try {
            // Synchronize makes this thread wait until the handler has run on the main thread, so
            // FFormatContext is still valid during the call.
            if (TriggerEventInMainThread && !IsMainThread())
                Synchronize([this] { OnBeforeFindStreamInfo(this, FFormatContext); });
            else
                OnBeforeFindStreamInfo(this, FFormatContext);
        } catch (const std::exception& e) {
            handler_error = e.what();
        } catch (...) {
            handler_error = "unknown exception";
        }
        if (!handler_error.empty()) {
            ReportError(Format("%s: OnBeforeFindStreamInfo failed: %s", FileName, handler_error));
            RecreateOptionSets();
            CloseFile();
            return false;
        }
    }

    // One option set per stream, each a copy of the codec options.
    const unsigned stream_count = FFormatContext->nb_streams;
    // Each stream gets its own copy of the codec options; clear() drops the copies right after the
    // probe.
    TDictionaryArray stream_opts(stream_count);
    for (unsigned i = 0; i < stream_count; ++i)
        ff::av_dict_copy(&stream_opts[i], FCodecOpts.get(), 0);
    IoStartTime = ff::av_gettime();
    ret = ff::avformat_find_stream_info(FFormatContext, stream_opts.data());
    IoStartTime = IoIdle;
    stream_opts.clear();
    if (ret < 0) {
        FLastErrorMessage = Format("%s: could not find codec parameters", FileName);
        RecreateOptionSets();
        CloseFile();
        return false;
    }
    // Probing may have left end-of-file or error marks on the byte stream; clearing them lets
    // later reads start fresh.
    if (FFormatContext->pb) {
        FFormatContext->pb->eof_reached = 0;
        FFormatContext->pb->error = 0;
    }

    // RefreshStreamInfo runs before AfterProbe, so the counts are ready when it runs. The option
    // sets are rebuilt only after AfterProbe has read the scaler flags from them.
    RefreshStreamInfo();
    AfterProbe();
    RecreateOptionSets();
    FFormatName = FormatName;
    return true;
}

void TCustomDecoder::CloseFile() {
    FFormatName.clear();
    // The pointer is cleared before the owner is reset, so an attached context is only forgotten
    // and never closed.
    FFormatContext = nullptr;
    FOwnedContext.reset();
    RefreshStreamInfo();
}

void TCustomDecoder::AttachFormatContext(AVFormatContext* context) {
    // Attaching the current context again does nothing, so CloseFile cannot free a context that is
    // then kept.
    if (context == FFormatContext) return;
    CheckLibraries();
    CloseFile();
    FFormatContext = context;
    RefreshStreamInfo();
}

void TCustomDecoder::RefreshStreamInfo() {
    FFileSize = -1;
    FStreamCount = FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
    FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
    if (!FFormatContext) return;

    // A negative size is an error code of the I/O layer, not a size.
    int64_t container_size = FFormatContext->pb ? ff::avio_size(FFormatContext->pb) : -1;
    // A positive I/O size wins. Otherwise, for a URL that stat finds as a regular file, its size
    // is used; anything else keeps -1 or 0. Example: a pipe gets -1 from avio_size and, not being
    // regular, stays -1.
    if (container_size < 0) container_size = -1;
    if (container_size > 0) {
        FFileSize = container_size;
    } else if (FFormatContext->url && FFormatContext->url[0]) {
        struct stat sb {};
        if (::stat(FFormatContext->url, &sb) == 0 && !S_ISDIR(sb.st_mode))
            FFileSize = S_ISREG(sb.st_mode) ? int64_t(sb.st_size) : container_size;
        else
            FFileSize = container_size;
    } else {
        FFileSize = container_size;
    }

    FStreamCount = int(FFormatContext->nb_streams);
    FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
    // Streams of other media types count only toward FStreamCount.
    for (int i = 0; i < FStreamCount; ++i) {
        switch (FFormatContext->streams[i]->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            ++FVideoStreamCount;
            if (FFirstVideoStreamIndex == -1) FFirstVideoStreamIndex = i;
            break;
        case AVMEDIA_TYPE_AUDIO:
            ++FAudioStreamCount;
            if (FFirstAudioStreamIndex == -1) FFirstAudioStreamIndex = i;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            ++FSubtitleStreamCount;
            if (FFirstSubtitleStreamIndex == -1) FFirstSubtitleStreamIndex = i;
            break;
        default:
            break;
        }
    }
}

void TCustomDecoder::GetFileStreamInfo(TFileStreamInfo& info) {
    info = TFileStreamInfo{};
    if (!FFormatContext) {
        ReportWarning("file not loaded.");
        return;
    }
    const AVFormatContext* fc = FFormatContext;
    const AVDictionary* md = fc->metadata;
    info.StartTime = fc->start_time;
    // Container times are already in microseconds, so only a missing duration is mapped, to -1.
    // StartTime keeps AV_NOPTS_VALUE, which equals NoTimeValue.
    info.Duration = fc->duration == AV_NOPTS_VALUE ? -1 : fc->duration;
    info.BitRate = ClampToInt(fc->bit_rate);
    // The container's timestamp field is gone; its creation time in microseconds replaces it.
    info.Timestamp = 0;
    const std::string created = metadata_value(md, "creation_time", "");
    int64_t created_us = 0;
    if (!created.empty() && ff::av_parse_time(&created_us, created.c_str(), 0) == 0)
        info.Timestamp = created_us;
    info.Year = MetadataNumber(metadata_value(md, "year", ""));
    info.Track = MetadataNumber(metadata_value(md, "track", ""));
    info.Title = metadata_value(md, "title", "");
    info.Author = metadata_value(md, "author", "");
    info.Copyright = metadata_value(md, "copyright", "");
    info.Comment = metadata_value(md, "comment", "");
    info.Album = metadata_value(md, "album", "");
    info.Genre = metadata_value(md, "genre", "");
}

// The stream asked for (the first of its kind for a negative index), or none after reporting why.
AVStream* TCustomDecoder::StreamForInfo(int StreamIndex, int first_index, int media_type,
                                        const char* kind) {
    if (!FFormatContext) {
        ReportWarning("file not loaded.");
        return nullptr;
    }
    // A negative index takes the cached first stream of the kind. Example: with video at 0 and
    // audio at 1, asking for video with index 1 reports "stream #1 is not video stream.".
    if (StreamIndex < 0) {
        StreamIndex = first_index;
        if (StreamIndex == -1) {
            ReportError(Format("no %s stream.", kind));
            return nullptr;
        }
    } else if (StreamIndex >= int(FFormatContext->nb_streams)) {
        ReportError(Format("stream index #%d is invalid.", StreamIndex));
        return nullptr;
    }
    AVStream* st = FFormatContext->streams[StreamIndex];
    if (st->codecpar->codec_type != media_type) {
        ReportError(Format("stream #%d is not %s stream.", StreamIndex, kind));
        return nullptr;
    }
    return st;
}

void TCustomDecoder::GetAudioStreamInfo(int StreamIndex, TAudioStreamInfo& info) {
    info = TAudioStreamInfo{};
    AVStream* st = StreamForInfo(StreamIndex, FFirstAudioStreamIndex, AVMEDIA_TYPE_AUDIO, "audio");
    if (!st) return;
    const AVCodecParameters* par = st->codecpar;
    // FillStreamTimes may repair the stream's time base in place.
    FillStreamTimes(st, info);
    info.Channels = par->ch_layout.nb_channels;
    info.SampleRate = par->sample_rate;
    info.SampleFormat = par->format;
}

void TCustomDecoder::GetVideoStreamInfo(int StreamIndex, TVideoStreamInfo& info) {
    info = TVideoStreamInfo{};
    AVStream* st = StreamForInfo(StreamIndex, FFirstVideoStreamIndex, AVMEDIA_TYPE_VIDEO, "video");
    if (!st) return;
    const AVCodecParameters* par = st->codecpar;
    FillStreamTimes(st, info);
    info.Height = par->height;
    info.Width = par->width;
    // Undefined for a zero height or a zero aspect denominator: 0 then.
    const AVRational sar = par->sample_aspect_ratio;
    // Example: a sample aspect of 4/3 on 720 x 576 gives 4/3 x 720 / 576 ≈ 1.667.
    info.DisplayAspect = par->height != 0 && sar.den != 0
                             ? float(double(sar.num) / sar.den * par->width / par->height)
                             : 0.0f;
    info.PixelFormat = par->format;
    // When either term of the average rate is 0, r_frame_rate is reported instead.
    const AVRational rate = st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0
                                ? st->avg_frame_rate
                                : st->r_frame_rate;
    info.FrameRateNum = rate.num;
    info.FrameRateDen = rate.den;
}

TFFDecoder::TFFDecoder(TObject* AOwner) : TCustomDecoder(AOwner) {}

TFFDecoder::~TFFDecoder() = default;

void TFFDecoder::RefreshStreamInfo() {
    TCustomDecoder::RefreshStreamInfo();
}

void TFFDecoder::ResetDecoding() {
    FVideoDecoder.reset();
    FAudioDecoder.reset();
    FResampler.reset();
    FFrame.reset();
    FVideoStreamIndex = -1;
    FAudioStreamIndex = -1;
}

// The decoding state is freed first; then the base closes the file and resets the counts.
void TFFDecoder::CloseFile() {
    ResetDecoding();
    TCustomDecoder::CloseFile();
}

void TFFDecoder::AfterProbe() {
    // Runs before RecreateOptionSets, while this load's scaler options still exist. A negative or
    // unreadable sws_flags leaves the converter's flags unchanged.
    int64_t flags = -1;
    if (ScalerOptions() && ff::av_opt_get_int(ScalerOptions(), "sws_flags", 0, &flags) >= 0 &&
        flags >= 0)
        FFormatConverter.ScaleFlags = int(flags);
}
