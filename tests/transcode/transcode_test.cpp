// Transcoding set-up on real clips: stream-copy refusals and time bases, encoder choices,
// encoder failures and a complete set-up that writes a header checked with ffprobe.
#include "engine/engine_fixture.h"
#include "src/core/FFUtils.h"

#include <fstream>
#include <cstdio>

namespace {

using engine_test::RunFFmpeg;
using engine_test::TempDir;
using engine_test::TLogCapture;

using engine_test::TempPath;

// Forwards to engine_test::MadeClip, which builds the clip from the given name and ffmpeg argument
// string; Open and the experimental-codec test treat an empty returned path as a missing fixture
// clip.
std::string Clip(const std::string& name, const std::string& args) {
    return engine_test::MadeClip(name, args);
}

// 320x240 mpeg4 at 25 fps and stereo 44.1 kHz PCM, 0.4 s.
std::string AVClip() {
    return Clip("av.mkv", "-f lavfi -i testsrc=size=320x240:rate=25:d=0.4 -f lavfi -i "
                          "sine=d=0.4:sample_rate=44100 -ac 2 -c:v mpeg4 -c:a pcm_s16le");
}

// A transport stream: stream time base 1/90000, 25 fps.
std::string TSClip() {
    return Clip("v.ts", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.4 -c:v mpeg4");
}

// Each test starts with the libraries loaded and a fresh TCustomFFmpeg in e; table-driven tests
// call TearDown and build a new engine before each row, so no row inherits options, hooks or
// opened files from the row before it.
class TranscodeInit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_test::LoadLibraries());
        e = std::make_unique<TCustomFFmpeg>();
    }
    // The null check tolerates an engine that was never created because SetUp failed its
    // assertion. Codecs registered during set-up are closed before clean_up runs on the same
    // engine.
    void TearDown() override {
        if (e) {
            e->context().close_registered_codecs();
            e->clean_up();
        }
    }
    // As the encoder component does: option string, then open.
    void Open(const std::string& in, const std::string& out_options, const std::string& out) {
        ASSERT_FALSE(in.empty()) << "fixture clip missing";
        e->ParseOptions("");
        ASSERT_GE(e->context().open_input_file(e->context().OptionsContext, in), 0) << e->LastError;
        e->ParseOptions(out_options);
        ASSERT_GE(e->context().open_output_file(e->context().OptionsContext, out, false), 0)
            << e->LastError;
    }
    std::unique_ptr<TCustomFFmpeg> e;
};

// Each row arms one consumer of decoded video and expects transcode_init to return AVERROR(EINVAL)
// with that consumer's message. The registered_codecs count of 0 shows that the refusal comes
// before any codec is opened.
TEST_F(TranscodeInit, StreamCopyOfVideoRefusesEveryFrameConsumer) {
    struct Row {
        const char* name;
        std::function<void(TCustomFFmpeg&)> arm;
        const char* error;
    };
    const Row rows[] = {
        {"input hook", [](TCustomFFmpeg& f) { f.OnVideoInputHook = [](auto...) {}; },
         "-vcodec copy and VideoHook are incompatible (frames are not decoded)"},
        {"output hook", [](TCustomFFmpeg& f) { f.OnVideoOutputHook = [](auto...) {}; },
         "-vcodec copy and VideoHook are incompatible (frames are not decoded)"},
        {"frame hook", [](TCustomFFmpeg& f) { f.OnFrameInputHook = [](auto...) {}; },
         "-vcodec copy and FrameHook are incompatible (frames are not decoded)"},
        {"preview", [](TCustomFFmpeg& f) { f.set_preview_flags(1); },
         "-vcodec copy and PostHooks are incompatible (frames are not decoded)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        e = std::make_unique<TCustomFFmpeg>();
        // With -an only the copied video stream is mapped, so the only possible refusal is the
        // video one.
        Open(AVClip(), "-vcodec copy -an", TempPath(std::string("copy_") + row.name + ".mkv"));
        row.arm(*e);
        EXPECT_EQ(e->context().transcode_init(), AVERROR(EINVAL));
        EXPECT_EQ(e->LastError, row.error);
        EXPECT_EQ(e->context().registered_codecs(), 0u);
        // The preview flags are cleared before the next iteration's TearDown runs clean_up on this
        // engine.
        e->set_preview_flags(0);
    }
}

// Volume scaling and an audio hook both need decoded samples, so each is refused under -acodec
// copy with EINVAL and its own message. Each half runs on its own engine.
TEST_F(TranscodeInit, AudioCopyRefusesVolumeAndHook) {
    Open(AVClip(), "-acodec copy -vn -vol 512", TempPath("copy_vol.mkv"));
    EXPECT_EQ(e->context().transcode_init(), AVERROR(EINVAL));
    EXPECT_EQ(e->LastError, "-acodec copy and -vol are incompatible (frames are not decoded)");

    TearDown();
    e = std::make_unique<TCustomFFmpeg>();
    Open(AVClip(), "-acodec copy -vn", TempPath("copy_hook.mkv"));
    e->OnAudioHook = [](auto...) {};
    EXPECT_EQ(e->context().transcode_init(), AVERROR(EINVAL));
    EXPECT_EQ(e->LastError, "-acodec copy and AudioHook are incompatible (frames are not decoded)");
}

// The TS clip has a 1/90000 stream time base at 25 fps. The AVI row expects 1/(2*25) = 1/50, while
// the MP4 row keeps 1/90000 as it stands.
TEST_F(TranscodeInit, StreamCopyTimeBaseDependsOnMuxer) {
    struct Row {
        const char* file;
        AVRational time_base;
    };
    // AVI takes the frame time with a doubled denominator; MP4 keeps the stream's.
    const Row rows[] = {{"tb.avi", {1, 50}}, {"tb.mp4", {1, 90000}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        TearDown();
        e = std::make_unique<TCustomFFmpeg>();
        Open(TSClip(), "-vcodec copy", TempPath(row.file));
        // This guards the rows' premise: if the made clip did not carry a 1/90000 time base, the
        // MP4 expectation would prove nothing.
        ASSERT_EQ(e->context().InputStreams[0]->Stream->time_base.den, 90000);
        ASSERT_EQ(e->context().transcode_init(), 0) << e->LastError;
        // The copied stream's time base is read from the output codec context once transcode_init
        // has chosen it.
        const AVRational tb = e->context().OutputStreams[0]->CodecContext->time_base;
        EXPECT_EQ(tb.num, row.time_base.num);
        EXPECT_EQ(tb.den, row.time_base.den);
    }
}

TEST_F(TranscodeInit, EncoderThatCannotOpenLogsMappingThenError) {
    // The capture is created before Open, so everything logged during set-up, including the stream
    // mapping, is collected.
    TLogCapture log;
    // H.263 takes only its standard picture sizes; 320x240 is not one of them.
    Open(AVClip(), "-vcodec h263 -an", TempPath("h263.mkv"));
    EXPECT_EQ(e->context().transcode_init(), AVERROR(EINVAL));
    EXPECT_TRUE(log.Contains("Stream mapping:", llInfo));
    EXPECT_TRUE(log.Contains("  Stream #0:0 -> #0:0 (mpeg4 -> h263) (Video)", llInfo));
    // The mapping is logged before the failure.
    const int error =
        log.IndexOf("Error while opening encoder h263 for output stream #0:0 (Video)");
    // The expected log order is "Stream mapping:", then the mapping line, then the encoder error,
    // checked through the positions IndexOf returns.
    EXPECT_GT(error, log.IndexOf("  Stream #0:0 -> #0:0 (mpeg4 -> h263) (Video)"));
    EXPECT_GT(log.IndexOf("  Stream #0:0 -> #0:0 (mpeg4 -> h263) (Video)"),
              log.IndexOf("Stream mapping:"));
    // The task's error leads with the encoder's own reason, not with the code's text
    // ("Invalid argument / Invalid data found when processing input").
    EXPECT_EQ(e->LastError.rfind("Error while opening encoder h263 for output stream #0:0 "
                                 "(Video): The specified picture size of 320x240 is not valid "
                                 "for the H.263 codec. Valid sizes are",
                                 0),
              0u)
        << e->LastError;
    // The generic text of the error code must not appear anywhere in LastError.
    EXPECT_EQ(e->LastError.find("Invalid data found"), std::string::npos) << e->LastError;
}

// 3GP's default audio codec is AMR-NB, which this library build cannot encode: the
// container's default, and the 3GP preset's option string as the front end's table first had
// it (the presets mend the row), fail naming the codec and the stream.
TEST_F(TranscodeInit, ContainerDefaultWithoutEncoderNamesCodecAndStream) {
    // If this build can encode AMR-NB, the default audio encoder would open and the expected error
    // could not occur, so the test is skipped.
    if (ff::avcodec_find_encoder(AV_CODEC_ID_AMR_NB)) GTEST_SKIP() << "amr_nb encoder present";
    // The second string is kept with its leading space and double space; both rows leave audio
    // enabled, so the 3GP muxer's default audio codec is applied.
    for (const char* options :
         {"-vcodec mpeg4", " -b:a 12.2k -ac 1 -ar 8000 -c:v h263p  -s 128x96"}) {
        SCOPED_TRACE(options);
        TearDown();
        e = std::make_unique<TCustomFFmpeg>();
        TLogCapture log;
        Open(AVClip(), options, TempPath("default.3gp"));
        EXPECT_EQ(e->context().transcode_init(), AVERROR(EINVAL));
        // The audio stream is output #0:1 because the clip's video is mapped first, as #0:0.
        EXPECT_TRUE(log.Contains("Encoder (codec amr_nb) not found for output stream #0:1 (Audio)",
                                 llError))
            << log.All();
    }
}

TEST_F(TranscodeInit, EncodesAndWritesHeader) {
    const std::string out = TempPath("enc.mkv");
    // Both streams are re-encoded, so decoding and encoding are needed and the video output filter
    // is built.
    Open(AVClip(), "-vcodec mpeg4 -acodec aac", out);
    ASSERT_EQ(e->context().transcode_init(), 0) << e->LastError;
    EXPECT_TRUE(e->context().OutputStreams[0]->EncodingNeeded);
    EXPECT_TRUE(e->context().InputStreams[0]->DecodingNeeded);
    // The buffer size is width*height*9 + 10000: 320*240*9 = 691200, plus 10000, gives 701200.
    EXPECT_EQ(e->context().VideoOutputBufferSize, 320 * 240 * 9 + 10000);
    // Two encoders and two decoders.
    EXPECT_EQ(e->context().registered_codecs(), 4u);
    const AVCodecContext* v = e->context().OutputStreams[0]->CodecContext.get();
    EXPECT_EQ(v->time_base.num, 1);
    EXPECT_EQ(v->time_base.den, 25);
    ASSERT_NE(e->context().OutputStreams[0]->OutputVideoFilter, nullptr);
    EXPECT_EQ(e->context().OutputStreams[0]->Stream->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(e->context().OutputStreams[1]->Stream->codecpar->codec_id, AV_CODEC_ID_AAC);
    // The header written by transcode_init may still sit in the AVIO buffer, so it is flushed
    // before the file is read from disk.
    ff::avio_flush(e->context().OutputFiles[0]->Context->pb);
    // The header is on disk, in the temporary file the run writes until it has finished: it
    // starts with the EBML signature.
    std::ifstream in(e->context().OutputFiles[0]->TempPath, std::ios::binary);
    // Zero-initialised, so a file shorter than four bytes gives a mismatch instead of reading
    // indeterminate bytes.
    unsigned char magic[4] = {};
    in.read(reinterpret_cast<char*>(magic), 4);
    EXPECT_EQ(std::vector<unsigned char>(magic, magic + 4),
              (std::vector<unsigned char>{0x1A, 0x45, 0xDF, 0xA3}));
}

TEST_F(TranscodeInit, ScaleAndFilterChainSetEncoderSize) {
    // -s fixes the encoder size at 640x360 whatever the 320x240 source gives, and -vf adds a
    // filter chain on top of the scaling.
    Open(AVClip(), "-vcodec mpeg4 -an -s 640x360 -vf hflip", TempPath("scaled.mkv"));
    ASSERT_EQ(e->context().transcode_init(), 0) << e->LastError;
    const AVCodecContext* v = e->context().OutputStreams[0]->CodecContext.get();
    EXPECT_EQ(v->width, 640);
    EXPECT_EQ(v->height, 360);
    EXPECT_TRUE(e->context().OutputStreams[0]->VideoResample);
    // The buffer follows the encoder size, not the source size: 640*360*9 + 10000 = 2083600.
    EXPECT_EQ(e->context().VideoOutputBufferSize, 640 * 360 * 9 + 10000);
}

// An encoder that lists its frame rates gets the nearest listed one, whether the rate was
// asked for or taken from the source; force_fps keeps the asked one (which MPEG-1 refuses).
TEST_F(TranscodeInit, SourceFrameRateMovesToNearestListedUnlessForced) {
    const std::string twenty =
        Clip("rate20.mkv", "-f lavfi -i testsrc=size=64x48:rate=20:d=0.5 -c:v mpeg4");
    struct Row {
        std::string in;
        const char* options;
        AVRational rate;
        int result;
    };
    // mpeg1video keeps a 25 fps source and moves 20 to 24000/1001. With -force_fps or an explicit
    // -r 20, the rate stays at 20 and opening fails with EINVAL. -r 50 is accepted, and mpeg4
    // keeps 20.
    const Row rows[] = {
        {AVClip(), "-vcodec mpeg1video -an", {25, 1}, 0},
        {twenty, "-vcodec mpeg1video -an", {24000, 1001}, 0},
        {twenty, "-vcodec mpeg1video -an -force_fps", {20, 1}, AVERROR(EINVAL)},
        // An asked-for rate is kept: the encoder refuses it rather than the task changing it.
        {AVClip(), "-vcodec mpeg1video -an -r 20", {20, 1}, AVERROR(EINVAL)},
        {AVClip(), "-vcodec mpeg1video -an -r 50", {50, 1}, 0},
        {twenty, "-vcodec mpeg4 -an", {20, 1}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        TearDown();
        e = std::make_unique<TCustomFFmpeg>();
        Open(row.in, row.options, TempPath("rate.mkv"));
        ASSERT_EQ(e->context().transcode_init(), row.result) << e->LastError;
        const AVCodecContext* v = e->context().OutputStreams[0]->CodecContext.get();
        // FrameRate and the encoder time base are checked even on the failing rows, because the
        // set-up has already chosen them when the encoder refuses. The time base must be exactly
        // the inverse of the rate, for example 1001/24000.
        EXPECT_EQ(av_cmp_q(e->context().OutputStreams[0]->FrameRate, row.rate), 0);
        EXPECT_EQ(av_cmp_q(v->time_base, av_inv_q(row.rate)), 0)
            << v->time_base.num << "/" << v->time_base.den;
    }
}

// Experimental codecs of this library build: the native Vorbis and Sonic encoders (Vorbis has
// a non-experimental one, libvorbis) and the Sonic decoder.
TEST_F(TranscodeInit, ExperimentalCodecIsRefusedUnlessAllowed) {
    // Making the clip itself needs -strict experimental, because the sonic encoder is
    // experimental.
    const std::string sonic = Clip("sonic.nut", "-f lavfi -i sine=d=0.2:sample_rate=22050 -ac 1 "
                                                "-c:a sonic -strict experimental");
    struct Row {
        std::string in;
        const char* in_options;
        const char* out_options;
        const char* file;
        // An empty string marks a row that must succeed, which the test checks through the first
        // character being nul.
        const char* error;  // "" when set-up succeeds
    };
    const Row rows[] = {
        {AVClip(), "", "-vn -acodec vorbis", "x.ogg",
         "encoder \"vorbis\" is experimental and might produce bad results.\r\nAdd \"-strict "
         "experimental\" if you want to use it.\r\nOr use the non experimental encoder "
         "\"libvorbis\""},
        {AVClip(), "", "-vn -acodec sonic -ac 1", "x.nut",
         "encoder \"sonic\" is experimental and might produce bad results.\r\nAdd \"-strict "
         "experimental\" if you want to use it."},
        {AVClip(), "", "-vn -acodec vorbis -strict experimental", "x.ogg", ""},
        {AVClip(), "", "-vn -acodec vorbis -strict -2", "x.ogg", ""},
        {sonic, "", "-acodec pcm_s16le", "y.wav",
         "decoder \"sonic\" is experimental and might produce bad results.\r\nAdd \"-strict "
         "experimental\" if you want to use it."},
        {sonic, "-strict experimental", "-acodec pcm_s16le", "y.wav", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.in_options) + " / " + row.out_options);
        TearDown();
        e = std::make_unique<TCustomFFmpeg>();
        // Opened inline rather than through Open because input options vary: the sonic decoder
        // rows need -strict on the input side.
        ASSERT_FALSE(row.in.empty()) << "fixture clip missing";
        e->ParseOptions(row.in_options);
        ASSERT_GE(e->context().open_input_file(e->context().OptionsContext, row.in), 0)
            << e->LastError;
        e->ParseOptions(row.out_options);
        ASSERT_GE(
            e->context().open_output_file(e->context().OptionsContext, TempPath(row.file), false),
            0)
            << e->LastError;
        if (*row.error) {
            // These refusals surface as a thrown FFmpegException rather than a return code, while
            // LastError still holds the message with its \r\n line breaks.
            EXPECT_THROW(e->context().transcode_init(), FFmpegException);
            EXPECT_EQ(e->LastError, row.error);
        } else {
            EXPECT_EQ(e->context().transcode_init(), 0) << e->LastError;
        }
    }
}

// In pass 1 the stats log is opened during set-up and named after the -passlogfile prefix followed
// by "-0.log".
TEST_F(TranscodeInit, PassOneWritesNumberedLogFile) {
    const std::string prefix = TempPath("stats");
    Open(AVClip(), "-vcodec mpeg4 -an -pass 1 -passlogfile " + prefix, TempPath("pass.mkv"));
    ASSERT_EQ(e->context().transcode_init(), 0) << e->LastError;
    EXPECT_NE(e->context().OutputStreams[0]->LogFile, nullptr);
    EXPECT_TRUE(std::filesystem::exists(prefix + "-0.log"));
}

// --- format choices on stand-in encoder descriptions ---

class Picks : public ::testing::Test {
protected:
    // The codec context is allocated with no codec, so the pick_* helpers can be called directly
    // on a bare output stream together with hand-built AVCodec descriptions. The ost is shared
    // across rows, so each row sets the fields it relies on.
    void SetUp() override {
        ASSERT_TRUE(engine_test::LoadLibraries());
        e = std::make_unique<TCustomFFmpeg>();
        ost.CodecContext.reset(ff::avcodec_alloc_context3(nullptr));
        ASSERT_TRUE(ost.CodecContext);
    }
    std::unique_ptr<TCustomFFmpeg> e;
    TOutputStream ost;
};

TEST_F(Picks, SampleRateTakesClosestEarlierOnTie) {
    // The list ends at 0. 46050 lies 1950 from 44100 and 1950 from 48000; on the tie the earlier
    // entry, 44100, wins. 32000 goes to 44100 and 96000 to 48000, each with a warning, and an
    // exact 48000 is kept silently.
    static const int rates[] = {44100, 48000, 0};
    AVCodec codec{};
    codec.name = "stand-in";
    codec.supported_samplerates = rates;
    struct Row {
        int asked, got;
        bool warns;
    };
    const Row rows[] = {
        {32000, 44100, true}, {46050, 44100, true}, {48000, 48000, false}, {96000, 48000, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.asked);
        TLogCapture log;
        ost.CodecContext->sample_rate = row.asked;
        e->context().pick_sample_rate(ost, &codec);
        EXPECT_EQ(ost.CodecContext->sample_rate, row.got);
        EXPECT_EQ(log.Contains(Format("Requested sampling rate unsupported using closest "
                                      "supported (%d)",
                                      row.got),
                               llWarning),
                  row.warns);
    }
}

TEST_F(Picks, PixelFormatOfMJPEGDependsOnCompliance) {
    static const AVPixelFormat own[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NONE};
    AVCodec codec{};
    codec.name = "mjpeg-stand-in";
    codec.pix_fmts = own;
    struct Row {
        int strict;
        AVPixelFormat asked, got;
        bool warns;
    };
    const Row rows[] = {
        {FF_COMPLIANCE_UNOFFICIAL, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, false},
        {FF_COMPLIANCE_NORMAL, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, true},
        {FF_COMPLIANCE_NORMAL, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.strict);
        TLogCapture log;
        ost.CodecContext->codec_id = AV_CODEC_ID_MJPEG;
        ost.CodecContext->strict_std_compliance = row.strict;
        ost.CodecContext->pix_fmt = row.asked;
        e->context().pick_pixel_format(ost, &codec);
        EXPECT_EQ(ost.CodecContext->pix_fmt, row.got);
        // ContainsText matches the message whatever its log level.
        EXPECT_EQ(log.ContainsText("Incompatible pixel format \"yuv420p\" for codec "
                                   "\"mjpeg-stand-in\", auto-selecting format \"yuvj420p\""),
                  row.warns);
    }
}

TEST_F(Picks, SampleFormatFallsBackToFirstListed) {
    // S16 is listed, so it is kept as asked. U8 is not listed, so the first entry, fltp, is chosen
    // and a warning names both formats.
    static const AVSampleFormat own[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
    AVCodec codec{};
    codec.name = "stand-in";
    codec.sample_fmts = own;
    TLogCapture log;
    ost.CodecContext->sample_fmt = AV_SAMPLE_FMT_S16;
    e->context().pick_sample_format(ost, &codec);
    EXPECT_EQ(ost.CodecContext->sample_fmt, AV_SAMPLE_FMT_S16);
    ost.CodecContext->sample_fmt = AV_SAMPLE_FMT_U8;
    e->context().pick_sample_format(ost, &codec);
    EXPECT_EQ(ost.CodecContext->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_TRUE(log.Contains("Incompatible sample format \"u8\" for codec \"stand-in\", "
                             "auto-selecting format \"fltp\"",
                             llWarning));
}

}  // namespace
