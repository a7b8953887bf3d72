// Engine options: the option table, the splitting of option strings, parsing, the handlers
// with their own syntax, presets, stream specifiers and the reset of the option context.
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

#include "src/core/FFLoad.h"
#include "src/core/FFUtils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <type_traits>

namespace {

// Numbers as the option parser reads them: the whole text must convert. Floating-point
// conversions follow the C library's current locale (the user's decimal separator once the
// program has set it).
bool ParseInt64(const std::string& s, int64_t& out) {
    // An empty text is refused up front; otherwise strtoll in base 10 must consume every
    // character. So " 5" passes, since strtoll skips leading blanks, but "5 " and "5k" fail, and a
    // value beyond long long range fails through ERANGE.
    if (s.empty()) return false;
    // Cleared because strtoll sets errno only on failure. A stale ERANGE from an earlier call
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

bool ParseInt(const std::string& s, int& out) {
    int64_t v = 0;
    // The range check runs on the 64-bit result, so "3000000000" is refused as an int instead of
    // wrapping.
    if (!ParseInt64(s, v) || v < INT_MIN || v > INT_MAX) return false;
    out = int(v);
    return true;
}

// Same whole-text rule as ParseInt64, through strtod in the current locale. "inf" and "nan"
// convert and are accepted.
bool ParseDouble(const std::string& s, double& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // ERANGE rejects overflow such as "1e400"; strtod may also set it on underflow.
    if (errno == ERANGE || end == s.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

bool ParseFloat(const std::string& s, float& out) {
    double v = 0;
    // Finite values beyond the largest float are refused. Infinities and NaN pass through as they
    // are.
    if (!ParseDouble(s, v) || (std::isfinite(v) && std::fabs(v) > 3.4028234663852886e38))
        return false;
    out = float(v);
    return true;
}

std::string IntegerError(const std::string& s) {
    return Format("'%s' is not a valid integer value", s);
}

std::string FloatError(const std::string& s) {
    return Format("'%s' is not a valid floating point value", s);
}

// Builds the range message, for example the vsync error for "5" reads "...was \"5\" which is not
// within -1 - 2".
std::string RangeError(const std::string& opt, const std::string& value, int64_t lo, int64_t hi) {
    return Format("The value for \"%s\" was \"%s\" which is not within %d - %d", opt, value, lo,
                  hi);
}

// Lines are joined with CRLF, the separator these messages use. An empty buffer gives the line
// alone.
std::string AppendLine(const std::string& buffer, const std::string& line) {
    return buffer.empty() ? line : buffer + "\r\n" + line;
}

// Formats the time in the local time zone into a 64-byte buffer, which holds the short formats
// passed here.
std::string LocalTimeText(time_t t, const char* fmt) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// rfind anchored at 0 only tests for a match at the very start.
bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Digits only (a stream index, a program id, an n-th stream).
bool ParseIndex(std::string_view s, long& out) {
    // At most nine digits, so the value (at most 999999999) cannot overflow a long. Signs, blanks
    // and empty text are refused.
    if (s.empty() || s.size() > 9) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

using TOptionValue = std::variant<std::string, bool, int, int64_t, float, double>;

}  // namespace

// --- the table ---------------------------------------------------------------------------

void TFFmpegContext::build_option_table() {
// Slot getters. CTX points at a field of the per-file options context, so a later use of the
// option overwrites an earlier one.
#define CTX(field)                                                                                 \
    [](TFFmpegContext&, TOptionsContext& o, const std::string&) -> TOptionSlot { return &o.field; }
// SPEC appends a (specifier, empty value) pair and returns the new value's address, so each use
// such as "-c:v x" adds an entry that later per-stream lookups choose among.
#define SPEC(field)                                                                                \
    [](TFFmpegContext&, TOptionsContext& o, const std::string& spec) -> TOptionSlot {              \
        o.field.push_back({spec, {}});                                                             \
        return &o.field.back().Value;                                                              \
    }
// GLOBAL points into GlobalOptions, which reset_options leaves alone, so these values carry over
// from one file to the next.
#define GLOBAL(field)                                                                              \
    [](TFFmpegContext& self, TOptionsContext&, const std::string&) -> TOptionSlot {                \
        return &self.GlobalOptions.field;                                                          \
    }
// VALUE entries store into a slot and have no handler. HANDLER entries have no slot and receive
// the raw argument text.
#define VALUE(name, flags, slot, help, argname)                                                    \
    { name, flags, slot, nullptr, help, argname }
#define HANDLER(name, flags, func, help, argname)                                                  \
    { name, flags, nullptr, &TFFmpegContext::func, help, argname }

    // Ignored names log a warning and succeed; placeholders succeed without a word.
    const auto ignored = [](const char* name) -> TOptionDef {
        return HANDLER(name, 0x800, opt_ignore, "informational option (ignored)", nullptr);
    };
    const auto placeholder = [](const char* name) -> TOptionDef {
        return HANDLER(name, 0x800, opt_placeholder, name, nullptr);
    };

    // Searched front to back by exact, case-sensitive name. Several names share a handler
    // ("loglevel" and "v") or a slot ("t" and "t_microsecond" both write RecordingTime). "default"
    // is the entry parse_option falls back to for any name not found.
    FOptionTable = {
        ignored("L"),
        ignored("h"),
        ignored("?"),
        ignored("help"),
        ignored("-help"),
        ignored("version"),
        ignored("formats"),
        ignored("codecs"),
        ignored("bsfs"),
        ignored("protocols"),
        ignored("filters"),
        ignored("pix_fmts"),
        ignored("sample_fmts"),
        HANDLER("loglevel", 0x1, opt_loglevel, "set libav* logging level", "loglevel"),
        HANDLER("v", 0x1, opt_loglevel, "set libav* logging level", "loglevel"),
        HANDLER("debug", 0x1, opt_debug, "set debug flags", "flags"),
        HANDLER("report", 0x0, opt_refused, "generate a report", nullptr),
        HANDLER("max_alloc", 0x1, opt_max_alloc, "set maximum size of a single allocated block",
                "bytes"),
        VALUE("f", 0x4009, CTX(Format), "force format", "fmt"),
        HANDLER("i", 0x801, opt_refused, "input file name", "filename"),
        VALUE("y", 0x2, GLOBAL(FileOverwrite), "overwrite output files", nullptr),
        VALUE("n", 0x2, GLOBAL(NoFileOverwrite), "do not overwrite output files", nullptr),
        VALUE("c", 0x8009, SPEC(CodecNames), "codec name", "codec"),
        VALUE("codec", 0x8009, SPEC(CodecNames), "codec name", "codec"),
        HANDLER("pre", 0x809, opt_refused, "preset name", "preset"),
        HANDLER("map", 0x2005, opt_map, "set input stream mapping",
                "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
        HANDLER("map_channel", 0x2005, opt_map_channel,
                "map an audio channel from one stream to another",
                "file.stream.channel[:syncfile.syncstream]"),
        VALUE("map_metadata", 0x8009, SPEC(MetadataMap),
              "set metadata information of outfile from infile",
              "outfile[,metadata]:infile[,metadata]"),
        VALUE("map_chapters", 0x4085, CTX(ChaptersInputFile), "set chapters mapping",
              "input_file_index"),
        VALUE("t", 0x14001, CTX(RecordingTime),
              "record or transcode \"duration\" seconds of audio/video", "duration"),
        VALUE("t_microsecond", 0x4401, CTX(RecordingTime), "t_microsecond", "microseconds"),
        VALUE("fs", 0x4401, CTX(LimitFileSize), "set the limit file size in bytes", "limit_size"),
        VALUE("ss", 0x14001, CTX(StartTime), "set the start time offset", "time_off"),
        VALUE("ss_microsecond", 0x4401, CTX(StartTime), "ss_microsecond", "microseconds"),
        VALUE("itsoffset", 0x14001, CTX(InputTSOffset), "set the input ts offset", "time_off"),
        VALUE("itsoffset_microsecond", 0x4401, CTX(InputTSOffset), "itsoffset_microsecond",
              "microseconds"),
        VALUE("itsscale", 0x28001, SPEC(TSScale), "set the input ts scale", "scale"),
        HANDLER("timestamp", 0x2001, opt_recording_timestamp,
                "set the recording timestamp ('now' to set the current time)", "time"),
        VALUE("metadata", 0x8009, SPEC(Metadata), "add metadata", "string=string"),
        HANDLER("dframes", 0x2001, opt_data_frames, "set the number of data frames to record",
                "number"),
        HANDLER("benchmark", 0x800, opt_refused, "add timings for benchmarking", nullptr),
        HANDLER("timelimit", 0x1, opt_refused, "set max runtime in seconds", "limit"),
        VALUE("dump", 0x6, GLOBAL(DoPktDump), "dump each input packet", nullptr),
        VALUE("hex", 0x6, GLOBAL(DoHexDump), "when dumping packets, also dump the payload",
              nullptr),
        VALUE("re", 0x4006, CTX(RateEmu), "read input at native frame rate", nullptr),
        VALUE("loop_input", 0x6, GLOBAL(LoopInput), "deprecated, use -loop", nullptr),
        VALUE("loop_output", 0x85, GLOBAL(LoopOutput), "deprecated, use -loop", nullptr),
        HANDLER("target", 0x2001, opt_target, "specify target file type", "type"),
        HANDLER("vsync", 0x5, opt_vsync, "video sync method", nullptr),
        VALUE("async", 0x85, GLOBAL(AudioSyncMethod), "audio sync method", nullptr),
        VALUE("adrift_threshold", 0x105, GLOBAL(AudioDriftThreshold), "audio drift threshold",
              "threshold"),
        VALUE("copyts", 0x6, GLOBAL(CopyTS), "copy timestamps", nullptr),
        VALUE("copytb", 0x85, GLOBAL(CopyTB), "copy input stream time base when stream copying",
              "mode"),
        VALUE("shortest", 0x6, GLOBAL(OptShortest), "finish encoding within shortest input",
              nullptr),
        VALUE("dts_delta_threshold", 0x105, GLOBAL(DTSDeltaThreshold),
              "timestamp discontinuity delta threshold", "threshold"),
        VALUE("xerror", 0x2, GLOBAL(ExitOnError), "exit on error", "error"),
        VALUE("copyinkf", 0x8006, SPEC(CopyInitialNonKeyFrames), "copy initial non-keyframes",
              nullptr),
        VALUE("frames", 0x8401, SPEC(MaxFrames), "set the number of frames to record", "number"),
        VALUE("tag", 0x8009, SPEC(CodecTags), "force codec tag/fourcc", "fourcc/tag"),
        VALUE("q", 0x28005, SPEC(QScale), "use fixed quality scale (VBR)", "q"),
        HANDLER("qscale", 0x2005, opt_qscale, "use fixed quality scale (VBR)", "q"),
        VALUE("filter", 0x8009, SPEC(Filters), "set stream filterchain", "filter_list"),
        VALUE("stats", 0x2, GLOBAL(PrintStats), "print progress report during encoding", nullptr),
        HANDLER("attach", 0x2001, opt_attach, "add an attachment to the output file", "filename"),
        VALUE("dump_attachment", 0x8009, SPEC(DumpAttachment), "extract an attachment into a file",
              "filename"),
        HANDLER("vframes", 0x2011, opt_video_frames, "set the number of video frames to record",
                "number"),
        VALUE("r", 0x8019, SPEC(FrameRates), "set frame rate (Hz value, fraction or abbreviation)",
              "rate"),
        VALUE("s", 0x8019, SPEC(FrameSizes), "set frame size (WxH or abbreviation)", "size"),
        VALUE("aspect", 0x8019, SPEC(FrameAspectRatios),
              "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
        VALUE("pix_fmt", 0x801d, SPEC(FramePixFmts), "set pixel format", "format"),
        VALUE("bits_per_raw_sample", 0x91, GLOBAL(BitsPerRawSample),
              "set the number of bits per raw sample", "number"),
        HANDLER("croptop", 0x11, opt_crop, "Removed, use the crop filter instead", "size"),
        HANDLER("cropbottom", 0x11, opt_crop, "Removed, use the crop filter instead", "size"),
        HANDLER("cropleft", 0x11, opt_crop, "Removed, use the crop filter instead", "size"),
        HANDLER("cropright", 0x11, opt_crop, "Removed, use the crop filter instead", "size"),
        HANDLER("padtop", 0x11, opt_pad, "Removed, use the pad filter instead", "size"),
        HANDLER("padbottom", 0x11, opt_pad, "Removed, use the pad filter instead", "size"),
        HANDLER("padleft", 0x11, opt_pad, "Removed, use the pad filter instead", "size"),
        HANDLER("padright", 0x11, opt_pad, "Removed, use the pad filter instead", "size"),
        HANDLER("padcolor", 0x11, opt_pad, "Removed, use the pad filter instead", "color"),
        VALUE("intra", 0x16, GLOBAL(IntraOnly), "deprecated use -g 1", nullptr),
        VALUE("vn", 0x4012, CTX(VideoDisable), "disable video", nullptr),
        VALUE("vdt", 0x95, GLOBAL(VideoDiscard), "discard threshold", "n"),
        VALUE("rc_override", 0x801d, SPEC(RCOverrides),
              "rate control override for specific intervals", "override"),
        HANDLER("vcodec", 0x2011, opt_video_codec, "force video codec ('copy' to copy stream)",
                "codec"),
        VALUE("sameq", 0x12, GLOBAL(SameQuant), "use same quantizer as source (implies VBR)",
              nullptr),
        VALUE("same_quant", 0x12, GLOBAL(SameQuant), "use same quantizer as source (implies VBR)",
              nullptr),
        HANDLER("pass", 0x11, opt_pass, "select the pass number (1 or 2)", "n"),
        HANDLER("passlogfile", 0x11, opt_passlogfile, "select two pass log file name prefix",
                "prefix"),
        VALUE("deinterlace", 0x16, GLOBAL(DoDeinterlace), "deinterlace pictures", nullptr),
        VALUE("psnr", 0x16, GLOBAL(DoPSNR), "calculate PSNR of compressed frames", nullptr),
        HANDLER("vstats", 0x14, opt_vstats, "dump video coding statistics to file", nullptr),
        HANDLER("vstats_file", 0x15, opt_vstats_file, "dump video coding statistics to file",
                "file"),
        HANDLER("vf", 0x2011, opt_video_filters, "video filters", "filter list"),
        VALUE("intra_matrix", 0x801d, SPEC(IntraMatrices), "specify intra matrix coeffs", "matrix"),
        VALUE("inter_matrix", 0x801d, SPEC(InterMatrices), "specify inter matrix coeffs", "matrix"),
        VALUE("top", 0x8095, SPEC(TopFieldFirst), "top=1/bottom=0/auto=-1 field first", ""),
        VALUE("dc", 0x95, GLOBAL(IntraDCPrecision), "intra_dc_precision", "precision"),
        HANDLER("vtag", 0x2015, opt_video_tag, "force video tag/fourcc", "fourcc/tag"),
        VALUE("qphist", 0x16, GLOBAL(QPHist), "show QP histogram", nullptr),
        VALUE("force_fps", 0x8016, SPEC(ForceFPS),
              "force the selected framerate, disable the best supported framerate selection",
              nullptr),
        HANDLER("streamid", 0x2005, opt_streamid, "set the value of an outfile streamid",
                "streamIndex:value"),
        VALUE("force_key_frames", 0x801d, SPEC(ForcedKeyFrames),
              "force key frames at specified timestamps", "timestamps"),
        HANDLER("b", 0x2011, opt_bitrate, "video bitrate (please use -b:v)", "bitrate"),
        HANDLER("aframes", 0x2021, opt_audio_frames, "set the number of audio frames to record",
                "number"),
        HANDLER("aq", 0x2021, opt_audio_qscale, "set audio quality (codec-specific)", "quality"),
        VALUE("ar", 0x80a1, SPEC(AudioSampleRate), "set audio sampling rate (in Hz)", "rate"),
        VALUE("ac", 0x80a1, SPEC(AudioChannels), "set number of audio channels", "channels"),
        VALUE("an", 0x4022, CTX(AudioDisable), "disable audio", nullptr),
        HANDLER("acodec", 0x2021, opt_audio_codec, "force audio codec ('copy' to copy stream)",
                "codec"),
        HANDLER("atag", 0x2025, opt_audio_tag, "force audio tag/fourcc", "fourcc/tag"),
        VALUE("vol", 0xa1, GLOBAL(AudioVolume), "change audio volume (256=normal)", "volume"),
        VALUE("sample_fmt", 0x802d, SPEC(SampleFmts), "set sample format", "format"),
        VALUE("rmvol", 0x8121, SPEC(RematrixVolume), "rematrix volume (as factor)", "volume"),
        VALUE("sn", 0x4202, CTX(SubtitleDisable), "disable subtitle", nullptr),
        HANDLER("scodec", 0x2201, opt_subtitle_codec,
                "force subtitle codec ('copy' to copy stream)", "codec"),
        HANDLER("stag", 0x2205, opt_subtitle_tag, "force subtitle tag/fourcc", "fourcc/tag"),
        HANDLER("vc", 0x55, opt_video_channel, "deprecated, use -channel", "channel"),
        HANDLER("tvstd", 0x55, opt_video_standard, "deprecated, use -standard", "standard"),
        VALUE("isync", 0x46, GLOBAL(InputSync), "this option is deprecated and does nothing", ""),
        VALUE("muxdelay", 0x4105, CTX(MuxMaxDelay), "set the maximum demux-decode delay",
              "seconds"),
        VALUE("muxpreload", 0x4105, CTX(MuxPreload), "set the initial demux-decode delay",
              "seconds"),
        VALUE("bsf", 0x8009, SPEC(BitstreamFilters), "A comma-separated list of bitstream filters",
              "bitstream_filters"),
        HANDLER("absf", 0x2025, opt_audio_bsf, "deprecated", "audio bitstream_filters"),
        HANDLER("vbsf", 0x2015, opt_video_bsf, "deprecated", "video bitstream_filters"),
        HANDLER("apre", 0x2025, opt_preset, "set the audio options to the indicated preset",
                "preset"),
        HANDLER("vpre", 0x2015, opt_preset, "set the video options to the indicated preset",
                "preset"),
        HANDLER("spre", 0x2205, opt_preset, "set the subtitle options to the indicated preset",
                "preset"),
        HANDLER("fpre", 0x2005, opt_preset, "set options from indicated preset file", "filename"),
        HANDLER("dcodec", 0x3001, opt_data_codec, "force data codec ('copy' to copy stream)",
                "codec"),
        VALUE("dn", 0x4012, CTX(DataDisable), "disable data", nullptr),
        HANDLER("vhook", 0x15, opt_vhook, "insert video processing module", "module"),
        HANDLER("VideoHookBitsPixel", 0x15, opt_hook_bits_pixel, "VideoHookBitsPixel", "bpp"),
        HANDLER("TimeStart", 0x2005, opt_time_start, "TimeStart", nullptr),
        HANDLER("timestart", 0x2005, opt_time_start, "timestart", nullptr),
        HANDLER("TimeLength", 0x2005, opt_time_length, "TimeLength", nullptr),
        HANDLER("timelength", 0x2005, opt_time_length, "timelength", nullptr),
        placeholder("AudioHook"),
        placeholder("VideoInputHook"),
        placeholder("VideoOutputHook"),
        placeholder("FrameInputHook"),
        placeholder("FrameOutputHook"),
        placeholder("Join"),
        HANDLER("default", 0x35, opt_default_handler, "generic catch all option", ""),
    };
#undef CTX
#undef SPEC
#undef GLOBAL
#undef VALUE
#undef HANDLER
}

// Everything from the first colon is cut off before the search, so "c:v" and "codec:a:1" find "c"
// and "codec". Null when nothing matches.
const TOptionDef* TFFmpegContext::find_option(std::string_view name) const {
    name = name.substr(0, name.find(':'));
    for (const TOptionDef& d : FOptionTable)
        if (name == d.Name) return &d;
    return nullptr;
}

// --- the option context ------------------------------------------------------------------

void TFFmpegContext::reset_options(bool is_input, bool recreate_sws) {
    // The table is built on first use, so the first reset also prepares option lookup.
    if (FOptionTable.empty()) build_option_table();
    // After an input file the recording time survives into the fresh context; after an output it
    // is cleared with everything else.
    const int64_t recording_time = OptionsContext.RecordingTime;
    OptionsContext = TOptionsContext{};
    if (is_input) OptionsContext.RecordingTime = recording_time;
    // The library option dictionaries gathered by opt_default are dropped too, so each file starts
    // with none.
    CodecOpts.reset();
    FormatOpts.reset();
    SwsOpts.reset();
    // A 16x16 YUV420P bicubic scaler context serves as the object that opt_default sets scaler
    // options on. Without it those options fail with ENOMEM.
    if (recreate_sws)
        SwsOpts.reset(ff::sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr));
}

// --- splitting ---------------------------------------------------------------------------

// The older C-runtime rules: 2n backslashes before a quote give n and a quote character,
// 2n+1 give n and a literal quote; inside a quoted part "" gives a literal quote and ends the
// part. UTF-8 bytes of multi-byte characters are all 0x80 or above, so they never pass for a
// quote, backslash or blank and need no special treatment.
std::vector<std::string> TCustomFFmpeg::SplitOptionString(const std::string& text) {
    // For example the text -metadata "title=A B" -y gives three arguments: -metadata, title=A B
    // and -y.
    std::vector<std::string> args;
    const char* p = text.c_str();
    bool inquote = false;
    for (;;) {
        // Blanks and tabs separate arguments. An empty or all-blank text gives no arguments.
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0') break;
        std::string arg;
        for (;;) {
            bool copychar = true;
            size_t numslash = 0;
            // Backslashes are counted, not copied, until it is known whether a quote follows them.
            while (*p == '\\') {
                ++p;
                ++numslash;
            }
            if (*p == '"') {
                // Two backslashes and a quote give one backslash and toggle quoting. Three
                // backslashes and a quote give one backslash and a literal quote.
                if (numslash % 2 == 0) {
                    // "a""b" gives a"b. The pair yields one quote, and since inquote still
                    // toggles, the quoted part ends there.
                    if (inquote && p[1] == '"')
                        ++p;  // a pair inside a quoted part: one literal quote
                    else
                        copychar = false;
                    inquote = !inquote;
                }
                numslash /= 2;
            }
            // Backslashes not followed by a quote stay as they are, so a\b keeps its backslash.
            arg.append(numslash, '\\');
            // A blank ends the argument only outside quotes. An unterminated quote runs to the end
            // of the text.
            if (*p == '\0' || (!inquote && (*p == ' ' || *p == '\t'))) break;
            if (copychar) arg += *p;
            ++p;
        }
        // inquote can only still be true at the end of the text, so each new argument starts
        // unquoted.
        args.push_back(std::move(arg));
    }
    return args;
}

// --- parsing -----------------------------------------------------------------------------

void TFFmpegContext::set_library_log_level(int level) {
    // The logger filters library lines by its own copy of the level: set both.
    FFLogger().SetLogLevel(LibraryToLogLevel(level));
    // The library's own level is set as well, so it filters at its source too.
    ff::av_log_set_level(level);
}

// Logs the message, keeps it as ErrorMessage for the caller's report, and returns the code so a
// handler can return the call directly.
int TFFmpegContext::handler_error(TLogLevel level, const std::string& msg, int code) {
    FFLogger().Log(&Engine, level, msg);
    ErrorMessage = msg;
    return code;
}

// Returns how many following arguments the option consumed (1 or 0) or a negative code. Conversion
// errors of slot options raise instead.
int TFFmpegContext::parse_option(TOptionsContext& o, const std::string& opt,
                                 const std::string* arg) {
    const TOptionDef* po = find_option(opt);
    bool bool_value = true;
    // A name found only after a "no" prefix is the negated form of a boolean option: "nostats"
    // stores false into PrintStats. A "no" form of a non-boolean option is refused rather than
    // passed to the catch-all.
    if (!po && StartsWith(opt, "no")) {
        if (const TOptionDef* rest = find_option(std::string_view(opt).substr(2))) {
            if (!(rest->Flags & ofBool)) {
                return handler_error(llError, Format("Unrecognized option \"%s\"", opt),
                                     AVERROR(EINVAL));
            }
            po = rest;
            bool_value = false;
        }
    }
    // Anything still unknown goes to the catch-all "default" entry, which offers it to the
    // libraries' option tables.
    if (!po) po = find_option("default");
    // A missing argument is reported before any conversion, so a trailing "-ss" fails here.
    if ((po->Flags & ofHasArg) && !arg)
        return handler_error(llError, Format("Missing argument for option \"%s\"", opt),
                             AVERROR(EINVAL));
    // Options without an argument see an empty string.
    static const std::string none;
    const std::string& a = arg ? *arg : none;

    // A handler decides over the value flags: "pre" carries the String bit but is refused.
    if (!po->Handler) {
        TOptionValue value;
        const uint32_t f = po->Flags;
        // The first matching value bit decides the kind, in this order. An entry with none of them
        // is read as a double.
        if (f & ofString) {
            value = a;
        } else if (f & ofBool) {
            value = bool_value;
        } else if (f & ofInt) {
            int v = 0;
            if (!ParseInt(a, v)) raise_error_fmt("Expected integer for %s but found %s", opt, a);
            value = v;
        } else if (f & ofInt64) {
            int64_t v = 0;
            if (!ParseInt64(a, v)) raise_error_fmt("Expected int64 for %s but found %s", opt, a);
            value = v;
        } else if (f & ofTime) {
            int64_t us = 0;
            if (ff::av_parse_time(&us, a.c_str(), 1) < 0)
                raise_error_fmt("Invalid %s specification for %s: %s", "duration", opt, a);
            value = us;
        } else if (f & ofFloat) {
            float v = 0;
            if (!ParseFloat(a, v)) raise_error_fmt("Expected float for %s but found %s", opt, a);
            value = v;
        } else {
            double v = 0;
            if (!ParseDouble(a, v)) raise_error_fmt("Expected double for %s but found %s", opt, a);
            value = v;
        }
        // The value is converted before the slot exists, so a failure leaves no empty pair.
        const size_t colon = opt.find(':');
        // The specifier is everything after the first colon: "c:v:0" gives "v:0", and "c" gives an
        // empty one.
        const std::string spec = colon == std::string::npos ? std::string() : opt.substr(colon + 1);
        const TOptionSlot slot = po->Slot(*this, o, spec);
        // The slot's type must match the converted kind exactly. A mismatch means the table
        // entry's flags and its slot disagree, and it is thrown as an assertion rather than
        // stored.
        std::visit(
            [&](auto* dest) {
                using T = std::remove_pointer_t<decltype(dest)>;
                if (const T* v = std::get_if<T>(&value))
                    *dest = *v;
                else
                    throw EAssertionFailed(Format("Option table entry \"%s\" stores another kind",
                                                  std::string(po->Name)));
            },
            slot);
    } else {
        // Cleared so that the handler's own message, if any, comes first in ErrorMessage, followed
        // by the "Failed to set value" line.
        ErrorMessage.clear();
        const int ret = (this->*po->Handler)(o, opt, a);
        if (ret < 0) {
            const std::string line = Format("Failed to set value \"%s\" for option \"%s\"", a, opt);
            ErrorMessage = AppendLine(ErrorMessage, line);
            ff::av_log(nullptr, AV_LOG_ERROR, "%s\n", line.c_str());
            return ret;
        }
    }
    // A handler's own non-negative result is not counted. Consumption depends only on the entry's
    // argument flag.
    return (po->Flags & ofHasArg) ? 1 : 0;
}

// Parses an option string into the current options context and raises on the first failure with
// the gathered error text.
void TFFmpegContext::ParseOptions(const std::string& text) {
    if (text.empty()) return;
    FFLogger().Log(&Engine, llInfo, "ParseOptions: " + text);
    const std::vector<std::string> args = TCustomFFmpeg::SplitOptionString(text);

    // The log level holds while the rest is parsed, so it is applied first.
    const auto locate = [&](const char* name) -> int {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.size() < 2 || a[0] != '-') continue;
            const std::string cur = a.substr(1);
            const TOptionDef* po = find_option(cur);
            if (!po && StartsWith(cur, "no")) po = find_option(std::string_view(cur).substr(2));
            // Compared by the entry's name, so "-loglevel:x" counts too. Returns -1 when the
            // option is absent.
            if (po && std::strcmp(po->Name, name) == 0) return int(i);
            // Unknown names go to the catch-all, which takes an argument.
            if (!po || (po->Flags & ofHasArg)) ++i;
        }
        return -1;
    };
    // "loglevel" wins over "v" when both appear.
    int idx = locate("loglevel");
    if (idx < 0) idx = locate("v");
    // Applied early only when its value exists. A trailing "-loglevel" is left for the main loop
    // to report.
    if (idx >= 0 && size_t(idx) + 1 < args.size()) {
        ErrorMessage.clear();
        opt_loglevel(OptionsContext, "loglevel", args[idx + 1]);
    }

    ErrorMessage.clear();
    int ret = 0;
    // Arguments are taken in order; each option advances past itself and the arguments it
    // consumed.
    for (size_t i = 0; i < args.size();) {
        const std::string& a = args[i];
        // A lone "-" or a word without a leading dash is not an option, and the whole string
        // fails.
        if (a.size() > 1 && a[0] == '-') {
            const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
            ret = parse_option(OptionsContext, a.substr(1), next);
            if (ret < 0) break;
            i += 1 + size_t(ret);
        } else {
            ErrorMessage =
                a.empty() ? "Failed to parse options" : "Failed to parse options on " + a;
            ret = -1;
            break;
        }
    }
    // When nothing recorded a message, the code is turned into text instead.
    if (ret < 0)
        raise_error(ErrorMessage.empty() ? error_text("Failed to parse options", ret)
                                         : ErrorMessage);
}

// Codec names go through their handlers, matched case-insensitively, which also set the global
// forced codecs. Every other line is offered only to the libraries, so table options such as "s"
// or "r" cannot be set from a preset.
int TFFmpegContext::apply_preset_line(TOptionsContext& o, const std::string& name,
                                      const std::string& value) {
    const std::string key = LowerCase(name);
    if (key == "acodec") return opt_audio_codec(o, name, value);
    if (key == "vcodec") return opt_video_codec(o, name, value);
    if (key == "scodec") return opt_subtitle_codec(o, name, value);
    if (key == "dcodec") return opt_data_codec(o, name, value);
    return opt_default(name, value);
}

// Preset text holds name=value lines separated by CR, LF, CRLF or the literal token "<CRLF>".
// Blank lines and lines starting with "#" are skipped, and the first bad line raises.
void TFFmpegContext::ParsePresets(const std::string& text) {
    if (text.empty()) return;
    FFLogger().Log(&Engine, llInfo, "ParsePresets: " + text);
    std::string t = Trim(text);
    std::string lf;
    // A lone CR and a CRLF pair each become one LF, so "a=1\r\nb=2\rc=3" gives three lines.
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r') {
            lf += '\n';
            if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
        } else {
            lf += t[i];
        }
    }
    for (size_t pos; (pos = lf.find("<CRLF>")) != std::string::npos;)
        lf.replace(pos, 6, "\n");

    size_t start = 0;
    // "<=" lets the text after the last LF, or a text without any LF, be read as a line. A
    // trailing LF yields an empty line, which is skipped.
    while (start <= lf.size()) {
        size_t end = lf.find('\n', start);
        if (end == std::string::npos) end = lf.size();
        const std::string line = Trim(std::string_view(lf).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // The name ends at the first "=", so "x=a=b" sets x to "a=b". A line without "=" has an
        // empty value and is refused.
        const size_t eq = line.find('=');
        const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (name.empty() || value.empty()) raise_error_fmt("Invalid syntax: \"%s\"", line);
        ErrorMessage.clear();
        if (apply_preset_line(OptionsContext, name, value) < 0) {
            const std::string msg = Format(
                "Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"", line, name, value);
            FFLogger().Log(&Engine, llError, msg);
            ErrorMessage = AppendLine(ErrorMessage, msg);
            raise_error(ErrorMessage);
        }
    }
}

// --- the catch-all -----------------------------------------------------------------------

int TFFmpegContext::opt_default(const std::string& opt, const std::string& arg) {
    // The specifier is removed, and the name cut to 127 bytes, only for the codec lookup. The
    // dictionaries store the option under its full name, so "b:v" stays "b:v" for per-stream
    // matching later.
    std::string stripped = opt.substr(0, opt.find(':'));
    if (stripped.size() > 127) stripped.resize(127);
    const AVClass* cc = ff::avcodec_get_class();
    const AVClass* fc = ff::avformat_get_class();
    const AVClass* sc = ff::sws_get_class();
    const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    const auto dict_flags = [](const AVOption* o) {
        // Flag-type options are appended, so "+a" given once and "+b" given later both remain.
        return o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0;
    };

    const AVOption* oc = ff::av_opt_find(&cc, stripped.c_str(), nullptr, 0, search);
    // A codec option with a one-letter "a", "s" or "v" prefix is retried without it, so "ab" finds
    // "b". The stored key keeps the name as given.
    if (!oc && stripped.size() > 1 && std::strchr("asv", stripped[0]))
        oc = ff::av_opt_find(&cc, stripped.c_str() + 1, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    if (oc) {
        if (const int r =
                ff::av_dict_set(CodecOpts.ptr(), opt.c_str(), arg.c_str(), dict_flags(oc));
            r < 0)
            return r;
    }
    // Format and scaler lookups use the full name, specifier included.
    const AVOption* of = ff::av_opt_find(&fc, opt.c_str(), nullptr, 0, search);
    if (of) {
        if (const int r =
                ff::av_dict_set(FormatOpts.ptr(), opt.c_str(), arg.c_str(), dict_flags(of));
            r < 0)
            return r;
    }
    const AVOption* os = ff::av_opt_find(&sc, opt.c_str(), nullptr, 0, search);
    if (os) {
        // Scaler options are applied at once to the context reset_options made, not gathered in a
        // dictionary.
        const int r =
            SwsOpts ? ff::av_opt_set(SwsOpts.get(), opt.c_str(), arg.c_str(), 0) : AVERROR(ENOMEM);
        if (r < 0) return handler_error(llError, Format("Error setting option \"%s\"", opt), r);
    }
    // A name known to several option tables is set in each of them. Only a name none of them knows
    // fails.
    if (oc || of || os) return 0;
    return handler_error(llError, Format("Unrecognized option \"%s\"", opt),
                         AVERROR_OPTION_NOT_FOUND);
}

int TFFmpegContext::opt_default_handler(TOptionsContext&, const std::string& opt,
                                        const std::string& arg) {
    return opt_default(opt, arg);
}

// --- stream specifiers -------------------------------------------------------------------

int TFFmpegContext::check_stream_specifier(AVFormatContext* s, AVStream* st,
                                           const std::string& spec) {
    const auto invalid = [&] {
        FFLogger().Log(&Engine, llError, Format("Invalid stream specifier: \"%s\"", spec));
        return AVERROR(EINVAL);
    };
    // Returns 1 for a match, 0 for none and, after logging, a negative code for a malformed
    // specifier. An empty specifier matches every stream.
    if (spec.empty()) return 1;
    const char c = spec[0];
    long n = 0;
    // A bare number matches the stream with that index.
    if (c >= '0' && c <= '9') {
        if (!ParseIndex(spec, n)) return invalid();
        return st->index == n ? 1 : 0;
    }
    // A type letter ("t" for attachments) matches every stream of that type. "a:1" matches only
    // the second audio stream: for streams video, audio, audio, the count reaches 1 at stream 2.
    if (std::strchr("vasdt", c)) {
        const AVMediaType type = c == 'v'   ? AVMEDIA_TYPE_VIDEO
                                 : c == 'a' ? AVMEDIA_TYPE_AUDIO
                                 : c == 's' ? AVMEDIA_TYPE_SUBTITLE
                                 : c == 'd' ? AVMEDIA_TYPE_DATA
                                            : AVMEDIA_TYPE_ATTACHMENT;
        const bool nth = spec.size() > 1;
        // Malformed forms such as "a1" or "a:" are refused before the type is compared, so they
        // fail even against streams of another type.
        if (nth && (spec[1] != ':' || !ParseIndex(std::string_view(spec).substr(2), n)))
            return invalid();
        if (st->codecpar->codec_type != type) return 0;
        if (!nth) return 1;
        long k = 0;
        for (unsigned i = 0; i < s->nb_streams; ++i) {
            if (s->streams[i]->codecpar->codec_type != type) continue;
            if (k++ == n) return s->streams[i] == st ? 1 : 0;
        }
        return 0;
    }
    // "p:ID" matches every stream of program ID; "p:ID:N" matches only the program's N-th stream,
    // counted in the program's own stream list.
    if (c == 'p' && spec.size() > 2 && spec[1] == ':') {
        const std::string_view rest = std::string_view(spec).substr(2);
        const size_t colon = rest.find(':');
        long id = 0;
        long index = -1;
        if (!ParseIndex(rest.substr(0, colon), id)) return invalid();
        if (colon != std::string_view::npos && !ParseIndex(rest.substr(colon + 1), index))
            return invalid();
        for (unsigned i = 0; i < s->nb_programs; ++i) {
            const AVProgram* p = s->programs[i];
            if (p->id != id) continue;
            if (index >= 0) {
                // An index past the program's list matches nothing.
                if (unsigned(index) >= p->nb_stream_indexes) return 0;
                return p->stream_index[index] == unsigned(st->index) ? 1 : 0;
            }
            for (unsigned j = 0; j < p->nb_stream_indexes; ++j)
                if (p->stream_index[j] == unsigned(st->index)) return 1;
        }
        return 0;
    }
    // Any other leading character makes the specifier invalid.
    return invalid();
}

void TFFmpegContext::raise_stream_specifier_error(int code) {
    raise_error(error_text("check_stream_specifier", code));
}

// --- handlers ----------------------------------------------------------------------------

int TFFmpegContext::opt_ignore(TOptionsContext&, const std::string& opt, const std::string&) {
    // Informational options are accepted with a warning and change nothing.
    FFLogger().Log(&Engine, llWarning, Format("options \"%s\" not supported, ignore", opt));
    return 0;
}

int TFFmpegContext::opt_placeholder(TOptionsContext&, const std::string&, const std::string&) {
    return 0;
}

// Refused options fail the parse with an error message.
int TFFmpegContext::opt_refused(TOptionsContext&, const std::string& opt, const std::string&) {
    return handler_error(llError, Format("options \"%s\" not supported", opt));
}

// Accepts a level name from the list or any integer, which is passed to the library unchanged. On
// failure the message lists the names, one per line.
int TFFmpegContext::opt_loglevel(TOptionsContext&, const std::string&, const std::string& arg) {
    static const struct {
        const char* name;
        int level;
    } levels[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
                  {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
                  {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}};
    for (const auto& l : levels) {
        if (arg == l.name) {
            set_library_log_level(l.level);
            return 0;
        }
    }
    int level = 0;
    if (ParseInt(arg, level)) {
        set_library_log_level(level);
        return 0;
    }
    std::string msg =
        Format("Invalid loglevel \"%s\". Possible levels are numbers or:", arg) + "\r\n";
    for (const auto& l : levels)
        msg += Format("\"%s\"", l.name) + "\r\n";
    return handler_error(llError, msg);
}

// The log level changes first, then the value goes to the libraries' "debug" option. A rejected
// value still leaves the level at debug.
int TFFmpegContext::opt_debug(TOptionsContext&, const std::string&, const std::string& arg) {
    set_library_log_level(AV_LOG_DEBUG);
    return opt_default("debug", arg);
}

// A negative or non-integer value is refused. Otherwise it becomes the library's limit, in bytes,
// for a single allocation.
int TFFmpegContext::opt_max_alloc(TOptionsContext&, const std::string&, const std::string& arg) {
    int64_t v = 0;
    if (!ParseInt64(arg, v) || v < 0)
        return handler_error(llFatal, Format("Invalid max_alloc \"%s\".", arg));
    ff::av_max_alloc(size_t(v));
    return 0;
}

// Syntax is [-]file[:spec][,syncfile[:spec]]. For example "0:a,1:v" maps every audio stream of
// input 0, each synced to the first video stream of input 1.
int TFFmpegContext::opt_map(TOptionsContext& o, const std::string&, const std::string& arg) {
    std::string map = arg;
    const bool negative = !map.empty() && map[0] == '-';
    if (negative) map.erase(0, 1);
    // Counts only the streams known when the file was opened, even if the demuxer has added
    // streams since.
    const auto streams_of = [&](int file) {
        const TInputFile& f = *InputFiles[size_t(file)];
        return std::min<int>(f.StreamCount, int(f.Context->nb_streams));
    };

    int sync_file = -1, sync_stream = -1;
    if (const size_t comma = map.find(','); comma != std::string::npos) {
        const std::string sync = map.substr(comma + 1);
        map.erase(comma);
        char* end = nullptr;
        // strtol reads the sync file index, and the character after it is dropped as the
        // specifier's colon.
        sync_file = int(std::strtol(sync.c_str(), &end, 0));
        if (sync_file < 0 || sync_file >= int(InputFiles.size()))
            raise_error_fmt("Invalid sync file index: %d.", sync_file);
        std::string spec = end;
        if (!spec.empty()) spec.erase(0, 1);  // the ":" before the specifier
        AVFormatContext* ctx = InputFiles[size_t(sync_file)]->Context.get();
        // The first matching stream becomes the sync stream for every map this call adds.
        for (int i = 0; i < streams_of(sync_file); ++i) {
            if (check_stream_specifier(ctx, ctx->streams[i], spec) == 1) {
                sync_stream = i;
                break;
            }
        }
        if (sync_stream < 0)
            raise_error_fmt("Sync stream specification in map %s does not match any streams.", arg);
    }

    char* end = nullptr;
    // A text without leading digits reads as file 0, with the whole text then taken as the
    // specifier.
    const int file = int(std::strtol(map.c_str(), &end, 0));
    if (file < 0 || file >= int(InputFiles.size()))
        raise_error_fmt("Invalid input file index: %d.", file);
    const std::string spec = *end == ':' ? std::string(end + 1) : std::string(end);
    AVFormatContext* ctx = InputFiles[size_t(file)]->Context.get();

    // A negative map adds nothing. It disables entries already in this context whose file and
    // specifier match.
    if (negative) {
        for (TStreamMap& m : o.StreamMaps) {
            if (m.FileIndex == file &&
                check_stream_specifier(ctx, ctx->streams[m.StreamIndex], spec) > 0)
                m.Disabled = true;
        }
    } else {
        for (int i = 0; i < streams_of(file); ++i) {
            if (check_stream_specifier(ctx, ctx->streams[i], spec) <= 0) continue;
            TStreamMap m;
            m.FileIndex = file;
            m.StreamIndex = i;
            // Without a sync part each stream syncs to itself.
            m.SyncFileIndex = sync_file >= 0 ? sync_file : file;
            m.SyncStreamIndex = sync_file >= 0 ? sync_stream : i;
            o.StreamMaps.push_back(m);
        }
    }
    // Checked over the whole list, not just this call's additions.
    if (o.StreamMaps.empty()) raise_error_fmt("Stream map \"%s\" matches no streams.", arg);
    return 0;
}

// Accepts "-1" or "-1:ofile.ostream" for a muted channel, else
// "file.stream.channel[:ofile.ostream]".
int TFFmpegContext::opt_map_channel(TOptionsContext& o, const std::string&,
                                    const std::string& arg) {
    TAudioChannelMap m;
    // For "0.1.2:0.0" this parse stops at the first "." with n = 1, but the channel read is 0, not
    // -1, so the second form parses all five numbers.
    int n = std::sscanf(arg.c_str(), "%d:%d.%d", &m.ChannelIndex, &m.OFileIndex, &m.OStreamIndex);
    // A mute form needs both output numbers or none. "-1:0" gives n = 2 here and then fails the
    // second parse.
    if ((n == 1 || n == 3) && m.ChannelIndex == -1) {
        m.FileIndex = m.StreamIndex = -1;
        if (n == 1) m.OFileIndex = m.OStreamIndex = -1;
        o.AudioChannelMaps.push_back(m);
        return 0;
    }
    // Cleared so values from the first attempt cannot leak into the second.
    m = TAudioChannelMap{};
    n = std::sscanf(arg.c_str(), "%d.%d.%d:%d.%d", &m.FileIndex, &m.StreamIndex, &m.ChannelIndex,
                    &m.OFileIndex, &m.OStreamIndex);
    if (n != 3 && n != 5)
        raise_error("Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]");
    // Without the output part both output indexes are -1.
    if (n != 5) m.OFileIndex = m.OStreamIndex = -1;

    // Validated in order: input file, stream among those known at open, audio type, then channel
    // within the stream's channel count.
    if (m.FileIndex < 0 || m.FileIndex >= int(InputFiles.size()))
        raise_error_fmt("mapchan: invalid input file index: %d", m.FileIndex);
    const TInputFile& f = *InputFiles[size_t(m.FileIndex)];
    if (m.StreamIndex < 0 ||
        m.StreamIndex >= std::min<int>(f.StreamCount, int(f.Context->nb_streams)))
        raise_error_fmt("mapchan: invalid input file stream index #%d.%d", m.FileIndex,
                        m.StreamIndex);
    const AVStream* st = f.Context->streams[m.StreamIndex];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        raise_error_fmt("mapchan: stream #%d.%d is not an audio stream.", m.FileIndex,
                        m.StreamIndex);
    if (m.ChannelIndex < 0 || m.ChannelIndex >= st->codecpar->ch_layout.nb_channels)
        raise_error_fmt("mapchan: invalid audio channel #%d.%d.%d", m.FileIndex, m.StreamIndex,
                        m.ChannelIndex);
    o.AudioChannelMaps.push_back(m);
    return 0;
}

// The date is parsed as an absolute time in microseconds, rendered as local date and time plus the
// zone text, and added as a "creation_time" metadata entry with an empty specifier.
int TFFmpegContext::opt_recording_timestamp(TOptionsContext& o, const std::string& opt,
                                            const std::string& arg) {
    int64_t t = 0;
    if (ff::av_parse_time(&t, arg.c_str(), 0) < 0)
        raise_error_fmt("Invalid %s specification for %s: %s", "date", opt, arg);
    const std::string value =
        "creation_time=" + LocalTimeText(time_t(t / 1000000), "%Y-%m-%d %H:%M:%S") + " " +
        time_zone_text();
    const int r = parse_option(o, "metadata", &value);
    FFLogger().Log(
        &Engine, llWarning,
        Format("%s is deprecated, set the \"creation_time\" metadata tag instead.", opt));
    // parse_option returns 1 for the value it consumed; only errors pass up.
    return r < 0 ? r : 0;
}

namespace {
// "frames:v" and the like: the same option under another name.
int AsOption(TFFmpegContext& self, TOptionsContext& o, const char* name, const std::string& arg) {
    // Re-enters parse_option under another name. Positive counts become 0 because the outer
    // parse_option counts arguments by its own entry.
    const int r = self.parse_option(o, name, &arg);
    return r < 0 ? r : 0;
}
}  // namespace

// The per-type aliases from here on rename themselves to the specifier form: -dframes 10 is
// frames:d 10, -vtag xvid is tag:v xvid, and so on.
int TFFmpegContext::opt_data_frames(TOptionsContext& o, const std::string&,
                                    const std::string& arg) {
    return AsOption(*this, o, "frames:d", arg);
}

int TFFmpegContext::opt_video_frames(TOptionsContext& o, const std::string&,
                                     const std::string& arg) {
    return AsOption(*this, o, "frames:v", arg);
}

int TFFmpegContext::opt_audio_frames(TOptionsContext& o, const std::string&,
                                     const std::string& arg) {
    return AsOption(*this, o, "frames:a", arg);
}

int TFFmpegContext::opt_audio_qscale(TOptionsContext& o, const std::string&,
                                     const std::string& arg) {
    return AsOption(*this, o, "q:a", arg);
}

int TFFmpegContext::opt_video_filters(TOptionsContext& o, const std::string&,
                                      const std::string& arg) {
    return AsOption(*this, o, "filter:v", arg);
}

int TFFmpegContext::opt_video_tag(TOptionsContext& o, const std::string&, const std::string& arg) {
    return AsOption(*this, o, "tag:v", arg);
}

int TFFmpegContext::opt_audio_tag(TOptionsContext& o, const std::string&, const std::string& arg) {
    return AsOption(*this, o, "tag:a", arg);
}

int TFFmpegContext::opt_subtitle_tag(TOptionsContext& o, const std::string&,
                                     const std::string& arg) {
    return AsOption(*this, o, "tag:s", arg);
}

int TFFmpegContext::opt_audio_bsf(TOptionsContext& o, const std::string&, const std::string& arg) {
    return AsOption(*this, o, "bsf:a", arg);
}

int TFFmpegContext::opt_video_bsf(TOptionsContext& o, const std::string&, const std::string& arg) {
    return AsOption(*this, o, "bsf:v", arg);
}

int TFFmpegContext::opt_data_codec(TOptionsContext& o, const std::string&, const std::string& arg) {
    return AsOption(*this, o, "codec:d", arg);
}

int TFFmpegContext::opt_video_codec(TOptionsContext& o, const std::string&,
                                    const std::string& arg) {
    // Also kept as the global forced codec, which prepare_demuxer applies to every later input,
    // since GlobalOptions survive reset_options.
    GlobalOptions.VideoCodecName = arg;
    return AsOption(*this, o, "codec:v", arg);
}

int TFFmpegContext::opt_audio_codec(TOptionsContext& o, const std::string&,
                                    const std::string& arg) {
    GlobalOptions.AudioCodecName = arg;
    return AsOption(*this, o, "codec:a", arg);
}

int TFFmpegContext::opt_subtitle_codec(TOptionsContext& o, const std::string&,
                                       const std::string& arg) {
    GlobalOptions.SubtitleCodecName = arg;
    return AsOption(*this, o, "codec:s", arg);
}

int TFFmpegContext::opt_qscale(TOptionsContext& o, const std::string& opt, const std::string& arg) {
    if (opt == "qscale") {
        FFLogger().Log(&Engine, llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
        return AsOption(*this, o, "q:v", arg);
    }
    // Replaces the six letters of "qscale" by "q", so "qscale:a" becomes "q:a".
    return AsOption(*this, o, ("q" + opt.substr(6)).c_str(), arg);
}

int TFFmpegContext::opt_bitrate(TOptionsContext&, const std::string& opt, const std::string& arg) {
    if (opt == "b") {
        FFLogger().Log(&Engine, llWarning, "Please use -b:a or -b:v, -b is ambiguous");
        // A bare "b" means the video bitrate. Specifier forms such as "b:a" go to the libraries
        // unchanged.
        return opt_default("b:v", arg);
    }
    return opt_default(opt, arg);
}

int TFFmpegContext::opt_attach(TOptionsContext& o, const std::string&, const std::string& arg) {
    // Names are only stored here; nothing checks them yet.
    o.Attachments.push_back(arg);
    return 0;
}

int TFFmpegContext::opt_crop(TOptionsContext&, const std::string& opt, const std::string&) {
    return handler_error(
        llError, Format("Option \"%s\" has been removed, use the crop filter instead", opt));
}

int TFFmpegContext::opt_pad(TOptionsContext&, const std::string& opt, const std::string&) {
    return handler_error(llError,
                         Format("Option \"%s\" has been removed, use the pad filter instead", opt));
}

int TFFmpegContext::opt_vsync(TOptionsContext&, const std::string&, const std::string& arg) {
    // Names are compared case-insensitively: cfr is 1, vfr is 2, passthrough is 0. Numbers from -1
    // to 2 are taken as they are.
    if (SameText(arg, "cfr")) {
        GlobalOptions.VideoSyncMethod = 1;
    } else if (SameText(arg, "vfr")) {
        GlobalOptions.VideoSyncMethod = 2;
    } else if (SameText(arg, "passthrough")) {
        GlobalOptions.VideoSyncMethod = 0;
    } else {
        // Checked whatever an earlier vsync set, so a bad value never passes silently.
        int v = 0;
        if (!ParseInt(arg, v) || v < -1 || v > 2)
            return handler_error(llError, RangeError("vsync", arg, -1, 2));
        GlobalOptions.VideoSyncMethod = v;
    }
    return 0;
}

int TFFmpegContext::opt_pass(TOptionsContext&, const std::string& opt, const std::string& arg) {
    int v = 0;
    // A non-integer and an out-of-range value get different messages. The range is 1 to 3.
    if (!ParseInt(arg, v)) return handler_error(llError, IntegerError(arg));
    if (v < 1 || v > 3) return handler_error(llError, RangeError(opt, arg, 1, 3));
    GlobalOptions.DoPass = v;
    return 0;
}

int TFFmpegContext::opt_passlogfile(TOptionsContext&, const std::string&, const std::string& arg) {
    GlobalOptions.PassLogFileName = arg;
    // The libraries may not know "passlogfile", and that result is ignored; the message it may
    // leave is cleared.
    opt_default("passlogfile", arg);  // an encoder may know it too; nothing depends on that
    ErrorMessage.clear();
    return 0;
}

int TFFmpegContext::opt_vstats(TOptionsContext&, const std::string&, const std::string&) {
    // Names the file after the current local time, for example "vstats_142305.log" at 14:23:05.
    GlobalOptions.VStatsFileName =
        Format("vstats_%s.log", LocalTimeText(std::time(nullptr), "%H%M%S"));
    return 0;
}

int TFFmpegContext::opt_vstats_file(TOptionsContext&, const std::string&, const std::string& arg) {
    GlobalOptions.VStatsFileName = arg;
    return 0;
}

int TFFmpegContext::opt_streamid(TOptionsContext& o, const std::string& opt,
                                 const std::string& arg) {
    const size_t colon = arg.find(':');
    int64_t index = 0, value = 0;
    // Both parts must be integers before ranges are checked. "2:301" on an empty map gives [0, 0,
    // 301]; indexes never set stay 0.
    if (colon == std::string::npos || !ParseInt64(arg.substr(0, colon), index) ||
        !ParseInt64(arg.substr(colon + 1), value))
        return handler_error(llError,
                             Format("Invalid value \"%s\" for option \"%s\", required syntax is "
                                    "\"index:value\"",
                                    arg, opt));
    if (index < 0 || index > 1023)
        return handler_error(llError, RangeError("streamid", arg.substr(0, colon), 0, 1023));
    if (value < 0 || value > INT_MAX)
        return handler_error(llError, RangeError("streamid", arg.substr(colon + 1), 0, INT_MAX));
    if (o.StreamIdMap.size() < size_t(index) + 1) o.StreamIdMap.resize(size_t(index) + 1, 0);
    o.StreamIdMap[size_t(index)] = int(value);
    return 0;
}

int TFFmpegContext::opt_video_channel(TOptionsContext&, const std::string&,
                                      const std::string& arg) {
    FFLogger().Log(&Engine, llWarning, "This option is deprecated, use -channel.");
    return opt_default("channel", arg);
}

int TFFmpegContext::opt_video_standard(TOptionsContext&, const std::string&,
                                       const std::string& arg) {
    FFLogger().Log(&Engine, llWarning, "This option is deprecated, use -standard.");
    return opt_default("standard", arg);
}

int TFFmpegContext::opt_preset(TOptionsContext& o, const std::string&, const std::string& arg) {
    struct stat st {};
    std::ifstream file;
    // Only a regular file is opened. A folder or missing name is reported as not found.
    if (::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode)) file.open(arg);
    if (!file.is_open()) return handler_error(llError, Format("Preset file \"%s\" not found", arg));
    std::string raw;
    while (std::getline(file, raw)) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        // Unlike ParsePresets, a bad line returns an error code instead of raising, and an empty
        // name or value is refused here.
        if (eq == std::string::npos || eq == 0 || eq + 1 == line.size())
            return handler_error(llError, Format("%s: Invalid syntax: \"%s\"", arg, line));
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        ErrorMessage.clear();
        if (const int r = apply_preset_line(o, name, value); r < 0) {
            const std::string msg =
                Format("%s: Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"", arg,
                       line, name, value);
            FFLogger().Log(&Engine, llError, msg);
            ErrorMessage = AppendLine(ErrorMessage, msg);
            return r;
        }
    }
    return 0;
}

int TFFmpegContext::opt_vhook(TOptionsContext&, const std::string&, const std::string& arg) {
    // A "|" anywhere means only "|" separates, so module arguments may contain blanks: "mod.so|a
    // b" gives "mod.so" and "a b". Without one, blanks separate. At most 254 pieces are taken and
    // the rest is dropped.
    const char* separators = arg.find('|') != std::string::npos ? "|" : " ";
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < arg.size() && args.size() < 254) {
        const size_t b = arg.find_first_not_of(separators, pos);
        if (b == std::string::npos) break;
        const size_t e = arg.find_first_of(separators, b);
        args.push_back(arg.substr(b, e == std::string::npos ? std::string::npos : e - b));
        pos = e == std::string::npos ? arg.size() : e;
    }
    // The module's own reason follows on a line of its own.
    std::string why;
    // Failure raises, with the module's reason on a second line.
    if (load_module(FrameHookModules, args, &why) != 0)
        raise_error(AppendLine("Failed to add video hook function: " + arg, why));
    GlobalOptions.FrameHookPresent = true;
    return 0;
}

int TFFmpegContext::opt_hook_bits_pixel(TOptionsContext&, const std::string&,
                                        const std::string& arg) {
    int bpp = 0;
    if (!ParseInt(arg, bpp)) return handler_error(llError, IntegerError(arg));
    try {
        // An engine exception becomes an error code, with its message as the report.
        Engine.set_hook_bits_per_pixel(bpp);
    } catch (const Exception& e) {
        return handler_error(llError, e.Message());
    }
    return 0;
}

namespace {
// Seconds in the user's notation -> whole microseconds in decimal, halves to even.
bool SecondsToMicroseconds(const std::string& arg, std::string& out) {
    // For example "1.5" gives "1500000". nearbyint follows the current rounding mode, by default
    // rounding halves to even. Non-finite values, and totals of about 9.2e18 us or more (near the
    // int64 limit), are refused.
    double seconds = 0;
    if (!ParseDouble(arg, seconds) || !std::isfinite(seconds)) return false;
    const double us = std::nearbyint(seconds * 1000000.0);
    if (std::fabs(us) >= 9.2e18) return false;
    out = std::to_string(int64_t(us));
    return true;
}
}  // namespace

int TFFmpegContext::opt_time_start(TOptionsContext& o, const std::string&, const std::string& arg) {
    std::string us;
    if (!SecondsToMicroseconds(arg, us)) return handler_error(llError, FloatError(arg));
    // Forwards to "ss_microsecond", which stores the integer into StartTime; "t_microsecond" does
    // the same for RecordingTime.
    return AsOption(*this, o, "ss_microsecond", us);
}

int TFFmpegContext::opt_time_length(TOptionsContext& o, const std::string&,
                                    const std::string& arg) {
    std::string us;
    if (!SecondsToMicroseconds(arg, us)) return handler_error(llError, FloatError(arg));
    return AsOption(*this, o, "t_microsecond", us);
}

// The norm comes from a "pal-", "ntsc-" or "film-" prefix. Without one it is inferred from the
// inputs, and failing that the call raises.
int TFFmpegContext::opt_target(TOptionsContext& o, const std::string&, const std::string& arg) {
    enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
    // Indexed by norm: PAL 25, NTSC 30000/1001, FILM 24000/1001.
    static const char* const frame_rates[] = {"25", "30000/1001", "24000/1001"};
    std::string target = arg;
    if (StartsWith(target, "pal-")) {
        norm = PAL;
        target.erase(0, 4);
    } else if (StartsWith(target, "ntsc-")) {
        norm = NTSC;
        target.erase(0, 5);
    } else if (StartsWith(target, "film-")) {
        norm = FILM;
        target.erase(0, 5);
    }

    if (norm == UNKNOWN) {
        // Takes the first input video stream whose average frame rate (or else real frame rate)
        // rounds to 25, 29.97 or 23.976. 30000/1001 gives 29970.03, rounded to 29970, so NTSC.
        // Film is never inferred, since 23.976 counts as NTSC. Streams at other rates are skipped.
        for (const auto& f : InputFiles) {
            const int n = std::min<int>(f->StreamCount, int(f->Context->nb_streams));
            for (int i = 0; i < n && norm == UNKNOWN; ++i) {
                const AVStream* st = f->Context->streams[i];
                if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
                AVRational r = st->avg_frame_rate;
                if (r.num <= 0 || r.den <= 0) r = st->r_frame_rate;
                if (r.num <= 0 || r.den <= 0) continue;
                const long long fr = std::llround(r.num * 1000.0 / r.den);
                if (fr == 25000)
                    norm = PAL;
                else if (fr == 29970 || fr == 23976)
                    norm = NTSC;
            }
            if (norm != UNKNOWN) break;
        }
        if (norm == UNKNOWN)
            raise_error("Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
                        "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
                        "or set a framerate with \"-r xxx\".");
        FFLogger().Log(&Engine, llInfo,
                       Format("Assuming %s for target.", norm == PAL ? "PAL" : "NTSC"));
    }

    const bool pal = norm == PAL;
    // Table options as if given; their results matter only for conversion errors, which raise.
    const auto set = [&](const char* name, const std::string& value) {
        // Results are ignored; conversion errors raise on their own.
        parse_option(o, name, &value);
    };
    const std::string rate = frame_rates[norm];
    // GOP 15 for PAL, 18 for NTSC and film.
    const std::string gop = pal ? "15" : "18";

    if (target == "vcd") {
        // The codec handlers also set the global forced codecs, so later inputs' demuxers use
        // these names too.
        opt_video_codec(o, "codec:v", "mpeg1video");
        opt_audio_codec(o, "codec:a", "mp2");
        set("f", "vcd");
        set("s", pal ? "352x288" : "352x240");
        set("r", rate);
        opt_default("g", gop);
        opt_default("b:v", "1150000");
        opt_default("maxrate", "1150000");
        opt_default("minrate", "1150000");
        opt_default("bufsize", "327680");
        opt_default("b:a", "224000");
        set("ar", "44100");
        set("ac", "2");
        opt_default("packetsize", "2324");
        opt_default("muxrate", "1411200");
        // The first packs hold only padding: the data starts at SCR 36000 + 3 * 1200.
        o.MuxPreload = float((36000 + 3 * 1200) / 90000.0);
    } else if (target == "svcd") {
        opt_video_codec(o, "codec:v", "mpeg2video");
        opt_audio_codec(o, "codec:a", "mp2");
        set("f", "svcd");
        set("s", pal ? "480x576" : "480x480");
        set("r", rate);
        set("pix_fmt", "yuv420p");
        opt_default("g", gop);
        opt_default("b:v", "2040000");
        opt_default("maxrate", "2516000");
        opt_default("minrate", "0");
        opt_default("bufsize", "1835008");
        // The codec flag of older libraries is the MPEG-2 encoder's own option in 5.1.
        opt_default("scan_offset", "1");
        opt_default("b:a", "224000");
        set("ar", "44100");
        opt_default("packetsize", "2324");
    } else if (target == "dvd") {
        opt_video_codec(o, "codec:v", "mpeg2video");
        opt_audio_codec(o, "codec:a", "ac3");
        set("f", "dvd");
        set("s", pal ? "720x576" : "720x480");
        set("r", rate);
        set("pix_fmt", "yuv420p");
        opt_default("g", gop);
        opt_default("b:v", "6000000");
        opt_default("maxrate", "9000000");
        opt_default("minrate", "0");
        opt_default("bufsize", "1835008");
        opt_default("packetsize", "2048");
        opt_default("muxrate", "10080000");
        opt_default("b:a", "448000");
        set("ar", "48000");
    } else if (StartsWith(target, "dv")) {
        set("f", "dv");
        set("s", pal ? "720x576" : "720x480");
        set("pix_fmt", StartsWith(target, "dv50") ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
        set("r", rate);
        set("ar", "48000");
        set("ac", "2");
    } else {
        // Reached only after the norm is known, so an unknown name without a norm prefix raises
        // the norm error first.
        return handler_error(llError, Format("Unknown target: %s", target));
    }
    // The library options above report unknown names into the buffer; none of them fails
    // the target.
    ErrorMessage.clear();
    return 0;
}

// --- the engine object's face -----------------------------------------------------------------

void TCustomFFmpeg::ParseOptions(const std::string& text) {
    // The engine object forwards to its context, which raises on failure.
    FContext->ParseOptions(text);
}

void TCustomFFmpeg::ParsePresets(const std::string& text) {
    FContext->ParsePresets(text);
}
