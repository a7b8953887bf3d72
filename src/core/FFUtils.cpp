/*
 * Error codes become messages through a fixed table, microsecond times and the local UTC offset
 * become text or day numbers, and file names are checked before they reach the media libraries.
 * The helpers after the second include call the media libraries through ff:: function pointers,
 * checking some of them for null first, and work on contexts the caller owns. Those helpers
 * describe a codec, read a metadata entry, filter codec options per stream, pick a pixel format
 * and find an input's duration. The duration lookup falls back to opening the file again, which
 * first needs file_name_refusal to accept the name. Each offset lookup re-reads the time zone.
 */
#include "src/core/FFUtils.h"

#include "platform/SysUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace {

// Codes are looked up by a linear scan: the table is small and only read on failures.
constexpr TErrorTextRow kErrorTexts[] = {
    // The media libraries' own codes.
    {AVERROR_MUXER_NOT_FOUND, 0, "Muxer not found"},
    {AVERROR_OPTION_NOT_FOUND, 0, "Option not found"},
    {AVERROR_EXIT, 0, "Immediate exit requested"},
    {AVERROR_STREAM_NOT_FOUND, 0, "Stream not found"},
    {AVERROR_PROTOCOL_NOT_FOUND, 0, "Protocol not found"},
    {AVERROR_UNKNOWN, 0, "Unknown error occurred"},
    {AVERROR_DEMUXER_NOT_FOUND, 0, "Demuxer not found"},
    {AVERROR_FILTER_NOT_FOUND, 0, "Filter not found"},
    {AVERROR_BSF_NOT_FOUND, 0, "Bitstream filter not found"},
    {AVERROR_PATCHWELCOME, 0, "Not yet implemented in FFmpeg, patches welcome"},
    {AVERROR_ENCODER_NOT_FOUND, 0, "Encoder not found"},
    {AVERROR_DECODER_NOT_FOUND, 0, "Decoder not found"},
    {AVERROR_INVALIDDATA, 0, "Invalid data found when processing input"},
    {AVERROR_BUG, 0, "Internal bug"},
    {AVERROR_EOF, 0, "End of file"},
    // System error numbers, negated; the second code is the socket code of the same meaning.
    {-1, 0, "Operation not permitted"},
    {-2, 0, "No such file or directory"},
    {-3, 0, "No such process"},
    {-4, -10004, "Interrupted function call"},
    {-5, 0, "I/O error"},
    {-6, 0, "No such device or address"},
    {-7, 0, "Argument list too long"},
    {-8, 0, "Exec format error"},
    {-9, -10009, "Bad file number"},
    {-10, 0, "No child processes"},
    {-11, 0, "Resource temporarily unavailable / Try again"},
    {-12, 0, "Not enough space / Out of memory"},
    {-13, -10013, "Permission denied"},
    {-14, -10014, "Bad address"},
    {-15, 0, "Block device required"},
    {-16, 0, "Device or resource busy"},
    {-17, 0, "File exists"},
    {-18, 0, "Cross-device link"},
    {-19, 0, "No such device"},
    {-20, 0, "Not a directory"},
    {-21, 0, "Is a directory"},
    {-22, -10022, "Invalid argument / Invalid data found when processing input"},
    {-23, 0, "Too many open files in system / File table overflow"},
    {-24, -10024, "Too many open files"},
    {-25, 0, "Inappropriate I/O control operation / Not a typewriter"},
    {-26, 0, "Text file busy"},
    {-27, 0, "File too large"},
    {-28, 0, "No space left on device"},
    {-29, 0, "Illegal seek"},
    {-30, 0, "Read-only file system"},
    {-31, 0, "Too many links"},
    {-32, 0, "Broken pipe"},
    {-33, 0, "Math argument out of domain of func"},
    {-34, 0, "Math result not representable"},
    {-35, 0, "Resource deadlock would occur"},
    {-36, -10063, "File name too long"},
    {-37, 0, "No record locks available"},
    {-38, 0, "Function not implemented"},
    {-39, -10066, "Directory not empty"},
    {-40, -10062, "Too many symbolic links encountered"},
    {-43, 0, "Identifier removed"},
    {-44, 0, "Channel number out of range"},
    {-45, 0, "Level 2 not synchronized"},
    {-46, 0, "Level 3 halted"},
    {-47, 0, "Level 3 reset"},
    {-48, 0, "Link number out of range"},
    {-49, 0, "Protocol driver not attached"},
    {-50, 0, "No CSI structure available"},
    {-51, 0, "Level 2 halted"},
    {-52, 0, "Invalid exchange"},
    {-53, 0, "Invalid request descriptor"},
    {-54, 0, "Exchange full"},
    {-55, 0, "No anode"},
    {-56, 0, "Invalid request code"},
    {-57, 0, "Invalid slot"},
    {-59, 0, "Bad font file format"},
    {-60, 0, "Device not a stream"},
    {-61, 0, "No data available"},
    {-62, 0, "Timer expired"},
    {-63, 0, "Out of streams resources"},
    {-64, 0, "Machine is not on the network"},
    {-65, 0, "Package not installed"},
    {-66, -10071, "Object is remote"},
    {-67, 0, "Link has been severed"},
    {-68, 0, "Advertise error"},
    {-69, 0, "Srmount error"},
    {-70, 0, "Communication error on send"},
    {-71, 0, "Protocol error"},
    {-72, 0, "Multihop attempted"},
    {-73, 0, "RFS specific error"},
    {-74, 0, "Not a data message"},
    {-75, 0, "Value too large for defined data type"},
    {-76, 0, "Name not unique on network"},
    {-77, 0, "File descriptor in bad state"},
    {-78, 0, "Remote address changed"},
    {-79, 0, "Can not access a needed shared library"},
    {-80, 0, "Accessing a corrupted shared library"},
    {-81, 0, ".lib section in a.out corrupted"},
    {-82, 0, "Attempting to link in too many shared libraries"},
    {-83, 0, "Cannot exec a shared library directly"},
    {-84, 0, "Illegal byte sequence"},
    {-85, 0, "Interrupted system call should be restarted"},
    {-86, 0, "Streams pipe error"},
    {-87, -10068, "Too many users"},
    {-88, -10038, "Socket operation on non-socket"},
    {-89, -10039, "Destination address required"},
    {-90, -10040, "Message too long"},
    {-91, -10041, "Protocol wrong type for socket"},
    {-92, -10042, "Protocol not available"},
    {-93, -10043, "Protocol not supported"},
    {-94, -10044, "Socket type not supported"},
    {-95, -10045, "Operation not supported on transport endpoint"},
    {-96, -10046, "Protocol family not supported"},
    {-97, -10047, "Address family not supported by protocol"},
    {-98, -10048, "Address already in use"},
    {-99, -10049, "Cannot assign requested address"},
    {-100, -10050, "Network is down"},
    {-101, -10051, "Network is unreachable"},
    {-102, -10052, "Network dropped connection because of reset"},
    {-103, -10053, "Software caused connection abort"},
    {-104, -10054, "Connection reset by peer"},
    {-105, -10055, "No buffer space available"},
    {-106, -10056, "Transport endpoint is already connected"},
    {-107, -10057, "Transport endpoint is not connected"},
    {-108, -10058, "Cannot send after transport endpoint shutdown"},
    {-109, -10059, "Too many references: cannot splice"},
    {-110, -10060, "Connection timed out"},
    {-111, -10061, "Connection refused"},
    {-112, -10064, "Host is down"},
    {-113, -10065, "No route to host"},
    {-114, -10037, "Operation already in progress"},
    {-115, -10036, "Operation now in progress"},
    {-116, -10070, "Stale NFS file handle"},
    {-117, 0, "Structure needs cleaning"},
    {-118, 0, "Not a XENIX named type file"},
    {-119, 0, "No XENIX semaphores available"},
    {-120, 0, "Is a named type file"},
    {-121, 0, "Remote I/O error"},
    {-122, -10069, "Quota exceeded"},
    {-123, 0, "No medium found"},
    {-124, 0, "Wrong medium type"},
    {-125, 0, "Operation Canceled"},
    {-126, 0, "Required key not available"},
    {-127, 0, "Key has expired"},
    {-128, 0, "Key has been revoked"},
    {-129, 0, "Key was rejected by service"},
    {-130, 0, "Owner died"},
    {-131, 0, "State not recoverable"},
    // Socket codes without a system counterpart.
    {-10035, 0, "WSAEWOULDBLOCK"},
    {-10067, 0, "WSAEPROCLIM"},
    {-10091, 0, "WSASYSNOTREADY"},
    {-10092, 0, "WSAVERNOTSUPPORTED"},
    {-10093, 0, "WSANOTINITIALISED"},
    {-10101, 0, "WSAEDISCON"},
    {-10102, 0, "WSAENOMORE"},
    {-10103, 0, "WSAECANCELLED"},
    {-10104, 0, "WSAEINVALIDPROCTABLE"},
    {-10105, 0, "WSAEINVALIDPROVIDER"},
    {-10106, 0, "WSAEPROVIDERFAILEDINIT"},
    {-10107, 0, "WSASYSCALLFAILURE"},
    {-10108, 0, "WSASERVICE_NOT_FOUND"},
    {-10109, 0, "WSATYPE_NOT_FOUND"},
    {-10110, 0, "WSA_E_NO_MORE"},
    {-10111, 0, "WSA_E_CANCELLED"},
    {-10112, 0, "WSAEREFUSED"},
    {-11001, 0, "WSAHOST_NOT_FOUND"},
    {-11002, 0, "WSATRY_AGAIN"},
    {-11003, 0, "WSANO_RECOVERY"},
    {-11004, 0, "WSANO_DATA"},
};

// The offset of local time from UTC at instant `t`, in seconds (positive east of UTC).
long utc_offset_seconds(time_t t) {
    tzset();  // follow changes of TZ made while the program runs
    struct tm local {};
    // A time that cannot be broken down into local time gives offset 0, which time_zone_text shows
    // as plain "UTC".
    if (!localtime_r(&t, &local)) return 0;
    // tm_gmtoff includes any daylight saving in force at `t`; for example, a zone at UTC+05:30
    // gives 19800.
    return local.tm_gmtoff;
}

}  // namespace

std::span<const TErrorTextRow> error_text_table() {
    // The array has static storage, so the span over all its rows, in declaration order, stays
    // valid for the whole program.
    return kErrorTexts;
}

std::string error_message(int code) {
    // Code 0 skips the scan, so the 0 that marks a missing alt_code never matches a row; 0 gives
    // "Error number 0 occurred".
    if (code != 0) {
        // The first matching row wins; for example, -10013 matches the second code of the -13 row
        // and gives "Permission denied".
        for (const TErrorTextRow& row : kErrorTexts)
            if (row.code == code || row.alt_code == code) return row.message;
    }
    // Codes in no row, such as 5, give "Error number 5 occurred".
    return Format("Error number %d occurred", code);
}

std::string error_text(const std::string& name, int code) {
    // For example, ("open", -2) gives "open: No such file or directory".
    return name + ": " + error_message(code);
}

std::string duration_text(int64_t t_us) {
    // This comes before the sign test because AV_NOPTS_VALUE is itself negative.
    if (t_us == AV_NOPTS_VALUE) return "N/A";
    // A negative time keeps its fields positive behind one sign, instead of a sign per field.
    const bool negative = t_us < 0;
    // Negating in unsigned arithmetic is defined for every negative int64_t, so no signed overflow
    // can occur.
    const uint64_t mag = negative ? 0 - static_cast<uint64_t>(t_us) : static_cast<uint64_t>(t_us);
    const uint64_t secs = mag / 1000000;
    // Milliseconds are truncated, not rounded: 1,999,999 µs gives 1 s and 999 ms.
    const uint64_t ms = (mag % 1000000) * 1000 / 1000000;
    // Example: -3,723,456,789 µs gives secs 3723 and ms 456, so hours 1, minutes 62 % 60 = 2 and
    // seconds 3, which prints as "-01:02:03.456".
    return (negative ? "-" : "") +
           Format("%.2d:%.2d:%.2d.%.3d", secs / 3600, (secs / 60) % 60, secs % 60, ms);
}

std::string time_zone_text() {
    const long offset = utc_offset_seconds(std::time(nullptr));
    // Only an offset of exactly zero is printed without a sign.
    if (offset == 0) return "UTC";
    // Example: -16200 s has magnitude 16200, which is 4 hours and (16200 % 3600) / 60 = 30
    // minutes, so it prints as "UTC-04:30".
    const long mag = offset < 0 ? -offset : offset;
    return Format("%s%s%.2d:%.2d", "UTC", offset > 0 ? "+" : "-", mag / 3600, (mag % 3600) / 60);
}

double local_time_offset() {
    // Seconds divided by 86400 give days: an offset of 3600 s becomes 1/24, about 0.0417.
    return utc_offset_seconds(std::time(nullptr)) / 86400.0;
}

double utc_seconds_to_local(int64_t s) {
    // The offset is taken at `s` itself rather than now. 25569 days separate 1899-12-30 from
    // 1970-01-01, so s = 43200 in a zone at UTC gives 25569.5.
    return utc_offset_seconds(static_cast<time_t>(s)) / 86400.0 + s / 86400.0 + 25569.0;
}

std::string media_type_name(int media_type) {
    // Any value other than the five listed, AVMEDIA_TYPE_UNKNOWN included, gives "Unknown".
    switch (media_type) {
    case AVMEDIA_TYPE_VIDEO:
        return "Video";
    case AVMEDIA_TYPE_AUDIO:
        return "Audio";
    case AVMEDIA_TYPE_DATA:
        return "Data";
    case AVMEDIA_TYPE_SUBTITLE:
        return "Subtitle";
    case AVMEDIA_TYPE_ATTACHMENT:
        return "Attachment";
    default:
        return "Unknown";
    }
}

std::string file_name_refusal(const std::string& name) {
    // The length is counted in bytes, not characters: a name of 2048 bytes is refused even if it
    // holds fewer characters.
    if (name.size() > MaxFileNameBytes)
        return Format("File name too long: %d bytes in UTF-8, at most %d are accepted", name.size(),
                      MaxFileNameBytes);
    // A std::string can hold zero bytes; c_str() would cut the name off at the first one.
    if (name.find('\0') != std::string::npos) return "File name contains a zero byte";
    // The empty string means accepted, and input_duration_us tests for exactly that.
    return "";
}

// ---- Helpers over the loaded media libraries ----

#include "src/core/FFLoad.h"

#include <cstdio>

std::string codec_description(const AVCodecContext* ctx, bool encoder) {
    // A null context gives an empty string.
    if (!ctx) return {};
    const AVCodec* codec = nullptr;
    // The ff:: lookups are tested for null before use; when the needed one is null, no codec is
    // found and the fallbacks below apply.
    if (encoder && ff::avcodec_find_encoder)
        codec = ff::avcodec_find_encoder(ctx->codec_id);
    else if (!encoder && ff::avcodec_find_decoder)
        codec = ff::avcodec_find_decoder(ctx->codec_id);
    if (codec) {
        std::string name = codec->name ? codec->name : "";
        std::string long_name = Trim(codec->long_name ? codec->long_name : "");
        // A long name made blank by trimming leaves the short name alone; for example, name "abc"
        // with long name " Alpha " gives "abc(Alpha)".
        return long_name.empty() ? name : name + "(" + long_name + ")";
    }
    // This is reached only when no default codec was found for the id.
    if (ctx->codec_id == AV_CODEC_ID_MPEG2TS) return "mpeg2ts";
    // The context no longer carries a free-text codec name; the codec it was allocated or
    // opened with is what remains of it.
    if (ctx->codec && ctx->codec->name) {
        std::string name = Trim(ctx->codec->name);
        if (!name.empty()) return name;
    }
    // The tag's four bytes are tested lowest first; the character form is used only if every one
    // lies in printable ASCII, 32 to 126.
    const unsigned tag = ctx->codec_tag;
    char text[32];
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        unsigned c = (tag >> (8 * i)) & 0xFF;
        if (c < 32 || c > 126) printable = false;
    }
    // The longest text, four characters, " / 0x" and eight hex digits, is 17 bytes and fits the
    // 32-byte buffer.
    if (printable)
        std::snprintf(text, sizeof text, "%c%c%c%c / 0x%04X", char(tag & 0xFF),
                      char((tag >> 8) & 0xFF), char((tag >> 16) & 0xFF), char((tag >> 24) & 0xFF),
                      tag);
    else
        std::snprintf(text, sizeof text, "0x%04X", tag);
    return text;
}

std::string metadata_value(const AVDictionary* dict, const std::string& key,
                           const std::string& default_value) {
    // A null dictionary, an unloaded av_dict_get or an entry with a null value all give the
    // default.
    if (!dict || !ff::av_dict_get) return default_value;
    // Flags 0 without AV_DICT_MATCH_CASE make the key compare case-insensitively, and the first
    // matching entry is returned.
    const AVDictionaryEntry* e = ff::av_dict_get(dict, key.c_str(), nullptr, 0);
    return e && e->value ? std::string(e->value) : default_value;
}

TDictionary filter_codec_opts(const AVDictionary* opts, const AVCodec* codec, AVFormatContext* s,
                              AVStream* st, const TStreamSpecifierMatch& match) {
    TDictionary result;
    // Only an output context has oformat set, so an input selects decoding options.
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    // Data and attachment streams keep only the encoding or decoding bit and get no letter, so no
    // prefix is stripped for them.
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    // With AV_OPT_SEARCH_FAKE_OBJ the classes are searched without a codec context; av_opt_find
    // keeps only options that carry every bit in `flags`.
    const AVClass* cc = ff::avcodec_get_class();
    const AVClass* pc = codec ? codec->priv_class : nullptr;
    const auto is_option = [&](const char* name) {
        if (ff::av_opt_find(&cc, name, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)) return true;
        return pc && ff::av_opt_find(&pc, name, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ);
    };

    const AVDictionaryEntry* t = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // resumes after it, so each entry is visited once, in order.
    while ((t = ff::av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string name = t->key;
        if (const size_t colon = name.find(':'); colon != std::string::npos) {
            const std::string spec = name.substr(colon + 1);
            const int r =
                match ? match(spec) : ff::avformat_match_stream_specifier(s, st, spec.c_str());
            // The specifier does not select this stream, so the entry is skipped.
            if (r == 0) continue;
            // An invalid specifier stops the whole scan; what result already holds is returned.
            if (r < 0) break;
            // For example, "b:a:0" has specifier "a:0" and, when that matches, is looked up as
            // "b".
            name.erase(colon);
        }
        // The plain name is tried first, so an option whose own name starts with the type letter
        // is never stripped; otherwise "vb" on a video stream is tried as "b".
        if (is_option(name.c_str()))
            ff::av_dict_set(result.ptr(), name.c_str(), t->value, 0);
        else if (prefix && name.size() > 1 && name[0] == prefix && is_option(name.c_str() + 1))
            ff::av_dict_set(result.ptr(), name.c_str() + 1, t->value, 0);
    }
    return result;
}

void make_scaler_options(TSwsContextPtr& ctx, int flags) {
    ctx.reset(ff::sws_getContext(16, 16, AVPixelFormat(0), 16, 16, AVPixelFormat(0), flags, nullptr,
                                 nullptr, nullptr));
}

AVPixelFormat best_pixel_format(const AVPixelFormat* candidates, AVPixelFormat source) {
    // The source's descriptor decides whether loss of alpha counts when candidates are compared.
    const AVPixFmtDescriptor* want = ff::av_pix_fmt_desc_get(source);
    // Formats with an even number of components carry alpha.
    const int alpha = want && want->nb_components % 2 == 0;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    for (const AVPixelFormat* p = candidates; *p != AV_PIX_FMT_NONE; ++p) {
        // An exact match returns at once, even in the middle of the list.
        if (*p == source) return source;
        // The running best meets each candidate in turn, and av_find_best_pix_fmt_of_2 keeps
        // whichever of the two loses less of the source.
        best = best == AV_PIX_FMT_NONE
                   ? *p
                   : ff::av_find_best_pix_fmt_of_2(best, *p, source, alpha, nullptr);
    }
    // A list whose first entry is AV_PIX_FMT_NONE leaves this as AV_PIX_FMT_NONE.
    return best;
}

int64_t input_duration_us(const AVFormatContext* ic, const std::string& filename,
                          const AVIOInterruptCB* interrupt) {
    if (!ic) return -1;
    // The container's duration is already in AV_TIME_BASE units, microseconds; zero or negative
    // falls through to the streams.
    if (ic->duration != AV_NOPTS_VALUE && ic->duration > 0) return ic->duration;

    // Times are counted from the input's start, as the container's duration is.
    const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    int64_t longest = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        // Streams with an unknown or non-positive duration, or an unusable time base, are skipped
        // so the rescaling gets only sensible rationals.
        if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->time_base.den <= 0 ||
            st->time_base.num <= 0)
            continue;
        // Example: duration 90000 in 1/90000 is 1,000,000 µs; a stream start of 2 s with an input
        // start of 1 s adds 1,000,000, giving 2,000,000.
        int64_t end = ff::av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
        if (st->start_time != AV_NOPTS_VALUE)
            end += ff::av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) - start;
        longest = std::max(longest, end);
    }
    // Only a positive longest end counts; otherwise the file itself is read.
    if (longest > 0) return longest;

    // Only a regular file can be read a second time: a pipe or a device would lose to this
    // reading what the caller is to read, and opening a FIFO again may block.
    struct stat sb {};
    // A refused name, a failed stat or anything that is not a regular file returns -1 before
    // anything is opened.
    if (file_name_refusal(filename) != "" || ::stat(filename.c_str(), &sb) != 0 ||
        !S_ISREG(sb.st_mode))
        return -1;
    AVFormatContext* scan = ff::avformat_alloc_context();
    if (!scan) return -1;
    // Copying the caller's interrupt callback lets the same abort condition stop this scan.
    if (interrupt) scan->interrupt_callback = *interrupt;
    // Passing ic->iformat reuses the format already detected and skips probing; on failure
    // avformat_open_input frees the context it was given.
    if (ff::avformat_open_input(&scan, filename.c_str(), ic->iformat, nullptr) < 0) return -1;
    TInputFormatContext owned(scan);
    TPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt) return -1;
    int64_t first = AV_NOPTS_VALUE, last = AV_NOPTS_VALUE;
    // The loop ends at end of file or at the first read error; either way the times already seen
    // are kept.
    while (ff::av_read_frame(scan, pkt.get()) >= 0) {
        // A packet whose stream index is out of range has no stream and is ignored.
        const AVStream* st =
            pkt->stream_index >= 0 && unsigned(pkt->stream_index) < scan->nb_streams
                ? scan->streams[pkt->stream_index]
                : nullptr;
        // The pts is preferred; the dts is used when the pts is missing.
        const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (st && t != AV_NOPTS_VALUE && st->time_base.num > 0 && st->time_base.den > 0) {
            const int64_t at = ff::av_rescale_q(t, st->time_base, AV_TIME_BASE_Q);
            // A negative packet duration counts as 0; for example, t = 900 in 1/1000 with duration
            // 40 gives at = 900,000 and end = 940,000.
            const int64_t end = ff::av_rescale_q(t + std::max<int64_t>(pkt->duration, 0),
                                                 st->time_base, AV_TIME_BASE_Q);
            first = first == AV_NOPTS_VALUE ? at : std::min(first, at);
            last = last == AV_NOPTS_VALUE ? end : std::max(last, end);
        }
        // Each packet's data is released before the packet is read into again.
        ff::av_packet_unref(pkt.get());
    }
    // No packet with a usable time means no duration.
    if (last == AV_NOPTS_VALUE) return -1;
    // Times are counted from the input's start when it is known, else from the earliest packet
    // seen.
    const int64_t from = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : first;
    // Example: with no start time, a first time of 1,000,000 and a last of 61,000,000 give
    // 60,000,000; an end not past the start gives -1.
    return last > from ? last - from : -1;
}
