// The output option strings of the 16 format presets (built by the presets component as the
// front end builds them, with the AAC encoder name "aac" and no source bit rates) open their
// outputs on a clip with video and audio, with the encoders this library build has.
#include "setup_fixture.h"
#include "src/presets/Presets.h"

#include <vector>

using namespace setup_test;

namespace {

struct TPresetRow {
    const char* format;
    const char* video_encoder;
    const char* audio_encoder;  // null: the container takes no audio
};

// In the order of the format list. 3GP is the mended row: "h263" instead of "h263p", and
// "aac" because this build has no AMR-NB encoder (see PresetThatNeedsAnAmrNbEncoder below).
const TPresetRow kPresets[] = {
    {"3GP", "h263", "aac"},          {"AVI", "mpeg4", "libmp3lame"},
    {"FLV", "flv", "libmp3lame"},    {"iPod", "mpeg4", "aac"},
    {"MKV", "libx264", "libvorbis"}, {"MOV", "libx264", "aac"},
    {"MP4", "libx264", "aac"},       {"OGG", "libtheora", "libvorbis"},
    {"PSP", "mpeg4", "aac"},         {"RM10", "rv10", "ac3"},
    {"RM20", "rv20", "ac3"},         {"SWF", "flv", "libmp3lame"},
    {"WMV", "wmv2", "wmav2"},        {"WebM", "libvpx", "libvorbis"},
    {"M1V", "mpeg1video", nullptr},  {"M2V", "mpeg2video", nullptr},
};

// The option string and suffix the front end builds for a format: AAC encoder name "aac", no
// AMR-NB encoder, frame size "Auto - Original", no source bit rates.
TOutputPreset PresetFor(const char* format) {
    return BuildOutputOptions(format, 0, "Auto - Original", "aac", 0, 0,
                              [](const std::string&) { return false; });
}

class PresetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadLibraries());
        clip_ = AVClip();
        ASSERT_FALSE(clip_.empty());
    }
    std::string clip_;
};

TEST_F(PresetsTest, EveryFormatOpensItsOutputWithEncodersTheContainerTakes) {
    ASSERT_EQ(std::size(kPresets), OutputFormatNames().size());
    for (size_t row = 0; row < std::size(kPresets); ++row) {
        const TPresetRow& r = kPresets[row];
        EXPECT_EQ(r.format, OutputFormatNames()[row]);
        const TOutputPreset preset = PresetFor(r.format);
        SCOPED_TRACE(std::string(r.format) + ": \"" + preset.Options + "\"");
        TCustomFFmpeg e;
        ASSERT_EQ(OpenInput(e, "", clip_), 0) << e.LastError;
        const std::string out = TempPath("clip_(new)" + preset.Suffix);
        ASSERT_EQ(OpenOutput(e, preset.Options, out), 0) << e.LastError;
        EXPECT_TRUE(FileExists(e.context().OutputFiles[0]->TempPath));

        AVFormatContext* oc = e.context().OutputFiles[0]->Context.get();
        ASSERT_EQ(e.context().OutputStreams.size(), r.audio_encoder ? 2u : 1u);
        const char* expected[] = {r.video_encoder, r.audio_encoder};
        const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
        for (size_t i = 0; i < e.context().OutputStreams.size(); ++i) {
            SCOPED_TRACE(i);
            const TOutputStream& ost = *e.context().OutputStreams[i];
            EXPECT_EQ(ost.CodecContext->codec_type, types[i]);
            EXPECT_EQ(ost.SourceIndex, int(i));
            ASSERT_NE(ost.Encoder, nullptr)
                << "no encoder for " << ff::avcodec_get_name(ost.CodecContext->codec_id);
            EXPECT_STREQ(ost.Encoder->name, expected[i]);
            // 0 would mean the muxer refuses the codec when the header is written.
            EXPECT_NE(ff::avformat_query_codec(oc->oformat, ost.Encoder->id, FF_COMPLIANCE_NORMAL),
                      0)
                << oc->oformat->name << " " << ost.Encoder->name;
        }
    }
}

// The 3GP row as first designed opens, but names two codecs this build cannot write: the
// container's default audio codec (AMR-NB) has no encoder, and "h263p" has no codec tag in
// the 3GP container. Transcoding set-up reports the missing encoder by codec and stream.
TEST_F(PresetsTest, PresetThatNeedsAnAmrNbEncoder) {
    if (ff::avcodec_find_encoder(AV_CODEC_ID_AMR_NB))
        GTEST_SKIP() << "this library build has an AMR-NB encoder";
    TCustomFFmpeg e;
    ASSERT_EQ(OpenInput(e, "", clip_), 0) << e.LastError;
    ASSERT_EQ(OpenOutput(e, " -b:a 12.2k -ac 1 -ar 8000 -c:v h263p  -s 128x96",
                         TempPath("clip_(new)_unmended.3gp")),
              0)
        << e.LastError;
    ASSERT_EQ(e.context().OutputStreams.size(), 2u);
    const TOutputStream& a = *e.context().OutputStreams[1];
    EXPECT_EQ(a.CodecContext->codec_id, AV_CODEC_ID_AMR_NB);
    EXPECT_EQ(a.Encoder, nullptr);
    EXPECT_STREQ(a.Options.value("b"), nullptr) << "no encoder, so no encoder options";

    const AVOutputFormat* tgp = e.context().OutputFiles[0]->Context->oformat;
    EXPECT_EQ(ff::avformat_query_codec(tgp, AV_CODEC_ID_H263P, FF_COMPLIANCE_NORMAL), 0);
    EXPECT_EQ(ff::avformat_query_codec(tgp, AV_CODEC_ID_H263, FF_COMPLIANCE_NORMAL), 1);
}

}  // namespace
