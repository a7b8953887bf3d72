// Opening inputs: streams, decoders and their contexts, per-stream options, start position,
// discards, durations, failures and attachment dumps.
#include "setup_fixture.h"

using namespace setup_test;

namespace {

// LoadLibraries runs before every test, and the ASSERT inside SetUp stops a test whose libraries
// fail to load.
class InputTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LoadLibraries()); }
};

TEST_F(InputTest, OpensFileWithStreamsDecodersAndDecoderContexts) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    TCustomFFmpeg e;
    int probes = 0;
    std::string probed_url;
    // The probe callback receives the engine that raised it and the opened format context.
    // Counting the calls shows it fires once for the single input, with the path given.
    e.OnStreamProbe = [&](TCustomFFmpeg* sender, AVFormatContext* ctx) {
        EXPECT_EQ(sender, &e);
        ++probes;
        probed_url = ctx->url;
    };

    // OpenInput returns 0 on success. On failure, e.LastError holds the text, which the streamed
    // message shows.
    ASSERT_EQ(OpenInput(e, "", clip), 0) << e.LastError;
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(probed_url, clip);

    ASSERT_EQ(e.context().InputFiles.size(), 1u);
    const TInputFile& f = *e.context().InputFiles[0];
    EXPECT_EQ(f.FirstStreamIndex, 0);
    EXPECT_EQ(f.StreamCount, 2);
    EXPECT_FALSE(f.EOFReached);
    // With no -ss, -itsoffset or -copyts, the offset is just the negated start time, so the file's
    // timestamps begin at zero.
    EXPECT_EQ(f.TSOffset, -f.Context->start_time);

    ASSERT_EQ(e.context().InputStreams.size(), 2u);
    const char* decoders[] = {"mpeg4", "pcm_s16le"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const TInputStream& ist = *e.context().InputStreams[size_t(i)];
        EXPECT_EQ(ist.FileIndex, 0);
        EXPECT_EQ(ist.Stream, f.Context->streams[i]);
        EXPECT_TRUE(ist.Discard);
        EXPECT_EQ(ist.TSScale, 1.0);
        ASSERT_NE(ist.Decoder, nullptr);
        EXPECT_STREQ(ist.Decoder->name, decoders[i]);
        ASSERT_NE(ist.CodecContext, nullptr);
        EXPECT_EQ(ist.CodecContext->codec_id, ist.Stream->codecpar->codec_id);
        EXPECT_EQ(ist.Stream->discard, AVDISCARD_DEFAULT);
    }
    EXPECT_EQ(e.context().InputStreams[0]->CodecContext->width, 64);
    EXPECT_EQ(e.context().InputStreams[0]->CodecContext->height, 48);
    EXPECT_EQ(e.context().InputStreams[1]->CodecContext->ch_layout.nb_channels, 2);
    EXPECT_EQ(e.context().InputStreams[1]->CodecContext->sample_rate, 44100);

    // The clip is about one second long, so the longest duration must lie within 0.9 to 1.1 s in
    // microseconds. TotalDuration is still -1 after only an input has been opened.
    EXPECT_NEAR(double(e.context().LongestInputDuration), 1e6, 1e5);
    EXPECT_EQ(e.context().TotalDuration, -1);
}

TEST_F(InputTest, PerStreamOptionsApplyToTheirStreamsAndTheContextIsResetKeepingTheLength) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    TCustomFFmpeg e;
    // The string mixes per-stream options (:v, :a) with file-level ones (-t, -re), so each group
    // can be checked for where it landed.
    ASSERT_EQ(OpenInput(e, "-itsscale:v 2 -tag:v DIVX -tag:a 0x20 -t 3 -re -threads:v 2", clip), 0)
        << e.LastError;
    const TInputStream& v = *e.context().InputStreams[0];
    const TInputStream& a = *e.context().InputStreams[1];
    EXPECT_EQ(v.TSScale, 2.0);
    EXPECT_EQ(a.TSScale, 1.0);
    // The video tag reaches both codecpar and the decoder context. "0x20" on the audio stream is
    // read as a number rather than as characters.
    EXPECT_EQ(v.Stream->codecpar->codec_tag, MKTAG('D', 'I', 'V', 'X'));
    EXPECT_EQ(v.CodecContext->codec_tag, MKTAG('D', 'I', 'V', 'X'));
    EXPECT_EQ(a.Stream->codecpar->codec_tag, 0x20u);
    // Codec options reach only the decoders whose stream the specifier names.
    EXPECT_STREQ(v.Options.value("threads"), "2");
    EXPECT_EQ(a.Options.value("threads"), nullptr);
    EXPECT_TRUE(e.context().InputFiles[0]->RateEmulation);

    // After opening, the per-file option lists are emptied: tags, scales, rate emulation and codec
    // options. RecordingTime keeps -t 3 as 3000000 microseconds.
    EXPECT_EQ(e.context().OptionsContext.RecordingTime, 3000000);
    EXPECT_TRUE(e.context().OptionsContext.CodecTags.empty());
    EXPECT_TRUE(e.context().OptionsContext.TSScale.empty());
    EXPECT_FALSE(e.context().OptionsContext.RateEmu);
    EXPECT_EQ(e.context().CodecOpts.get(), nullptr);
}

// A text that is wholly a number becomes that number: hex with 0x, octal with a leading 0 ("017"
// is 15), or decimal. Any other text packs its first four characters, first character in the low
// byte. "12ab" is not numeric, "XY" fills only two bytes, and "mp4vextra" is cut to four
// characters.
TEST_F(InputTest, ParsesCodecTags) {
    const struct {
        const char* text;
        uint32_t tag;
    } rows[] = {
        {"DIVX", MKTAG('D', 'I', 'V', 'X')},
        {"0x31637661", 0x31637661u},
        {"017", 15u},
        {"123", 123u},
        {"12ab", MKTAG('1', '2', 'a', 'b')},
        {"XY", uint32_t('X') | uint32_t('Y') << 8},
        {"mp4vextra", MKTAG('m', 'p', '4', 'v')},
    };
    for (const auto& r : rows)
        EXPECT_EQ(TFFmpegContext::parse_codec_tag(r.text), r.tag) << r.text;
}

// The long clip starts at 1.4 s. Without -copyts, the offset is the row's value minus that start.
// For example, "-ss 10 -itsoffset 2" gives -8000000 - 1400000 = -9400000. With -copyts, the row's
// value is used unchanged.
TEST_F(InputTest, StartTimeSeeksPastTheFilesOwnStartAndSetsTheOffset) {
    const std::string clip = LongClip();
    ASSERT_FALSE(clip.empty());
    const struct {
        const char* options;
        int64_t offset_without_start;  // the offset plus the file's start time
    } rows[] = {
        {"-ss 10", -10000000},
        {"-ss 10 -itsoffset 2", -8000000},
        {"-ss 10 -copyts", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        TCustomFFmpeg e;
        ASSERT_EQ(OpenInput(e, r.options, clip), 0) << e.LastError;
        AVFormatContext* ic = e.context().InputFiles[0]->Context.get();
        ASSERT_EQ(ic->start_time, 1400000);
        const int64_t expected = e.context().GlobalOptions.CopyTS
                                     ? r.offset_without_start
                                     : r.offset_without_start - 1400000;
        EXPECT_EQ(e.context().InputFiles[0]->TSOffset, expected);
        EXPECT_NEAR(double(e.context().LongestInputDuration), 2e6, 2.5e5);

        // The first packet read is one near 10 s into the file, not its first one.
        const TPacketPtr pkt(ff::av_packet_alloc());
        ASSERT_NE(pkt, nullptr);
        ASSERT_GE(ff::av_read_frame(ic, pkt.get()), 0);
        const AVStream* st = ic->streams[pkt->stream_index];
        const int64_t pts_us = ff::av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q);
        // The first packet must lie between start+9 s and start+10.5 s. This allows the seek to
        // land on a packet up to a second before the requested point.
        EXPECT_GE(pts_us, 1400000 + 9000000);
        EXPECT_LE(pts_us, 1400000 + 10500000);
    }
}

// -an and -vn set AVDISCARD_ALL on their stream at the demuxer, and -vdt 8 gives AVDISCARD_NONREF.
// When -vn and -vdt are both given, the video stream ends up with AVDISCARD_ALL.
TEST_F(InputTest, DisableOptionsDiscardAtTheDemuxer) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    const struct {
        const char* options;
        AVDiscard video, audio;
    } rows[] = {
        {"", AVDISCARD_DEFAULT, AVDISCARD_DEFAULT},
        {"-an", AVDISCARD_DEFAULT, AVDISCARD_ALL},
        {"-vn", AVDISCARD_ALL, AVDISCARD_DEFAULT},
        {"-vdt 8", AVDISCARD_NONREF, AVDISCARD_DEFAULT},
        {"-vn -vdt 8", AVDISCARD_ALL, AVDISCARD_DEFAULT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        TCustomFFmpeg e;
        ASSERT_EQ(OpenInput(e, r.options, clip), 0) << e.LastError;
        EXPECT_EQ(e.context().InputStreams[0]->Stream->discard, r.video);
        EXPECT_EQ(e.context().InputStreams[1]->Stream->discard, r.audio);
        // The set-up flag is another thing: no output uses the stream yet.
        EXPECT_TRUE(e.context().InputStreams[1]->Discard);
    }
}

TEST_F(InputTest, UnknownDurationLeavesTheLongestInputDurationUnknown) {
    const std::string clip = UnknownDurationClip();
    ASSERT_FALSE(clip.empty());
    TCustomFFmpeg e;
    ASSERT_EQ(OpenInput(e, "", clip), 0) << e.LastError;
    // The container gives no duration, so LongestInputDuration keeps -1 as its "unknown" value
    // rather than taking a number derived from AV_NOPTS_VALUE.
    ASSERT_EQ(e.context().InputFiles[0]->Context->duration, AV_NOPTS_VALUE);
    EXPECT_EQ(e.context().LongestInputDuration, -1);
}

// Every failure returns a negative AVERROR code and sets the matching text. Every failure also
// leaves no files or streams behind and keeps the duration at -1.
TEST_F(InputTest, FailuresReturnTheCodeWithTheTextAndLeaveNothingOpen) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    const std::string missing = TempPath("missing.mkv");
    const std::string text_file = TempPath("not-media.txt");
    WriteFile(text_file, std::string(4096, '\x01'));
    // "/" plus 2047 characters is 2048 bytes, one more than the 2047 the message says are
    // accepted.
    const std::string long_name = "/" + std::string(2047, 'n');
    const struct {
        const char* options;
        std::string path;
        int code;
        std::string text;
    } rows[] = {
        {"-f nosuchformat", clip, AVERROR(EINVAL), "Unknown input format: \"nosuchformat\""},
        {"", missing, AVERROR(ENOENT), missing + ": No such file or directory"},
        {"", text_file, AVERROR_INVALIDDATA,
         text_file + ": Invalid data found when processing input"},
        {"", long_name, AVERROR(ENAMETOOLONG),
         "File name too long: 2048 bytes in UTF-8, at most 2047 are accepted"},
        {"", clip + std::string(1, '\0') + ".txt", AVERROR(EINVAL),
         "File name contains a zero byte"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path.substr(0, 80) + " " + r.options);
        TCustomFFmpeg e;
        EXPECT_EQ(OpenInput(e, r.options, r.path), r.code);
        EXPECT_EQ(e.LastError, r.text);
        EXPECT_TRUE(e.context().InputFiles.empty());
        EXPECT_TRUE(e.context().InputStreams.empty());
        EXPECT_EQ(e.context().LongestInputDuration, -1);
    }
}

// These errors come out as FFmpegException rather than as a returned code. The message appears
// both in the exception and in LastError, and the streams already created are taken back.
TEST_F(InputTest, RaisedErrorsCarryTheirTextAndTakeTheStreamsBack) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    const struct {
        const char* options;
        const char* text;
    } rows[] = {
        {"-vcodec nosuch", "Unknown decoder 'nosuch'"},
        {"-acodec mpeg4", "Invalid decoder type 'mpeg4'"},
        {"-c:a nosuch", "Unknown decoder 'nosuch'"},
        // The matroska demuxer takes no frame size: a leftover with strict options.
        {"-s 320x240", "Option video_size not found."},
        // mpeg4 in matroska has extra data but no "filename" tag.
        {"-dump_attachment:v \"\"",
         "No filename specified and no \"filename\" tag in stream #0:0."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        TCustomFFmpeg e;
        try {
            OpenInput(e, r.options, clip);
            // Reached only when OpenInput returns normally. The row is marked as failed, but
            // LastError and the lists are still checked.
            ADD_FAILURE() << "no error raised";
        } catch (const FFmpegException& ex) {
            EXPECT_EQ(ex.Message(), r.text);
        }
        EXPECT_EQ(e.LastError, r.text);
        EXPECT_TRUE(e.context().InputFiles.empty());
        EXPECT_TRUE(e.context().InputStreams.empty());
    }
}

TEST_F(InputTest, ForcedDecoderIsUsedForItsStreams) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    TCustomFFmpeg e;
    // The same codec id through another decoder of the library.
    ASSERT_EQ(OpenInput(e, "-c:a pcm_s16le -vcodec mpeg4", clip), 0) << e.LastError;
    AVFormatContext* ic = e.context().InputFiles[0]->Context.get();
    // A forced video decoder is also recorded in the format context's video_codec and
    // video_codec_id.
    ASSERT_NE(ic->video_codec, nullptr);
    EXPECT_STREQ(ic->video_codec->name, "mpeg4");
    EXPECT_EQ(ic->video_codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_STREQ(e.context().InputStreams[0]->Decoder->name, "mpeg4");
    EXPECT_STREQ(e.context().InputStreams[1]->Decoder->name, "pcm_s16le");
}

// Without -y, an existing target is kept and LastError notes it, yet OpenInput still returns 0. -y
// allows the overwrite. When -n follows -y, the file is kept again.
TEST_F(InputTest, DumpsAttachmentsWithTheOverwriteRule) {
    const std::string clip = AttachmentClip();
    ASSERT_FALSE(clip.empty());
    const std::string target = TempPath("dumped.txt");
    const std::string exists_text = Format("File \"%s\" already exists. Ignore.", target);
    const struct {
        const char* extra;       // options besides the dump
        const char* before;      // content of the target before, or null for none
        std::string after;       // content afterwards
        std::string last_error;  // LastError afterwards
    } rows[] = {
        {"", nullptr, kAttachmentText, ""},
        {"", "old", "old", exists_text},
        {"-y", "old", kAttachmentText, ""},
        {"-y -n", "old", "old", exists_text},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.extra) + (r.before ? " over an existing file" : ""));
        // The target is removed before each row, so a file written by one row cannot decide the
        // outcome of the next.
        std::filesystem::remove(target);
        if (r.before) WriteFile(target, r.before);
        TCustomFFmpeg e;
        ASSERT_EQ(
            OpenInput(e, std::string(r.extra) + " -dump_attachment:t \"" + target + "\"", clip), 0)
            << e.LastError;
        EXPECT_EQ(ReadFile(target), r.after);
        EXPECT_EQ(e.LastError, r.last_error);
    }
}

}  // namespace
