// The option strings the front end builds for its 16 output formats (in this library build
// the 3GP row uses "h263" and, without an AMR-NB encoder, the AAC encoder "aac"), made by the
// presets component, parse into the values each row expects.
#include "engine_fixture.h"
#include "src/presets/Presets.h"

using namespace engine_test;

namespace {

struct TFormatRow {
    const char* format;
    const char* container;
    const char* audio_codec;
    const char* video_codec;
    const char* size;
    const char* frame_rate;
    int sample_rate;            // 0: not given
    int channels;               // 0: not given
    bool aac;                   // "-astrict experimental" follows "-c:a aac"
    const char* audio_bitrate;  // "-b:a" of the row, "" when none
};

const TFormatRow kRows[] = {
    {"3GP", "", "aac", "h263", "128x96", "", 8000, 1, true, "12.2k"},
    {"AVI", "", "", "", "640x480", "", 0, 0, false, ""},
    {"FLV", "", "", "", "640x480", "", 44100, 0, false, ""},
    {"iPod", "", "aac", "mpeg4", "320x240", "15000/1001", 0, 0, true, ""},
    {"MKV", "", "", "libx264", "1280x720", "", 0, 0, false, ""},
    {"MOV", "", "", "", "352x288", "", 0, 0, false, ""},
    {"MP4", "", "", "", "", "", 0, 0, false, ""},
    {"OGG", "", "libvorbis", "libtheora", "640x480", "", 0, 0, false, ""},
    {"PSP", "psp", "aac", "mpeg4", "320x240", "15000/1001", 24000, 0, true, ""},
    {"RM10", "", "", "rv10", "176x144", "", 0, 0, false, ""},
    {"RM20", "", "", "rv20", "176x144", "", 0, 0, false, ""},
    {"SWF", "", "", "", "320x240", "", 44100, 0, false, ""},
    {"WMV", "", "wmav2", "wmv2", "640x480", "", 0, 0, false, ""},
    {"WebM", "webm", "libvorbis", "libvpx", "640x480", "", 0, 0, false, ""},
    {"M1V", "", "", "", "352x240", "", 0, 0, false, ""},
    {"M2V", "", "", "", "720x576", "", 0, 0, false, ""},
};

template <class T> std::vector<std::pair<std::string, T>> Pairs(const TSpecifierList<T>& l) {
    std::vector<std::pair<std::string, T>> v;
    for (const auto& p : l)
        v.emplace_back(p.Specifier, p.Value);
    return v;
}

std::string Opt(const TDictionary& d, const char* key) {
    const char* v = d.value(key);
    return v ? v : "";
}

TEST(FrontEndOptions, EveryFormatStringParsesAndStoresItsValues) {
    ASSERT_TRUE(LoadLibraries());
    ASSERT_EQ(std::size(kRows), OutputFormatNames().size());
    using TStr = std::vector<std::pair<std::string, std::string>>;
    using TInt = std::vector<std::pair<std::string, int>>;
    for (const TFormatRow& r : kRows) {
        for (const bool with_rates : {false, true}) {
            // The frame size as if picked from the list (the fixed sizes replace it anyway).
            const std::string options =
                BuildOutputOptions(r.format, *r.size ? 1 : 0, r.size, "aac",
                                   with_rates ? 128000 : 0, with_rates ? 1000000 : 0,
                                   [](const std::string&) { return false; })
                    .Options;
            SCOPED_TRACE(std::string(r.format) + ": \"" + options + "\"");
            TCustomFFmpeg e;
            ASSERT_NO_THROW(e.ParseOptions(options)) << e.LastError;
            const TOptionsContext& o = e.context().OptionsContext;

            EXPECT_EQ(o.Format, r.container);
            TStr codecs;
            if (*r.audio_codec) codecs.emplace_back("a", r.audio_codec);
            if (*r.video_codec) codecs.emplace_back("v", r.video_codec);
            EXPECT_EQ(Pairs(o.CodecNames), codecs);
            const TStr sizes = *r.size ? TStr{{"", r.size}} : TStr{};
            const TStr rates = *r.frame_rate ? TStr{{"", r.frame_rate}} : TStr{};
            const TInt sample_rates = r.sample_rate ? TInt{{"", r.sample_rate}} : TInt{};
            const TInt channels = r.channels ? TInt{{"", r.channels}} : TInt{};
            EXPECT_EQ(Pairs(o.FrameSizes), sizes);
            EXPECT_EQ(Pairs(o.FrameRates), rates);
            EXPECT_EQ(Pairs(o.AudioSampleRate), sample_rates);
            EXPECT_EQ(Pairs(o.AudioChannels), channels);

            // Library options are kept under their full names for the encoders to filter.
            int expected_codec_opts = 0;
            EXPECT_EQ(Opt(e.context().CodecOpts, "astrict"), r.aac ? "experimental" : "");
            expected_codec_opts += r.aac;
            EXPECT_EQ(Opt(e.context().CodecOpts, "b:a"), r.audio_bitrate);
            expected_codec_opts += *r.audio_bitrate != 0;
            EXPECT_EQ(Opt(e.context().CodecOpts, "ab"), with_rates ? "128000" : "");
            EXPECT_EQ(Opt(e.context().CodecOpts, "vb"), with_rates ? "1000000" : "");
            expected_codec_opts += with_rates ? 2 : 0;
            EXPECT_EQ(e.context().CodecOpts.count(), expected_codec_opts);
            EXPECT_EQ(e.context().FormatOpts.count(), 0);
        }
    }
}

}  // namespace
