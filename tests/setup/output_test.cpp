// Opening outputs: stream selection and maps, encoders and per-stream settings, codec option
// filtering, attachments, metadata, chapters, durations and failure clean-up.
#include "setup_fixture.h"

#include <algorithm>
#include <vector>

using namespace setup_test;

namespace {

// Fixture for the output-opening tests; its helpers are static, so each test calls them on
// whatever engine it built.
class OutputTest : public ::testing::Test {
protected:
    // Every test needs the libraries, and ASSERT stops the test here if loading fails, before any
    // engine is built.
    void SetUp() override { ASSERT_TRUE(LoadLibraries()); }

    // A fresh engine with `clip` opened as its input.
    static std::unique_ptr<TCustomFFmpeg> WithInput(const std::string& clip,
                                                    const std::string& options = "") {
        // A failed input open is only recorded with EXPECT, so the engine is still returned and
        // the caller's later checks report the failure next to LastError.
        auto e = std::make_unique<TCustomFFmpeg>();
        EXPECT_EQ(OpenInput(*e, options, clip), 0) << e->LastError;
        return e;
    }

    // The output streams in order: the type's specifier letter and the source index, e.g.
    // "v0 a1 t" (an attached file has no source).
    static std::string Layout(const TCustomFFmpeg& e) {
        // Entries are joined by single spaces, so an output with no streams gives the empty
        // string, which the disable-option rows compare against.
        std::string s;
        for (const auto& ost : e.context().OutputStreams) {
            if (!s.empty()) s += " ";
            switch (ost->Stream->codecpar->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                s += 'v';
                break;
            case AVMEDIA_TYPE_AUDIO:
                s += 'a';
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                s += 's';
                break;
            case AVMEDIA_TYPE_DATA:
                s += 'd';
                break;
            case AVMEDIA_TYPE_ATTACHMENT:
                s += 't';
                break;
            default:
                s += '?';
                break;
            }
            // A negative SourceIndex means the stream has no input behind it, as with an
            // attachment, so only the letter is written.
            if (ost->SourceIndex >= 0) s += std::to_string(ost->SourceIndex);
        }
        return s;
    }

    // Nothing of a failed output may stay: no entry, no streams, no file, no selection.
    static void ExpectNothingLeft(const TCustomFFmpeg& e, const std::string& path) {
        // A failed open must undo each of these: the entry list, the stream list, the file on
        // disk, the input selection, TotalDuration back at -1, and the options context's metadata
        // and codec names.
        EXPECT_TRUE(e.context().OutputFiles.empty());
        EXPECT_TRUE(e.context().OutputStreams.empty());
        EXPECT_FALSE(FileExists(path));
        // Selection clears Discard on the input streams it picks, so after a failure every input
        // stream must be discarded again.
        for (const auto& ist : e.context().InputStreams)
            EXPECT_TRUE(ist->Discard);
        EXPECT_EQ(e.context().TotalDuration, -1);
        EXPECT_TRUE(e.context().OptionsContext.Metadata.empty());
        EXPECT_TRUE(e.context().OptionsContext.CodecNames.empty());
    }
};

TEST_F(OutputTest, AutomaticSelectionTakesTheLargestVideo) {
    // Each row builds a clip with two video streams of sizes a and b, and selected is the index
    // automatic selection must pick; 640x480 against 1280x720 picks index 1, the larger frame.
    const struct {
        const char* a;
        const char* b;
        int selected;
    } rows[] = {
        {"640x480", "1280x720", 1},
        {"1280x720", "640x480", 0},
        {"32x24", "32x24", 0},  // ties go to the first
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " " + r.b);
        // An empty path means the two-stream clip could not be made, so the row cannot run.
        const std::string clip = TwoVideoClip(r.a, r.b);
        ASSERT_FALSE(clip.empty());
        auto e = WithInput(clip);
        const std::string out = TempPath("largest.mp4");
        ASSERT_EQ(OpenOutput(*e, "-c:v mpeg4", out), 0) << e->LastError;
        ASSERT_EQ(e->context().OutputStreams.size(), 1u);
        const TOutputStream& ost = *e->context().OutputStreams[0];
        EXPECT_EQ(ost.SourceIndex, r.selected);
        // The picked stream is also the one the output stream syncs against.
        EXPECT_EQ(ost.SyncInput, e->context().InputStreams[size_t(r.selected)].get());
        EXPECT_FALSE(e->context().InputStreams[size_t(r.selected)]->Discard);
        // With exactly two inputs, 1 - selected is the other index; only one video is output, so
        // that stream must stay discarded.
        EXPECT_TRUE(e->context().InputStreams[size_t(1 - r.selected)]->Discard);
    }
}

TEST_F(OutputTest, SelectionAndMapsFollowTheDisableOptions) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    // The "-map 0 -map -0:a" row shows a negative map removing the audio the first map added. The
    // "-map 0 -vn" row shows -vn still dropping video that was mapped by hand.
    const struct {
        const char* options;
        const char* layout;
    } rows[] = {
        {"", "v0 a1"},
        {"-vn", "a1"},
        {"-an", "v0"},
        {"-vn -an", ""},
        {"-map 0:1 -map 0:0", "a1 v0"},
        {"-map 0 -map -0:a", "v0"},
        {"-map 0 -vn", "a1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        auto e = WithInput(clip);
        const std::string out = TempPath("select.mp4");
        ASSERT_EQ(OpenOutput(*e, r.options, out), 0) << e->LastError;
        EXPECT_EQ(Layout(*e), r.layout);
        ASSERT_EQ(e->context().OutputFiles.size(), 1u);
        // The single output file starts at position 0 of the global output stream list.
        EXPECT_EQ(e->context().OutputFiles[0]->FirstStreamIndex, 0);
        for (const auto& ost : e->context().OutputStreams) {
            EXPECT_EQ(ost->FileIndex, 0);
            // Index is the stream's position inside its file's format context, and the entry must
            // hold the very AVStream pointer the context holds there.
            EXPECT_EQ(ost->Stream, e->context().OutputFiles[0]->Context->streams[ost->Index]);
            // Every source of an output stream is read, so none may be discarded; with "-vn -an"
            // there are no streams and this loop checks nothing.
            EXPECT_FALSE(e->context().InputStreams[size_t(ost->SourceIndex)]->Discard);
        }
    }
}

TEST_F(OutputTest, MapWithSyncStreamSetsTheSyncInput) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    auto e = WithInput(clip);
    // "0:a,0:v" maps the audio and names the video as its sync reference, so only audio is output
    // while SyncInput points at input stream 0.
    ASSERT_EQ(OpenOutput(*e, "-map 0:a,0:v", TempPath("sync.mp4")), 0) << e->LastError;
    ASSERT_EQ(Layout(*e), "a1");
    EXPECT_EQ(e->context().OutputStreams[0]->SyncInput, e->context().InputStreams[0].get());
}

TEST_F(OutputTest, PspOutputHasVideoThenAudioWithTheGivenEncoders) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    auto e = WithInput(clip);
    // The parentheses in the name check that such characters pass into both the target and the
    // temporary name.
    const std::string out = TempPath("clip_(new)_psp.mp4");
    // The options ask for the psp format, audio at 24000 Hz, video at 15000/1001 fps and 320x240;
    // the leading and doubled spaces are tolerated by the parser.
    ASSERT_EQ(OpenOutput(*e,
                         " -f psp -ar 24000 -r 15000/1001 -c:a aac -astrict experimental "
                         "-c:v mpeg4  -s 320x240",
                         out),
              0)
        << e->LastError;
    ASSERT_EQ(Layout(*e), "v0 a1");
    EXPECT_STREQ(e->context().OutputFiles[0]->Context->oformat->name, "psp");

    const TOutputStream& v = *e->context().OutputStreams[0];
    ASSERT_NE(v.Encoder, nullptr);
    EXPECT_STREQ(v.Encoder->name, "mpeg4");
    EXPECT_FALSE(v.StreamCopy);
    EXPECT_EQ(v.CodecContext->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(v.CodecContext->width, 320);
    EXPECT_EQ(v.CodecContext->height, 240);
    EXPECT_EQ(v.FrameRate.num, 15000);
    EXPECT_EQ(v.FrameRate.den, 1001);

    const TOutputStream& a = *e->context().OutputStreams[1];
    ASSERT_NE(a.Encoder, nullptr);
    EXPECT_STREQ(a.Encoder->name, "aac");
    EXPECT_EQ(a.CodecContext->sample_rate, 24000);
    // No -rmvol was given, so the rematrix volume keeps its default of 1.0.
    EXPECT_EQ(a.RematrixVolume, 1.0f);

    // The file is open and still empty, under a temporary name beside the target; the header
    // is written by transcoding set-up and the target's name comes when the run has finished.
    const TOutputFile& f = *e->context().OutputFiles[0];
    const std::string temp = f.TempPath;
    EXPECT_NE(f.Context->pb, nullptr);
    EXPECT_EQ(f.TargetPath, out);
    EXPECT_EQ(std::filesystem::path(temp).parent_path(), TempDir());
    // rfind with position 0 can only match at the start, so this requires the temporary name to
    // begin with a dot, the target's file name and another dot.
    EXPECT_EQ(std::filesystem::path(temp).filename().string().rfind(".clip_(new)_psp.mp4.", 0), 0u)
        << temp;
    EXPECT_TRUE(FileExists(temp));
    EXPECT_FALSE(FileExists(out));
    // Destroying the engine without running the transcode must remove the temporary file.
    e.reset();
    EXPECT_FALSE(FileExists(temp)) << "a task freed unrun leaves no temporary file";
}

TEST_F(OutputTest, CodecOptionsReachTheEncodersTheyApplyTo) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    // Each row names an option key and the value the video and audio encoder dictionaries must
    // hold. A null entry requires the key to be absent from that stream, so every row checks both
    // where an option lands and where it must not.
    const struct {
        const char* options;
        const char* key;
        const char* video;  // value in the video encoder's options, or null
        const char* audio;
    } rows[] = {
        {"-b:a 12.2k", "b", nullptr, "12.2k"},
        {"-vstrict unofficial", "strict", "unofficial", nullptr},
        {"-astrict experimental", "strict", nullptr, "experimental"},
        // "ab" is itself an audio encoding option of the 5.1 codec options (the bit rate).
        {"-ab 64000 -vb 300000", "ab", nullptr, "64000"},
        {"-ab 64000 -vb 300000", "b", "300000", nullptr},
        {"-g 12", "g", "12", nullptr},
        {"-strict:1 -2", "strict", nullptr, "-2"},
        {"-threads:v 3", "threads", "3", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        auto e = WithInput(clip);
        ASSERT_EQ(
            OpenOutput(*e, std::string("-c:v mpeg4 -c:a aac ") + r.options, TempPath("opts.mp4")),
            0)
            << e->LastError;
        ASSERT_EQ(Layout(*e), "v0 a1");
        // Options.value yields null for an absent key, and EXPECT_STREQ treats two nulls as equal;
        // the "-strict:1 -2" row shows a numeric specifier reaching output stream 1, the audio,
        // only.
        const char* v = e->context().OutputStreams[0]->Options.value(r.key);
        const char* a = e->context().OutputStreams[1]->Options.value(r.key);
        EXPECT_STREQ(v, r.video);
        EXPECT_STREQ(a, r.audio);
    }
}

TEST_F(OutputTest, StreamCopyIgnoresTheVideoSettingsButCopyinkf) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    auto e = WithInput(clip);
    // -r, -s, -aspect and -vf all target the video but are dropped because it is stream-copied,
    // while -copyinkf only matters for copies and is kept.
    ASSERT_EQ(OpenOutput(*e, "-c:v copy -r 10 -s 100x100 -aspect 4:3 -vf hflip -copyinkf",
                         TempPath("copy.mkv")),
              0)
        << e->LastError;
    ASSERT_EQ(Layout(*e), "v0 a1");
    const TOutputStream& v = *e->context().OutputStreams[0];
    EXPECT_TRUE(v.StreamCopy);
    EXPECT_EQ(v.Encoder, nullptr);
    // The dropped settings read as their unset values: zero frame rate, zero width, zero aspect
    // and no filter chain.
    EXPECT_EQ(v.FrameRate.num, 0);
    EXPECT_EQ(v.CodecContext->width, 0);
    EXPECT_EQ(v.FrameAspectRatio, 0.0f);
    EXPECT_FALSE(v.FilterChain.has_value());
    EXPECT_TRUE(v.CopyInitialNonKeyFrames);
    // No -c:a is given here, so the audio still gets an encoder instead of being copied.
    EXPECT_FALSE(e->context().OutputStreams[1]->StreamCopy);
    EXPECT_NE(e->context().OutputStreams[1]->Encoder, nullptr);
}

TEST_F(OutputTest, PerStreamSettingsReachTheStreamsAndTheirEncoderContexts) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    auto e = WithInput(clip);
    // One option of each per-stream kind, video first, then audio; "-streamid 1:77" sets the id of
    // output stream 1 only.
    ASSERT_EQ(OpenOutput(
                  *e,
                  "-c:v mpeg4 -r 25 -s 96x64 -aspect 16:9 -pix_fmt yuv420p -frames:v 7 "
                  "-force_key_frames 0.5,1 -top 1 -force_fps -vf hflip -tag:v XVID -q:v 3 "
                  "-bsf:v dump_extra,null -intra_matrix " +
                      [] {
                          // The lambda builds "1,2,...,64", the 64 coefficients a matrix needs, so
                          // element 0 must read 1 and element 63 must read 64.
                          std::string m = "1";
                          for (int i = 2; i <= 64; ++i)
                              m += "," + std::to_string(i);
                          return m;
                      }() +
                      " -rc_override 1,5,3/6,9,-50 -c:a aac -ac 1 -ar 22050 "
                      "-sample_fmt fltp -rmvol 0.5 -streamid 1:77",
                  TempPath("settings.mp4")),
              0)
        << e->LastError;
    ASSERT_EQ(Layout(*e), "v0 a1");
    const TOutputStream& v = *e->context().OutputStreams[0];
    const AVCodecContext* vc = v.CodecContext.get();
    EXPECT_EQ(v.FrameRate.num, 25);
    EXPECT_EQ(v.FrameRate.den, 1);
    EXPECT_EQ(vc->width, 96);
    EXPECT_EQ(vc->height, 64);
    EXPECT_FLOAT_EQ(v.FrameAspectRatio, 16.0f / 9.0f);
    EXPECT_EQ(vc->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(v.MaxFrames, 7);
    // Forced key frame times are kept in microseconds: 0.5 s becomes 500000 and 1 s becomes
    // 1000000.
    EXPECT_EQ(v.ForcedKeyFramePTS, (std::vector<int64_t>{500000, 1000000}));
    EXPECT_EQ(v.TopFieldFirst, 1);
    EXPECT_TRUE(v.ForceFPS);
    EXPECT_EQ(v.FilterChain.value_or(""), "hflip");
    EXPECT_EQ(vc->codec_tag, MKTAG('X', 'V', 'I', 'D'));
    EXPECT_TRUE(vc->flags & AV_CODEC_FLAG_QSCALE);
    // -q:v 3 switches on fixed-quality mode and stores the scale in lambda units, 3 times
    // FF_QP2LAMBDA.
    EXPECT_EQ(vc->global_quality, 3 * FF_QP2LAMBDA);
    // The comma-separated -bsf:v value gives one filter per name, here two.
    ASSERT_EQ(v.BitstreamFilters.size(), 2u);
    ASSERT_NE(vc->intra_matrix, nullptr);
    EXPECT_EQ(vc->intra_matrix[0], 1);
    EXPECT_EQ(vc->intra_matrix[63], 64);
    ASSERT_EQ(vc->rc_override_count, 2);
    // "1,5,3/6,9,-50" is two slash-separated overrides, each of start frame, end frame and value.
    EXPECT_EQ(vc->rc_override[0].start_frame, 1);
    EXPECT_EQ(vc->rc_override[0].end_frame, 5);
    EXPECT_EQ(vc->rc_override[0].qscale, 3);
    EXPECT_EQ(vc->rc_override[0].quality_factor, 1.0f);
    // A negative value becomes a quality factor instead of a qscale: -50 gives qscale 0 and factor
    // 0.5, while the positive 3 above gave qscale 3 and factor 1.
    EXPECT_EQ(vc->rc_override[1].qscale, 0);
    EXPECT_FLOAT_EQ(vc->rc_override[1].quality_factor, 0.5f);
    // mp4 wants global headers.
    EXPECT_TRUE(vc->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
    // No -streamid names the video, so it keeps id 0, while the audio gets 77.
    EXPECT_EQ(v.Stream->id, 0);

    const TOutputStream& a = *e->context().OutputStreams[1];
    const AVCodecContext* ac = a.CodecContext.get();
    EXPECT_EQ(ac->ch_layout.nb_channels, 1);
    EXPECT_EQ(ac->sample_rate, 22050);
    EXPECT_EQ(ac->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(a.RematrixVolume, 0.5f);
    // No -frames:a was given, so the audio frame limit holds INT64_MAX, the value used when no
    // limit is set.
    EXPECT_EQ(a.MaxFrames, INT64_MAX);
    EXPECT_EQ(a.Stream->id, 77);
}

TEST_F(OutputTest, ChannelMapsApplyToTheirAudioStreams) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    // "0.1.1" picks input file 0, stream 1, channel 1, and -1 is stored as -1. A ":0.0" suffix
    // addresses output file 0, stream 0, which is the video, so the audio map stays empty.
    const struct {
        const char* options;
        std::vector<int> map;
    } rows[] = {
        {"", {}},
        {"-map_channel 0.1.1 -map_channel 0.1.0", {1, 0}},
        {"-map_channel -1 -map_channel 0.1.0:0.1", {-1, 0}},
        {"-map_channel 0.1.0:0.0", {}},  // for output stream 0, which is the video
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        auto e = WithInput(clip);
        ASSERT_EQ(OpenOutput(*e, std::string("-c:a aac ") + r.options, TempPath("chmap.mp4")), 0)
            << e->LastError;
        // Output stream 1 is the audio, since outputs come video first, then audio.
        const TOutputStream& a = *e->context().OutputStreams[1];
        // Only the first AudioChannelsMapped entries of the array count.
        EXPECT_EQ(std::vector<int>(a.AudioChannelMap, a.AudioChannelMap + a.AudioChannelsMapped),
                  r.map);
    }
}

TEST_F(OutputTest, MetadataIsCopiedAndSetByItsSpecifiers) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    struct TExpect {
        char where;  // 'g' global, 'v' video stream, 'a' audio stream
        const char* key;
        const char* value;  // null: absent
    };
    // The default row shows what is copied from the input: the global title "source" and the audio
    // language "ger", while the video has no language.
    const struct {
        const char* options;
        std::vector<TExpect> expect;
    } rows[] = {
        {"", {{'g', "title", "source"}, {'a', "language", "ger"}, {'v', "language", nullptr}}},
        {"-metadata title=x", {{'g', "title", "x"}}},
        {"-metadata title=", {{'g', "title", nullptr}}},
        {"-metadata:s:a lang=eng",
         {{'a', "lang", "eng"}, {'v', "lang", nullptr}, {'g', "title", "source"}}},
        {"-metadata:s lang=eng", {{'a', "lang", "eng"}, {'v', "lang", "eng"}}},
        // Hand-mapped stream metadata: the audio stream gets the global tags, not its own.
        {"-map_metadata:s:a 0:g", {{'a', "title", "source"}, {'a', "language", nullptr}}},
        // Hand-mapped global metadata: the audio stream's tags, not the file's.
        {"-map_metadata 0:s:a", {{'g', "language", "ger"}, {'g', "title", nullptr}}},
        {"-map_metadata -1", {{'g', "title", "source"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        auto e = WithInput(clip);
        ASSERT_EQ(
            OpenOutput(*e, std::string("-c:v mpeg4 -c:a aac ") + r.options, TempPath("meta.mkv")),
            0)
            << e->LastError;
        ASSERT_EQ(Layout(*e), "v0 a1");
        AVFormatContext* oc = e->context().OutputFiles[0]->Context.get();
        for (const TExpect& x : r.expect) {
            SCOPED_TRACE(std::string(1, x.where) + " " + x.key);
            // Streams 0 and 1 of the context are the video and the audio, as the layout check
            // above guarantees.
            const AVDictionary* d = x.where == 'g'   ? oc->metadata
                                    : x.where == 'v' ? oc->streams[0]->metadata
                                                     : oc->streams[1]->metadata;
            // A null value requires the key to be missing, which is how the "title=" row shows an
            // empty value deleting the tag rather than storing an empty string.
            if (x.value)
                EXPECT_EQ(Tag(d, x.key), x.value);
            else
                EXPECT_FALSE(HasTag(d, x.key));
        }
    }
}

TEST_F(OutputTest, ChaptersAreCopiedInsideTheOutputsWindow) {
    const std::string clip = ChaptersClip();
    ASSERT_FALSE(clip.empty());
    struct TChapter {
        int64_t start_ms, end_ms;
        const char* title;
    };
    // "-ss 0.5 -t 1" keeps 0.5 to 1.5 s: chapter a (0 to 1000 ms) is cut to 500..1000 and shifted
    // to 0..500, and b (1000 to 2000) is cut at 1500 and becomes 500..1000. "-ss 1.5" turns b into
    // 0..500 and c into 500..1500.
    const struct {
        const char* options;
        std::vector<TChapter> chapters;
    } rows[] = {
        {"", {{0, 1000, "a"}, {1000, 2000, "b"}, {2000, 3000, "c"}}},
        {"-ss 0.5 -t 1", {{0, 500, "a"}, {500, 1000, "b"}}},
        {"-t 1", {{0, 1000, "a"}}},
        {"-ss 1.5", {{0, 500, "b"}, {500, 1500, "c"}}},
        {"-map_chapters -1", {}},
        {"-map_chapters 0", {{0, 1000, "a"}, {1000, 2000, "b"}, {2000, 3000, "c"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options);
        auto e = WithInput(clip);
        ASSERT_EQ(OpenOutput(*e, std::string("-c:v mpeg4 ") + r.options, TempPath("chap.mkv")), 0)
            << e->LastError;
        AVFormatContext* oc = e->context().OutputFiles[0]->Context.get();
        ASSERT_EQ(oc->nb_chapters, r.chapters.size());
        for (size_t i = 0; i < r.chapters.size(); ++i) {
            SCOPED_TRACE(i);
            const AVChapter* ch = oc->chapters[i];
            // Each chapter keeps its own time base, so both ends are rescaled to milliseconds
            // before comparing.
            const AVRational ms{1, 1000};
            EXPECT_EQ(ff::av_rescale_q(ch->start, ch->time_base, ms), r.chapters[i].start_ms);
            EXPECT_EQ(ff::av_rescale_q(ch->end, ch->time_base, ms), r.chapters[i].end_ms);
            EXPECT_EQ(Tag(ch->metadata, "title"), r.chapters[i].title);
        }
    }
}

TEST_F(OutputTest, AttachmentsBecomeStreamsWithTheFileAndItsName) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    const std::string note = TempPath("attached.txt");
    // The content is written first so its bytes can be compared with the stream's extradata.
    WriteFile(note, "hello attachment");
    auto e = WithInput(clip);
    // The path is quoted so that it stays one argument even if the temporary folder's name has
    // spaces.
    ASSERT_EQ(OpenOutput(*e, "-c:v mpeg4 -c:a aac -attach \"" + note + "\"", TempPath("att.mkv")),
              0)
        << e->LastError;
    // The attachment comes after the mapped streams and has no source index, hence the bare "t".
    ASSERT_EQ(Layout(*e), "v0 a1 t");
    const TOutputStream& t = *e->context().OutputStreams[2];
    EXPECT_EQ(t.Stream->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(t.SourceIndex, -1);
    EXPECT_FALSE(t.StreamCopy);
    EXPECT_EQ(t.AttachmentFileName, note);
    // The whole file becomes the extradata, which is read by its size rather than as a zero-ended
    // string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.Stream->codecpar->extradata),
                          size_t(t.Stream->codecpar->extradata_size)),
              "hello attachment");
    // The filename tag holds only the base name, not the folder.
    EXPECT_EQ(Tag(t.Stream->metadata, "filename"), "attached.txt");
}

TEST_F(OutputTest, RecordingTimeSetsTheTotalDuration) {
    // -t 5 gives 5000000 us for both a long and a short clip, so the total is not cut to the
    // input's length; without -t TotalDuration stays -1.
    const struct {
        std::string clip;
        const char* options;
        int64_t total;
    } rows[] = {
        {LongClip(), "-t 5", 5000000},
        {AVClip(), "-t 5", 5000000},
        {AVClip(), "", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.clip + " " + r.options);
        ASSERT_FALSE(r.clip.empty());
        auto e = WithInput(r.clip);
        ASSERT_EQ(OpenOutput(*e, std::string("-c:v mpeg4 ") + r.options, TempPath("t.mp4")), 0)
            << e->LastError;
        EXPECT_EQ(e->context().TotalDuration, r.total);
        // The file's RecordingTime mirrors the total, with INT64_MAX when no -t was given.
        EXPECT_EQ(e->context().OutputFiles[0]->RecordingTime, r.total < 0 ? INT64_MAX : r.total);
    }
}

TEST_F(OutputTest, FailedOpensLeaveNothingBehind) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    const std::string empty_file = TempPath("empty.bin");
    WriteFile(empty_file, "");
    const std::string out = TempPath("failed.mkv");
    const std::string missing_dir = TempPath("no-such-folder") + "/out.mp4";
    const std::string ffm = TempPath("feed.ffm");
    // raises tells whether the failure comes as an FFmpegException or as a -1 return; text is what
    // LastError must hold either way. The first three rows fail before any output file exists.
    const struct {
        std::string options;
        std::string path;
        std::string text;
        bool raises;
    } rows[] = {
        {"-t 5", missing_dir, missing_dir + ": No such file or directory", false},
        {"-f ffm", ffm,
         ffm + ": " + error_message(AVERROR(EINVAL)) + " (unknown output format \"ffm\")", false},
        {"", TempPath("name.nosuchsuffix"),
         TempPath("name.nosuchsuffix") + ": " + error_message(AVERROR(EINVAL)) +
             " (no output format matches the file name)",
         false},
        {"-c:v nosuch", out, "Unknown encoder 'nosuch'", true},
        {"-c:v aac", out, "Invalid encoder type 'aac'", true},
        {"-c:v mpeg4 -r abc", out, "Invalid framerate value: abc", true},
        {"-c:v mpeg4 -s 9x", out, "Invalid frame size: 9x.", true},
        {"-c:v mpeg4 -aspect 0:3", out, "Incorrect aspect ratio specification.", true},
        {"-c:v mpeg4 -pix_fmt nosuch", out, "Unknown pixel format requested: nosuch.", true},
        {"-c:v mpeg4 -intra_matrix 1,2,3", out, "Syntax error in matrix \"1,2,3\" at coeff 2",
         true},
        {"-c:v mpeg4 -rc_override 1,2", out, "error parsing rc_override", true},
        {"-c:v mpeg4 -force_key_frames x", out,
         "Invalid duration specification for force_key_frames: x", true},
        {"-c:v mpeg4 -bsf:v nosuch", out, "Unknown bitstream filter \"nosuch\"", true},
        {"-c:a aac -sample_fmt nosuch", out, "Invalid sample format \"nosuch\"", true},
        {"-attach \"" + TempPath("absent.txt") + "\"", out,
         "Could not open attachment file " + TempPath("absent.txt") + ".", true},
        {"-attach \"" + empty_file + "\"", out,
         "Could not get size of the attachment " + empty_file + ".", true},
        // The file is open by now: it must go again.
        {"-t 5 -metadata title", out, "No \"=\" character in metadata string title.", true},
        {"-metadata:c:5 a=b", out, "Invalid chapter index 5 in metadata specifier.", true},
        {"-metadata:x a=b", out, "Invalid metadata specifier x.", true},
        {"-metadata:s:q a=b", out, "check_stream_specifier: " + error_message(AVERROR(EINVAL)),
         true},
        {"-map_chapters 3", out, "Invalid input file index 3 in chapter mapping.", true},
        {"-map_metadata 2", out, "Invalid input file index 2 while processing metadata maps", true},
        {"-map_metadata:x 0", out, "Invalid metadata type x.", true},
        {"-map_metadata:c:4 0", out, "Invalid chapter index 4 while processing metadata maps.",
         true},
        {"-map_metadata 0:s:s", out, "Stream specifier s does not match  any streams.", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options + " -> " + r.path);
        auto e = WithInput(clip);
        if (r.raises) {
            try {
                OpenOutput(*e, r.options, r.path);
                // Reaching this line means OpenOutput returned normally, which these rows do not
                // allow.
                ADD_FAILURE() << "no error raised";
            } catch (const FFmpegException& ex) {
                EXPECT_EQ(ex.Message(), r.text);
            }
        } else {
            EXPECT_EQ(OpenOutput(*e, r.options, r.path), -1);
        }
        // LastError must match on both paths, so a thrown error is also recorded on the engine.
        EXPECT_EQ(e->LastError, r.text);
        // Whichever step failed, the output and all its side effects must be gone.
        ExpectNothingLeft(*e, r.path);
    }
    // A ".part" entry left in the temporary folder after all rows means some clean-up missed a
    // file.
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
        EXPECT_NE(entry.path().extension(), ".part") << "temporary file left: " << entry.path();
}

// Every spelling of the input's own file is refused before anything is opened: the input
// keeps its bytes and no file, temporary or not, is made.
TEST_F(OutputTest, OutputsThatAreTheInputAreRefused) {
    const std::string source = AVClip();
    ASSERT_FALSE(source.empty());
    // Its own subfolder keeps the final listing down to the files this test makes.
    const std::filesystem::path dir = TempDir() / "self";
    std::filesystem::create_directories(dir);
    const std::string in = (dir / "in.mkv").string();
    std::filesystem::copy_file(source, in, std::filesystem::copy_options::overwrite_existing);
    // The symbolic link's target is relative, so it resolves inside the same folder; the hard link
    // is a second name for the same data.
    std::filesystem::create_symlink("in.mkv", dir / "link.mkv");
    std::filesystem::create_hard_link(in, dir / "hard.mkv");
    const std::string bytes = ReadFile(in);
    // Relative names are resolved against the working folder.
    const std::filesystem::path cwd = std::filesystem::current_path();
    // Changing the working folder lets "in.mkv" and "../self/in.mkv" name the input; the old
    // folder is restored near the end.
    std::filesystem::current_path(dir);
    const std::string names[] = {"in.mkv",    "./in.mkv", "../self/in.mkv", in,
                                 "link.mkv",  "hard.mkv", "file:in.mkv",    "file:link.mkv",
                                 "file:" + in};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Each output name is tried against the input opened by both its relative and its absolute
        // name, so the check cannot rest on equal spellings.
        for (const std::string& input : {std::string("in.mkv"), in}) {
            SCOPED_TRACE("input " + input);
            auto e = WithInput(input);
            EXPECT_EQ(OpenOutput(*e, "-c:v mpeg4", name), -1);
            EXPECT_EQ(e->LastError, "The output file is the input file: " + name);
            // The refusal comes before any output entry is added.
            EXPECT_TRUE(e->context().OutputFiles.empty());
        }
    }
    {
        // An attached file is read while the output opens; it is refused the same way.
        auto e = WithInput(in);
        const std::string note = (dir / "note.txt").string();
        WriteFile(note, "note");
        // "note.txt", resolved from the working folder, is the very file given to -attach.
        EXPECT_EQ(OpenOutput(*e, "-c:v mpeg4 -attach note.txt", "note.txt"), -1);
        EXPECT_EQ(e->LastError, "The output file is an attachment of this output: note.txt");
        // The attachment keeps its content, so it was never opened for writing.
        EXPECT_EQ(ReadFile(note), "note");
    }
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ReadFile(in), bytes);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the four files made here remain: no output and no temporary file from any attempt.
    EXPECT_EQ(left, (std::vector<std::string>{"hard.mkv", "in.mkv", "link.mkv", "note.txt"}));
}

// The libraries' protocols that wrap other names reach the input's file too, on either side:
// each pair is refused before anything is opened, and the input keeps its bytes.
TEST_F(OutputTest, WrappedNamesOfTheInputAreRefused) {
    const std::string source = AVClip();
    ASSERT_FALSE(source.empty());
    const std::filesystem::path dir = TempDir() / "self-wrapped";
    std::filesystem::create_directories(dir);
    const std::string in = (dir / "in.mkv").string();
    std::filesystem::copy_file(source, in, std::filesystem::copy_options::overwrite_existing);
    // list.txt names in.mkv for the concatf protocol, which reads its file names from a list.
    WriteFile((dir / "list.txt").string(), "in.mkv\n");
    const std::string bytes = ReadFile(in);
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const struct {
        std::string input, output;
    } rows[] = {
        {"concat:in.mkv", "in.mkv"},
        {"concat:" + in + "|" + in, in},
        {"async:in.mkv", "in.mkv"},
        {"cache:in.mkv", "./in.mkv"},
        {"async:cache:file:in.mkv", "in.mkv"},
        {"subfile,,start,0,end,0,,:in.mkv", "in.mkv"},
        {"concatf:list.txt", "in.mkv"},
        {"in.mkv", "tee:other.mkv|in.mkv"},
        {"in.mkv", "md5:in.mkv"},
        {"in.mkv", "crypto:file:in.mkv"},
        {"in.mkv", "crypto+file:in.mkv"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input + " -> " + r.output);
        auto e = WithInput(r.input);
        // The wrapped input must open, or the refusal below would prove nothing.
        ASSERT_FALSE(e->context().InputFiles.empty()) << e->LastError;
        EXPECT_EQ(OpenOutput(*e, "-c:v mpeg4", r.output), -1);
        EXPECT_EQ(e->LastError, "The output file is the input file: " + r.output);
        EXPECT_TRUE(e->context().OutputFiles.empty());
    }
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ReadFile(in), bytes);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // list.txt stays and nothing else is created.
    EXPECT_EQ(left, (std::vector<std::string>{"in.mkv", "list.txt"}));
}

TEST_F(OutputTest, FileNamesLongerThanTheLimitAreRefused) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    auto e = WithInput(clip);
    // The name is 1 + 2047 + 4 = 2052 bytes, five over the limit of 2047.
    EXPECT_EQ(OpenOutput(*e, "", "/" + std::string(2047, 'n') + ".mp4"), -1);
    EXPECT_EQ(e->LastError, "File name too long: 2052 bytes in UTF-8, at most 2047 are accepted");
    EXPECT_TRUE(e->context().OutputFiles.empty());
    // A zero byte would end the name early and open another file.
    const std::string cut = TempPath("cut.mp4");
    // The zero byte follows the full name of cut.mp4, so an open that stopped there would create
    // cut.mp4; ExpectNothingLeft checks that it does not exist.
    EXPECT_EQ(OpenOutput(*e, "", cut + std::string(1, '\0') + ".mkv"), -1);
    EXPECT_EQ(e->LastError, "File name contains a zero byte");
    ExpectNothingLeft(*e, cut);
}

TEST_F(OutputTest, NamesBeyondAsciiReachTheLibrariesAsTheyAre) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    // The name holds accented and CJK characters, written as UTF-8.
    const std::string in = TempPath("vid\u00e9o \u65e5\u672c.mkv");
    std::filesystem::copy_file(clip, in, std::filesystem::copy_options::overwrite_existing);
    auto e = WithInput(in);
    ASSERT_EQ(e->context().InputFiles.size(), 1u);
    // The input's URL must hold exactly the UTF-8 bytes given.
    EXPECT_STREQ(e->context().InputFiles[0]->Context->url, in.c_str());
    const std::string out = TempPath("sortie \u00fc \u51fa\u529b.mkv");
    ASSERT_EQ(OpenOutput(*e, "-c:v mpeg4", out), 0) << e->LastError;
    // The library writes the temporary file beside the target, whose name keeps the bytes.
    const TOutputFile& f = *e->context().OutputFiles[0];
    EXPECT_EQ(f.TargetPath, out);
    // The format context opens the temporary path, not the target.
    EXPECT_STREQ(f.Context->url, f.TempPath.c_str());
    EXPECT_EQ(std::filesystem::path(f.TempPath)
                  .filename()
                  .string()
                  .rfind(".sortie \u00fc \u51fa\u529b.mkv.", 0),
              0u)
        << f.TempPath;
    EXPECT_TRUE(FileExists(f.TempPath));
}

TEST_F(OutputTest, MuxerSettingsGoToTheEntryAndTheContext) {
    const std::string clip = AVClip();
    ASSERT_FALSE(clip.empty());
    auto e = WithInput(clip);
    // -an leaves a single video stream; the other options are file-level muxer settings.
    ASSERT_EQ(OpenOutput(*e,
                         "-c:v mpeg4 -an -muxpreload 0.44 -muxdelay 0.7 -fs 1000 -ss 2 "
                         "-movflags faststart",
                         TempPath("mux.mp4")),
              0)
        << e->LastError;
    const TOutputFile& f = *e->context().OutputFiles[0];
    // -muxpreload 0.44 s is stored as the "preload" option in microseconds, 440000.
    EXPECT_STREQ(f.Options.value("preload"), "440000");
    EXPECT_STREQ(f.Options.value("movflags"), "faststart");
    // -muxdelay 0.7 s is set directly on the context as 700000 us.
    EXPECT_EQ(f.Context->max_delay, 700000);
    EXPECT_EQ(f.FileSizeLimit, 1000u);
    // -ss 2 on the output is a start time of 2000000 us; with no -t, RecordingTime stays
    // INT64_MAX.
    EXPECT_EQ(f.StartTime, 2000000);
    EXPECT_EQ(f.RecordingTime, INT64_MAX);
}

}  // namespace
