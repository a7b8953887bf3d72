#include "src/presets/Adaptation.h"

#include "src/core/FFLoad.h"
#include "src/core/FFUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <vector>

namespace {

// What an encoder takes beyond what the media library's tables say, learnt from the encoders'
// own refusals.
struct TEncoderRules {
    const char* Name;
    TSizeRules Size;
    bool ChromaAligned = false;  // the sides are also multiples of the chroma subsampling
    bool NoAlpha = false;        // pictures with transparency fail (VP8 with its alt-ref frames)
    const AVRational* FrameRates = nullptr;  // the rates taken, where the library lists more
    int MaxChannels = 0;                     // where the library lists no channel layouts
    int MaxSampleRate = 0;                   // where the library lists no rates
};

// The MPEG-1 rates; the library's list adds rates the encoder refuses in standard mode.
constexpr AVRational kMpeg1Rates[] = {{24000, 1001}, {24, 1},       {25, 1}, {30000, 1001}, {30, 1},
                                      {50, 1},       {60000, 1001}, {60, 1}, {0, 0}};

const TEncoderRules kEncoderRules[] = {
    {.Name = "rv10",
     .Size = {.AlignWidth = 16,
              .AlignHeight = 16,
              .MinWidth = 16,
              .MinHeight = 16,
              .MaxMacroblocks = 4095}},
    {.Name = "rv20", .Size = {.AlignWidth = 4, .AlignHeight = 4, .MinWidth = 4, .MinHeight = 4}},
    {.Name = "wmv2", .Size = {.AlignWidth = 2, .MinWidth = 2}},
    {.Name = "libx264", .Size = {}, .ChromaAligned = true},
    {.Name = "mpeg1video",
     .Size = {.MaxWidth = 4095, .MaxHeight = 4095},
     .FrameRates = kMpeg1Rates},
    {.Name = "mpeg2video",
     .Size = {.MaxWidth = 16383, .MaxHeight = 16383, .No4096Multiples = true}},
    {.Name = "mpeg4", .Size = {.MaxWidth = 8191, .MaxHeight = 8191}},
    // Narrower Theora pictures are written, but the libraries cannot decode them.
    {.Name = "libtheora", .Size = {.MinWidth = 18}},
    {.Name = "libvpx", .Size = {.MaxWidth = 16383, .MaxHeight = 16383}, .NoAlpha = true},
    {.Name = "wmav2", .Size = {}, .MaxChannels = 2, .MaxSampleRate = 48000},
};

const TEncoderRules kNoRules{.Name = "", .Size = {}};

const TEncoderRules& RulesOf(const AVCodec* codec) {
    for (const TEncoderRules& r : kEncoderRules)
        if (codec && codec->name && std::string(codec->name) == r.Name) return r;
    return kNoRules;
}

// RM packets hold one picture each and the muxer refuses packets over 64 kB: the rate control
// keeps every picture within a buffer of this many bits, 56 kB.
constexpr int64_t kRmBufferBits = 448000;
// The largest RM picture, in 16 x 16 blocks (1280 x 720): a detailed picture of that size fits
// the buffer at a coarse quantiser, larger ones overflow a packet whatever the rate control.
constexpr int kRmMaxMacroblocks = 3600;
// The bit rate the library's video encoders use when none is given.
constexpr int64_t kDefaultVideoBitRate = 200000;

// Bit rates tried, nearest first, when an audio encoder refuses the source's.
constexpr int64_t kAudioBitRates[] = {8000,   12000,  16000,  24000,  32000,  48000,
                                      64000,  96000,  128000, 160000, 192000, 256000,
                                      320000, 448000, 640000, 960000, 1411200};

bool IsRm(const AVOutputFormat* muxer) {
    return muxer && std::string(muxer->name) == "rm";
}

bool ParseSize(const std::string& text, TPictureSize& size) {
    return std::sscanf(text.c_str(), "%dx%d", &size.Width, &size.Height) == 2 && size.Width > 0 &&
           size.Height > 0;
}

std::string SizeText(TPictureSize size) {
    return std::to_string(size.Width) + "x" + std::to_string(size.Height);
}

std::string RateText(AVRational rate) {
    return rate.den == 1 ? std::to_string(rate.num)
                         : std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

bool ParseRate(const std::string& text, AVRational& rate) {
    rate = {0, 1};
    if (std::sscanf(text.c_str(), "%d/%d", &rate.num, &rate.den) < 1) return false;
    return rate.num > 0 && rate.den > 0;
}

// A bit rate as the option parser reads it: a number with an optional "k" or "M".
int64_t ParseBitRate(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const double unit = *end == 'k' ? 1e3 : *end == 'M' ? 1e6 : 1;
    return int64_t(value * unit);
}

// The value of option `name` in the option text `options`, or empty.
std::string OptionValue(const std::string& options, const std::string& name) {
    const std::string key = name + " ";
    const auto at = options.find(key);
    if (at == std::string::npos) return {};
    const auto begin = at + key.size();
    return options.substr(begin, options.find(' ', begin) - begin);
}

bool HasAlpha(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = ff::av_pix_fmt_desc_get(format);
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// The encoder the engine takes for `media_type`: the one named, else the container's default.
const AVCodec* EncoderFor(const std::string& name, const AVOutputFormat* muxer,
                          const std::string& file_name, AVMediaType media_type) {
    if (!name.empty()) return ff::avcodec_find_encoder_by_name(name.c_str());
    if (!muxer) return nullptr;
    const AVCodecID id = ff::av_guess_codec(muxer, nullptr, file_name.c_str(), nullptr, media_type);
    return id == AV_CODEC_ID_NONE ? nullptr : ff::avcodec_find_encoder(id);
}

// The sample rate the engine gives the encoder for `rate`: the nearest one of its list.
int EncoderSampleRate(const AVCodec* codec, int rate) {
    if (!codec->supported_samplerates) return rate;
    int best = rate;
    int64_t best_distance = std::numeric_limits<int64_t>::max();
    for (const int* p = codec->supported_samplerates; *p; ++p)
        if (const int64_t d = std::llabs(int64_t(rate) - *p); d < best_distance) {
            best_distance = d;
            best = *p;
        }
    return best;
}

// Whether the audio encoder opens with these values (bit rate 0: its own default).
bool AudioEncoderOpens(const AVCodec* codec, int channels, int sample_rate, int64_t bit_rate) {
    TCodecContextPtr c(ff::avcodec_alloc_context3(codec));
    if (!c) return true;  // nothing can be told: the run will say
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    c->sample_rate = sample_rate;
    c->time_base = AVRational{1, sample_rate};
    ff::av_channel_layout_default(&c->ch_layout, channels);
    if (bit_rate > 0) c->bit_rate = bit_rate;
    c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    return ff::avcodec_open2(c.get(), codec, nullptr) >= 0;
}

void AdaptVideo(const AVCodec* encoder, const AVOutputFormat* muxer, const TSourceInfo& source,
                TPresetValues& v) {
    const TEncoderRules& rules = RulesOf(encoder);

    // Pixel format: the engine gives the encoder the source's format or the listed one nearest
    // to it; one with transparency is flattened where the encoder fails on it.
    const AVPixelFormat source_format =
        source.PixelFormat >= 0 ? AVPixelFormat(source.PixelFormat) : AV_PIX_FMT_NONE;
    AVPixelFormat format =
        encoder->pix_fmts ? best_pixel_format(encoder->pix_fmts, source_format) : source_format;
    if (rules.NoAlpha && HasAlpha(format) && encoder->pix_fmts) {
        std::vector<AVPixelFormat> opaque;
        for (const AVPixelFormat* p = encoder->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
            if (!HasAlpha(*p)) opaque.push_back(*p);
        opaque.push_back(AV_PIX_FMT_NONE);
        format = best_pixel_format(opaque.data(), source_format);
        if (const char* name = ff::av_get_pix_fmt_name(format)) v.pixel_format = name;
    }

    // Size: the chosen or the source's, moved to the nearest the encoder takes.
    TSizeRules size_rules = rules.Size;
    if (rules.ChromaAligned)
        if (const AVPixFmtDescriptor* d = ff::av_pix_fmt_desc_get(format)) {
            size_rules.AlignWidth = std::lcm(size_rules.AlignWidth, 1 << d->log2_chroma_w);
            size_rules.AlignHeight = std::lcm(size_rules.AlignHeight, 1 << d->log2_chroma_h);
        }
    // RM: a larger picture does not fit one packet even at the coarsest quantiser.
    if (IsRm(muxer))
        size_rules.MaxMacroblocks = size_rules.MaxMacroblocks
                                        ? std::min(size_rules.MaxMacroblocks, kRmMaxMacroblocks)
                                        : kRmMaxMacroblocks;
    size_rules.MinWidth = std::max(size_rules.MinWidth, size_rules.AlignWidth);
    size_rules.MinHeight = std::max(size_rules.MinHeight, size_rules.AlignHeight);
    TPictureSize want{source.Width, source.Height};
    if (!v.size.empty() && !ParseSize(v.size, want)) return;
    const TPictureSize fitted = FitSize(want, size_rules);
    if (fitted.Width != want.Width || fitted.Height != want.Height) v.size = SizeText(fitted);

    // Frame rate: the engine itself moves a source rate into the encoder's list; where the
    // encoder refuses some rates of its list, a source rate outside the rates it takes moves to
    // the nearest of those.
    AVRational rate{0, 1};
    if (!ParseRate(v.frame_rate, rate) && source.FrameRateNum > 0 && source.FrameRateDen > 0) {
        rate = AVRational{source.FrameRateNum, source.FrameRateDen};
        if (const AVRational* list = rules.FrameRates) {
            bool listed = false;
            for (const AVRational* p = list; p->num; ++p)
                listed = listed || av_cmp_q(*p, rate) == 0;
            if (!listed) {
                rate = list[ff::av_find_nearest_q_idx(rate, list)];
                v.frame_rate = RateText(rate);
            }
        }
    }

    // RM: every picture within a buffer that fits one packet.
    if (IsRm(muxer)) {
        const double fps = rate.num > 0 ? av_q2d(rate) : 25.0;
        const int64_t cap = std::max<int64_t>(1000, int64_t(double(kRmBufferBits) * fps));
        v.max_rate = std::to_string(cap);
        v.buffer_size = std::to_string(kRmBufferBits);
        if (v.video_bit_rate > cap || (v.video_bit_rate <= 0 && cap < kDefaultVideoBitRate))
            v.video_bit_rate = cap;
    }
}

void AdaptAudio(const AVCodec* encoder, const TSourceInfo& source, TPresetValues& v) {
    const TEncoderRules& rules = RulesOf(encoder);

    // Channels: more than the encoder takes are mixed down.
    int channels = v.channels.empty() ? source.Channels : std::atoi(v.channels.c_str());
    int max_channels = rules.MaxChannels;
    if (encoder->ch_layouts)
        for (const AVChannelLayout* l = encoder->ch_layouts; l->nb_channels; ++l)
            max_channels = std::max(max_channels, l->nb_channels);
    if (max_channels > 0 && channels > max_channels) {
        channels = max_channels;
        v.channels = std::to_string(channels);
    }

    // Sample rate: the engine moves it into the encoder's list; above an encoder's limit it
    // goes to the limit's family.
    int sample_rate = v.sample_rate.empty() ? source.SampleRate : std::atoi(v.sample_rate.c_str());
    if (rules.MaxSampleRate > 0 && sample_rate > rules.MaxSampleRate) {
        sample_rate =
            sample_rate % 44100 == 0 && 44100 <= rules.MaxSampleRate ? 44100 : rules.MaxSampleRate;
        v.sample_rate = std::to_string(sample_rate);
    }
    sample_rate = EncoderSampleRate(encoder, sample_rate);
    if (channels <= 0 || sample_rate <= 0) return;

    // Bit rate: the source's, or the encoder's own default, when the encoder opens with it;
    // else the nearest that it opens with.
    int64_t bit_rate = v.audio_bit_rate;
    if (bit_rate <= 0) bit_rate = ParseBitRate(OptionValue(v.leading, "-b:a"));
    if (AudioEncoderOpens(encoder, channels, sample_rate, bit_rate)) return;
    std::vector<int64_t> tries(std::begin(kAudioBitRates), std::end(kAudioBitRates));
    const double around = bit_rate > 0 ? double(bit_rate) : 128000.0;
    std::stable_sort(tries.begin(), tries.end(), [around](int64_t a, int64_t b) {
        return std::fabs(std::log(double(a) / around)) < std::fabs(std::log(double(b) / around));
    });
    for (const int64_t b : tries)
        if (AudioEncoderOpens(encoder, channels, sample_rate, b)) {
            v.audio_bit_rate = b;
            return;
        }
}

}  // namespace

namespace {

bool SideAllowed(int side, int align, int minimum, int maximum, bool no_4096_multiples) {
    return side >= std::max(1, minimum) && side % std::max(1, align) == 0 &&
           (!maximum || side <= maximum) && !(no_4096_multiples && side % 4096 == 0);
}

}  // namespace

bool SizeAllowed(TPictureSize s, const TSizeRules& r) {
    return SideAllowed(s.Width, r.AlignWidth, r.MinWidth, r.MaxWidth, r.No4096Multiples) &&
           SideAllowed(s.Height, r.AlignHeight, r.MinHeight, r.MaxHeight, r.No4096Multiples) &&
           !(r.MaxMacroblocks &&
             int64_t(s.Width + 15) / 16 * (int64_t(s.Height + 15) / 16) > r.MaxMacroblocks);
}

TPictureSize FitSize(TPictureSize want, const TSizeRules& r) {
    if (want.Width <= 0 || want.Height <= 0 || SizeAllowed(want, r)) return want;
    const double aspect = double(want.Width) / want.Height;
    // Too small a side scales the whole picture up, too large a one scales it down.
    double scale =
        std::max({1.0, double(r.MinWidth) / want.Width, double(r.MinHeight) / want.Height});
    if (r.MaxWidth && want.Width > r.MaxWidth)
        scale = std::min(scale, double(r.MaxWidth) / want.Width);
    if (r.MaxHeight && want.Height > r.MaxHeight)
        scale = std::min(scale, double(r.MaxHeight) / want.Height);
    if (r.MaxMacroblocks) {
        const double blocks = double(want.Width) * want.Height / 256.0;
        if (blocks > r.MaxMacroblocks)
            scale = std::min(scale, std::sqrt(r.MaxMacroblocks / blocks));
    }
    // A side that is fine as it is stays a candidate; a side that changes goes to the multiples
    // just below and above, even ones first (every 4:2:0 picture has even sides), never below
    // the minimum.
    auto sides = [](double target, int align, int minimum, bool keep, bool even) {
        std::vector<int> out;
        if (keep) out.push_back(int(target));
        align = std::max(1, align);
        if (even) align = std::lcm(align, 2);
        const int lowest = (std::max(1, minimum) + align - 1) / align * align;
        const int below = int(std::floor(target / align)) * align;
        out.push_back(std::max(below, lowest));
        out.push_back(std::max(below + align, lowest));
        return out;
    };
    // Aspects within half a percent of the best count as equal; of those, the least change
    // wins.
    constexpr double kAspectSlack = 0.005;
    for (const bool even : {true, false})
        for (int attempt = 0; attempt < 400; ++attempt) {
            const double s = scale * std::pow(0.99, attempt);
            const double tw = want.Width * s, th = want.Height * s;
            const bool keep = s == 1.0;
            struct TCandidate {
                TPictureSize size;
                double error, change;
            };
            std::vector<TCandidate> found;
            const bool keep_width = keep && SideAllowed(want.Width, r.AlignWidth, r.MinWidth,
                                                        r.MaxWidth, r.No4096Multiples);
            const bool keep_height = keep && SideAllowed(want.Height, r.AlignHeight, r.MinHeight,
                                                         r.MaxHeight, r.No4096Multiples);
            for (const int w : sides(tw, r.AlignWidth, r.MinWidth, keep_width, even))
                for (const int h : sides(th, r.AlignHeight, r.MinHeight, keep_height, even))
                    if (SizeAllowed({w, h}, r))
                        found.push_back({{w, h},
                                         std::fabs(std::log(double(w) / h / aspect)),
                                         std::fabs(w - tw) / tw + std::fabs(h - th) / th});
            if (found.empty()) continue;
            double least_error = found.front().error;
            for (const TCandidate& c : found)
                least_error = std::min(least_error, c.error);
            const TCandidate* best = nullptr;
            for (const TCandidate& c : found)
                if (c.error <= least_error + kAspectSlack && (!best || c.change < best->change))
                    best = &c;
            return best->size;
        }
    return want;
}

std::string AdaptToSource(const std::string& format, const std::string& suffix,
                          const TSourceInfo& source, TPresetValues& v) {
    const std::string forced = OptionValue(v.leading, "-f");
    const std::string file_name = "output" + suffix;
    const AVOutputFormat* muxer =
        ff::av_guess_format(forced.empty() ? nullptr : forced.c_str(), file_name.c_str(), nullptr);
    const AVCodec* video = EncoderFor(v.video_codec, muxer, file_name, AVMEDIA_TYPE_VIDEO);
    const AVCodec* audio = EncoderFor(v.audio_codec, muxer, file_name, AVMEDIA_TYPE_AUDIO);

    if (!source.HasVideo && !source.HasAudio)
        return format + " needs a video or sound; this file has neither.";
    // The PSP muxer writes exactly one video and one sound track.
    if (muxer && std::string(muxer->name) == "psp" && !(source.HasVideo && source.HasAudio))
        return format + " needs a video with sound; this file has no " +
               (source.HasVideo ? "sound." : "video.");
    if (!audio && !source.HasVideo) return format + " needs a video; this file has no video.";

    if (video && source.HasVideo) AdaptVideo(video, muxer, source, v);
    if (audio && source.HasAudio) AdaptAudio(audio, source, v);
    return {};
}
