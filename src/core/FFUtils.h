// Stateless helpers shared by the engine, the probing component and the player.
#pragma once

#include "src/core/FFOwners.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// name + ": " + the code's message ("Error number %d occurred" for codes not in the table).
std::string error_text(const std::string& name, int code);
// The message alone.
std::string error_message(int code);

// One row of the error-text table: a code, a second code with the same message (0 when there
// is none) and the message.
struct TErrorTextRow {
    int code;
    int alt_code;
    const char* message;
};
// The whole table, in its fixed order.
std::span<const TErrorTextRow> error_text_table();

// "%.2d:%.2d:%.2d.%.3d" of a time in microseconds (hours not limited to two digits), "N/A" for
// AV_NOPTS_VALUE. A negative time is written as "-" and the text of its magnitude.
std::string duration_text(int64_t t_us);

// "UTC", or "UTC+HH:MM" / "UTC-HH:MM" for the local offset.
std::string time_zone_text();
// Local offset from UTC in days, as it is now (daylight saving included).
double local_time_offset();
// Local date-time number (days since 1899-12-30) of seconds since 1970-01-01 UTC, with the
// offset that the time zone has at that instant.
double utc_seconds_to_local(int64_t s);

// "Video", "Audio", "Data", "Subtitle", "Attachment", "Unknown".
std::string media_type_name(int media_type);

// File names reach the media libraries as they are: UTF-8, the text form used throughout, each
// call with the caller's own string (nothing is shared between calls or threads). The longest
// name, in bytes, that the components hand over when they open inputs and outputs:
constexpr size_t MaxFileNameBytes = 2047;
// Why `name` cannot be handed to the libraries as a file name, or "" when it can: too long
// ("File name too long: %d bytes in UTF-8, at most %d are accepted"), or holding a zero byte,
// which would end it early and open another file ("File name contains a zero byte").
std::string file_name_refusal(const std::string& name);

// ---- Helpers over the loaded media libraries (need the libraries of src/FFLoad.h) ----

struct AVCodecContext;
struct AVDictionary;
struct SwsContext;

// The context's codec: "name(long name)" of the default encoder (`encoder`) or decoder of its
// codec id, or the name alone when the long name is blank. Without such a codec: "mpeg2ts"
// for the transport-stream id, else the name of the codec the context was set up with, else
// the codec tag as "XVID / 0x44495658" (four printable bytes, lowest first) or "0x0012".
std::string codec_description(const AVCodecContext* ctx, bool encoder);

// Value of the entry whose key is `key` (the whole key, compared as the library compares by
// default), or `default_value`.
std::string metadata_value(const AVDictionary* dict, const std::string& key,
                           const std::string& default_value);

// Frees the context `ctx` holds and puts a new 16x16 scaler context (pixel format 0 on both
// sides, `flags`) in its place: the holder of scaler options for the option parser. `ctx` is
// null when the scaler refuses.
void make_scaler_options(TSwsContextPtr& ctx, int flags);

struct AVFormatContext;
struct AVIOInterruptCB;
struct AVCodec;
struct AVStream;

// Decides whether a stream specifier selects the stream: > 0 yes, 0 no, < 0 invalid.
using TStreamSpecifierMatch = std::function<int(const std::string& spec)>;

// The entries of the codec option set `opts` that apply to stream `st` of `s` and to `codec`
// (may be null): encoding options when `s` is an output, decoding options otherwise. A
// "name:spec" entry applies when `match` (by default the library's own matching) selects the
// stream, under the name before the ":"; an invalid specifier ends the filtering, keeping what
// was collected. A name that is a codec option (or one of the codec's own) of the stream's
// type is kept; otherwise one that starts with the type's letter ("v", "a", "s") and whose
// rest is such an option is kept as the rest ("vstrict" becomes "strict" for video only).
TDictionary filter_codec_opts(const AVDictionary* opts, const AVCodec* codec, AVFormatContext* s,
                              AVStream* st, const TStreamSpecifierMatch& match = {});

// Duration in microseconds of the input `ic` (opened and probed from `filename`): the
// container's; else the longest of its streams' (counted from the input's start); else, for a
// regular file, read from the file itself: it is opened a second time and its packets are read
// to the end (not decoded) for the last time any of them reaches. -1 when none can be found.
// `interrupt` (may be null) can end that reading early, as it ends the caller's own reads.
int64_t input_duration_us(const AVFormatContext* ic, const std::string& filename,
                          const AVIOInterruptCB* interrupt);

// The pixel format an encoder gets for pictures in `source`: `source` itself when `candidates`
// (ended by AV_PIX_FMT_NONE) lists it, else the candidate that loses least of it. NONE for an
// empty list.
AVPixelFormat best_pixel_format(const AVPixelFormat* candidates, AVPixelFormat source);
