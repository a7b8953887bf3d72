/*
 * Holds the table of sixteen format presets and turns a format, a chosen frame size entry and bit
 * rates into an encoder option string and an output suffix. PresetValues copies one table row into
 * a TPresetValues and writes the suffix through its reference argument. The probed builder then
 * passes those values through AdaptToSource and may add a scale and pad, or scale and crop, chain
 * from FitPicture. Assemble always writes the values last, in one fixed order. Encoder questions
 * go to an injected THasEncoder or to LibraryHasEncoder, and the file also answers list lookups
 * and makes unused output file names.
 */
#include "src/presets/Presets.h"

#include "src/presets/Adaptation.h"

#include "platform/OSServices.h"
#include "platform/SysUtils.h"
#include "src/core/FFLoad.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

// One row of the preset table. Empty texts set nothing; `fixed_size` replaces the frame size
// chosen in the list; an empty suffix keeps "." + the format name in lower case.
struct TFormatPreset {
    const char* name;
    // PresetValues reads the first character of this text, so every row gives a string (possibly
    // empty), never a null pointer.
    const char* suffix;
    const char* leading;
    const char* channels;
    const char* sample_rate;
    const char* frame_rate;
    const char* audio_codec;
    bool aac;  // the audio codec is the AAC encoder name given
    const char* video_codec;
    const char* fixed_size;
};

// 3GP: this library build gives "h263p" no codec tag in the 3GP container and has no encoder
// for the container's default audio codec (AMR-NB). The row therefore uses "h263" (128x96 is
// a valid H.263 size) and, without an AMR-NB encoder, the AAC encoder (BuildOutputOptions).
constexpr std::array<TFormatPreset, 16> kPresets{{
    {"3GP", ".3gp", "-b:a 12.2k", "1", "8000", "", "", false, "h263", "128x96"},
    {"AVI", "", "", "", "", "", "", false, "", ""},
    {"FLV", ".flv", "", "", "44100", "", "", false, "", ""},
    {"iPod", "_ipod.mp4", "", "", "", "15000/1001", "", true, "mpeg4", "320x240"},
    {"MKV", ".mkv", "", "", "", "", "", false, "libx264", ""},
    {"MOV", "", "", "", "", "", "", false, "", ""},
    {"MP4", "", "", "", "", "", "", false, "", ""},
    {"OGG", ".ogg", "", "", "", "", "libvorbis", false, "libtheora", ""},
    {"PSP", "_psp.mp4", "-f psp", "", "24000", "15000/1001", "", true, "mpeg4", "320x240"},
    {"RM10", "_rv10.rm", "", "", "", "", "", false, "rv10", ""},
    {"RM20", "_rv20.rm", "", "", "", "", "", false, "rv20", ""},
    {"SWF", ".swf", "", "", "44100", "", "", false, "", ""},
    {"WMV", ".wmv", "", "", "", "", "wmav2", false, "wmv2", ""},
    {"WebM", ".webm", "-f webm", "", "", "", "libvorbis", false, "libvpx", ""},
    {"M1V", "", "", "", "", "", "", false, "", ""},
    {"M2V", "", "", "", "", "", "", false, "", ""},
}};

// For 3GP the row's fixed size "128x96" replaces whichever of these entries is chosen, in
// PresetValues.
const std::vector<std::string> k3gpSizes{"128x96 - sqcif", "176x144 - qcif", "352x288 - cif",
                                         "704x576 - 4cif"};

// Index 0 gives no size, because PresetValues takes a size only for an index above 0; the others
// are "WxH - name", cut by SizeOfEntry. The list has 29 entries, indexes 0 to 28.
const std::vector<std::string> kFrameSizes{
    "Auto - Original",    "128x96 - sqcif",     "176x144 - qcif",     "352x288 - cif",
    "704x576 - 4cif",     "160x120 - qqvga",    "320x240 - qvga",     "640x480 - vga",
    "800x600 - svga",     "1024x768 - xga",     "1600x1200 - uxga",   "2048x1536 - qxga",
    "1280x1024 - sxga",   "2560x2048 - qsxga",  "5120x4096 - hsxga",  "852x480 - wvga",
    "1366x768 - wxga",    "1600x1024 - wsxga",  "1920x1200 - wuxga",  "2560x1600 - woxga",
    "3200x2048 - wqsxga", "3840x2400 - wquxga", "6400x4096 - whsxga", "7680x4800 - whuxga",
    "320x200 - cga",      "640x350 - ega",      "852x480 - hd480",    "1280x720 - hd720",
    "1920x1080 - hd1080"};

// Compares in any letter case, while FindPreset compares exactly, so "3gp" gets the 3GP size list
// and the AMR-NB check but not the 3GP row.
bool Is3gp(const std::string& format) {
    return LowerCase(format) == "3gp";
}

// Linear search with exact case; nullptr for an unknown name, and PresetValues then keeps only the
// size, the default suffix and the bit rates.
const TFormatPreset* FindPreset(const std::string& format) {
    for (const auto& p : kPresets)
        if (format == p.name) return &p;
    return nullptr;
}

// The size part of a frame size entry: the text up to its first blank, or all of it when the
// blank is missing or first.
std::string SizeOfEntry(const std::string& text) {
    // "352x288 - cif" gives "352x288"; " cif" (blank first) and "Auto" (no blank) come back whole.
    const auto blank = text.find(' ');
    if (blank == std::string::npos || blank == 0) return text;
    return text.substr(0, blank);
}

}  // namespace

const std::vector<std::string>& OutputFormatNames() {
    // Built once on the first call, in table order.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& p : kPresets)
            v.emplace_back(p.name);
        return v;
    }();
    return names;
}

std::vector<std::string> FrameSizeEntries(const std::string& format) {
    return Is3gp(format) ? k3gpSizes : kFrameSizes;
}

int FrameSizeSelection(const std::string& format, int stored_index) {
    // 3GP: stored 1 to 3 are kept and anything else, 0 and 5 included, selects entry 0. General
    // list: 0 to 28 are kept, 29 or -1 give -1.
    if (Is3gp(format)) return stored_index >= 1 && stored_index <= 3 ? stored_index : 0;
    return stored_index >= 0 && stored_index < int(kFrameSizes.size()) ? stored_index : -1;
}

namespace {

// Fills the values from the size entry, the row of `format` and the bit rates; the row's `aac`
// flag takes `aac_name` instead of its own audio codec.
TPresetValues PresetValues(const std::string& format, int frame_size_index,
                           const std::string& frame_size_text, const std::string& aac_name,
                           int64_t audio_bit_rate, int64_t video_bit_rate,
                           const THasEncoder& has_encoder, std::string& suffix) {
    TPresetValues v;
    v.size = frame_size_index > 0 ? SizeOfEntry(frame_size_text) : std::string();
    // The default suffix is set before the lookup, e.g. "MOV" gives ".mov"; a row suffix such as
    // "_psp.mp4" replaces it.
    suffix = "." + LowerCase(format);
    if (const TFormatPreset* p = FindPreset(format)) {
        if (*p->suffix) suffix = p->suffix;
        v.leading = p->leading;
        v.channels = p->channels;
        v.sample_rate = p->sample_rate;
        v.frame_rate = p->frame_rate;
        v.audio_codec = p->aac ? aac_name : p->audio_codec;
        v.video_codec = p->video_codec;
        if (*p->fixed_size) v.size = p->fixed_size;
        // The 3GP row names no audio codec; with no libopencore_amrnb encoder, or no `has_encoder`
        // at all, the AAC name is put in, otherwise the codec stays empty.
        if (Is3gp(format) && !(has_encoder && has_encoder("libopencore_amrnb")))
            v.audio_codec = aac_name;
    }
    v.audio_bit_rate = audio_bit_rate;
    v.video_bit_rate = video_bit_rate;
    return v;
}

// Order is fixed; a filter chain takes the place of "-s", since its scale and pad or crop already
// give the frame size. For PSP with "aac" and no bit rates this gives " -f psp -ar 24000 -r
// 15000/1001 -c:a aac -astrict experimental -c:v mpeg4  -s 320x240".
std::string Assemble(const TPresetValues& v) {
    TOptionString options;
    if (!v.leading.empty()) options.AppendOption(v.leading);
    if (!v.channels.empty()) options.AppendOption("-ac " + v.channels);
    if (!v.sample_rate.empty()) options.AppendOption("-ar " + v.sample_rate);
    if (!v.frame_rate.empty()) options.AppendOption("-r " + v.frame_rate);
    if (!v.audio_codec.empty()) options.AppendOption("-c:a " + v.audio_codec);
    // Only the plain "aac" name gets this option; "libfaac" does not.
    if (v.audio_codec == "aac") options.AppendOption("-astrict experimental");
    if (!v.video_codec.empty()) options.AppendOption("-c:v " + v.video_codec);
    if (!v.video_filter.empty())
        options.AppendOption("-vf " + v.video_filter);
    else if (!v.size.empty())
        options.AppendOption(" -s " + v.size);

    if (v.audio_bit_rate > 0) options.AppendOption(" -ab " + std::to_string(v.audio_bit_rate));
    if (v.video_bit_rate > 0) options.AppendOption(" -vb " + std::to_string(v.video_bit_rate));
    if (!v.pixel_format.empty()) options.AppendOption("-pix_fmt " + v.pixel_format);
    if (!v.max_rate.empty()) options.AppendOption("-maxrate " + v.max_rate);
    if (!v.buffer_size.empty()) options.AppendOption("-bufsize " + v.buffer_size);
    return options.Text();
}

}  // namespace

TOutputPreset BuildOutputOptions(const std::string& format, int frame_size_index,
                                 const std::string& frame_size_text, const std::string& aac_name,
                                 int64_t audio_bit_rate, int64_t video_bit_rate,
                                 const THasEncoder& has_encoder) {
    TOutputPreset result;
    // The suffix reaches `result` through PresetValues' reference argument.
    result.Options =
        Assemble(PresetValues(format, frame_size_index, frame_size_text, aac_name, audio_bit_rate,
                              video_bit_rate, has_encoder, result.Suffix));
    return result;
}

TOutputPreset BuildOutputOptions(const std::string& format, int frame_size_index,
                                 const std::string& frame_size_text, const std::string& aac_name,
                                 int64_t audio_bit_rate, int64_t video_bit_rate) {
    return BuildOutputOptions(format, frame_size_index, frame_size_text, aac_name, audio_bit_rate,
                              video_bit_rate, LibraryHasEncoder);
}

// Bit rates come from the source. A refusal returns at once, with Options empty and Width and
// Height 0.
TOutputPreset BuildOutputOptions(const std::string& format, int frame_size_index,
                                 const std::string& frame_size_text, const std::string& aac_name,
                                 const TSourceInfo& source, TFrameFit fit) {
    TOutputPreset result;
    TPresetValues values =
        PresetValues(format, frame_size_index, frame_size_text, aac_name, source.AudioBitRate,
                     source.VideoBitRate, LibraryHasEncoder, result.Suffix);
    result.Refusal = AdaptToSource(format, result.Suffix, source, values);
    if (!result.Refusal.empty()) return result;
    result.Width = source.Width;
    result.Height = source.Height;
    int width = 0, height = 0;
    // Both numbers must parse and be positive; otherwise the output keeps the source's size and no
    // chain is made.
    if (!values.size.empty() && std::sscanf(values.size.c_str(), "%dx%d", &width, &height) == 2 &&
        width > 0 && height > 0) {
        result.Width = width;
        result.Height = height;
        // A picture of another shape keeps its own: bars or a crop, and square pixels written.
        const TFitRect r = FitPicture(source.Width, source.Height, width, height,
                                      source.HasVideo ? fit : TFrameFit::Stretch);
        // Example, 1920x1080 into 640x480: fit gives
        // "scale=640:360,pad=640:480:0:60:black,setsar=1", and fill gives
        // "scale=854:480,crop=640:480:106:0,setsar=1" (fill offsets are negative, hence std::abs).
        if (fit != TFrameFit::Stretch && source.Width > 0 && source.Height > 0 &&
            (r.Width != width || r.Height != height)) {
            const std::string scale =
                "scale=" + std::to_string(r.Width) + ":" + std::to_string(r.Height);
            const std::string place = std::to_string(width) + ":" + std::to_string(height) + ":" +
                                      std::to_string(std::abs(r.X)) + ":" +
                                      std::to_string(std::abs(r.Y));
            values.video_filter =
                scale + (fit == TFrameFit::Fit ? ",pad=" + place + ":black" : ",crop=" + place) +
                ",setsar=1";
        }
    }
    result.Options = Assemble(values);
    return result;
}

std::string AacEncoderName(const THasEncoder& has_encoder) {
    // An empty `has_encoder` also gives "aac".
    return has_encoder && has_encoder("libfaac") ? "libfaac" : "aac";
}

std::string AacEncoderName() {
    return AacEncoderName(LibraryHasEncoder);
}

// An unresolved entry point for the encoder query also gives false.
bool LibraryHasEncoder(const std::string& name) {
    // Only a library that is already loaded is asked: a conversion starts after the preview
    // loaded them, and a name query must not load libraries behind the player's back.
    if (!FFLoader().IsLoaded(liAVCodec) || !ff::avcodec_find_encoder_by_name) return false;
    return ff::avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

// Bit rates are copied even when that stream is missing; the frame rate is kept only when
// numerator and denominator are both positive, else it stays 0.
TSourceInfo SourceInfoOf(const TVideoStreamInfo& video, const TAudioStreamInfo& audio) {
    TSourceInfo s;
    s.HasVideo = video.Width > 0 && video.Height > 0;
    if (s.HasVideo) {
        s.Width = video.Width;
        s.Height = video.Height;
        if (video.FrameRateNum > 0 && video.FrameRateDen > 0) {
            s.FrameRateNum = video.FrameRateNum;
            s.FrameRateDen = video.FrameRateDen;
        }
        s.PixelFormat = video.PixelFormat;
    }
    s.VideoBitRate = video.BitRate;
    s.HasAudio = audio.Channels > 0;
    if (s.HasAudio) {
        s.Channels = audio.Channels;
        s.SampleRate = audio.SampleRate;
    }
    s.AudioBitRate = audio.BitRate;
    return s;
}

// Returns the list's spelling, e.g. "webm" gives "WebM".
std::string FindOutputFormat(const std::string& name) {
    for (const std::string& format : OutputFormatNames())
        if (SameText(format, name)) return format;
    return {};
}

// Whole entries are matched first, then size parts. The 'x' test keeps "Auto" from matching the
// size part of "Auto - Original". "352x288" gives 3 in the general list and 2 in the 3GP list;
// "852x480" gives 15 (wvga), never 26.
int FindFrameSizeEntry(const std::string& format, const std::string& text) {
    const std::vector<std::string> entries = FrameSizeEntries(format);
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == text) return int(i);
    for (size_t i = 0; i < entries.size(); ++i)
        if (SizeOfEntry(entries[i]) == text && text.find('x') != std::string::npos) return int(i);
    return -1;
}

std::string MakeOutputFileName(const std::string& output_dir, const std::string& input_file,
                               const std::string& suffix) {
    return MakeOutputFileName(output_dir, input_file, suffix,
                              [](const std::string&) { return false; });
}

std::string MakeOutputFileName(const std::string& output_dir, const std::string& input_file,
                               const std::string& suffix,
                               const std::function<bool(const std::string& name)>& taken) {
    std::string dir = output_dir;
    if (RightText(dir, 1) != "/") dir += "/";
    std::string base = ExtractFileName(input_file);
    // Only the last extension goes: "a.b.mp4" gives "a.b"; a name without a dot is kept whole.
    if (const auto dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);

    // "/in/clip.avi" with ".mkv" tries "clip_(new).mkv", then "clip_(new_1).mkv",
    // "clip_(new_2).mkv" and so on.
    std::string name = dir + base + "_(new)" + suffix;
    for (int n = 1; FileExists(name) || taken(name); ++n)
        name = dir + base + "_(new_" + std::to_string(n) + ")" + suffix;
    return name;
}
