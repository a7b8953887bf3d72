// The audio path and the progress report on real clips: outputs are decoded with the ffmpeg
// tool and compared with the samples that went in.
#include "engine/engine_fixture.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <cstring>

namespace {

using engine_test::RunFFmpeg;
using engine_test::TempDir;

using engine_test::TempPath;

// Forwards to engine_test::MadeClip with a file name and the ffmpeg arguments that make it; Open
// rejects an empty result with "fixture clip missing".
std::string Clip(const std::string& name, const std::string& args) {
    return engine_test::MadeClip(name, args);
}

// 0.3 s of two different tones, 44.1 kHz stereo 16-bit.
std::string StereoWav() {
    // 0.3 s at 44100 Hz gives 13230 sample frames, so 26460 interleaved values once decoded, which
    // is the size the first test asserts.
    return Clip("stereo.wav", "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|0.4*cos(2*PI*330*t):"
                              "s=44100:d=0.3\" -c:a pcm_s16le");
}

// Known levels: left alternates 0.25 and 0.75, right stays at -0.75 (8192, 24576, -24576).
std::string LevelsClip(const std::string& name, const std::string& codec) {
    // 0.1 s at 44100 Hz gives 4410 frames; sample n is even for 0.25 and odd for 0.75. The escaped
    // commas keep the if() arguments inside the filter expression, and the codec argument chooses
    // packed, planar or float storage.
    return Clip(name, "-f lavfi -i \"aevalsrc=if(eq(mod(n\\,2)\\,0)\\,0.25\\,0.75)|-0.75:"
                      "s=44100:d=0.1\" -c:a " +
                          codec);
}

// Decodes the first audio stream of `path` to interleaved 16-bit samples.
std::vector<int16_t> DecodeS16(const std::string& path) {
    // The decoded copy is written next to the source with ".raw" appended.
    const std::string raw = path + ".raw";
    std::vector<int16_t> out;
    // If ffmpeg fails, the empty vector makes the callers' size assertions fail instead of
    // comparing stale data.
    if (!RunFFmpeg("-i \"" + path + "\" -map 0:a:0 -f s16le -c:a pcm_s16le \"" + raw + "\""))
        return out;
    std::ifstream f(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Two bytes per value, so a trailing odd byte is dropped; memcpy keeps host byte order, which
    // matches s16le only on a little-endian host.
    out.resize(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Output of a command (ffprobe), trailing blanks removed.
std::string Capture(const std::string& cmd) {
    std::string text;
    // popen goes through the shell, so a command may end in a pipe such as "| sort -u". If popen
    // fails, the result is the empty string.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof(buf), p))
            text.append(buf, n);
        ::pclose(p);
    }
    // Casting to unsigned char keeps isspace defined for negative chars. Stripping ffprobe's final
    // newline lets the results compare equal to plain strings like "12".
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// Keeps every message with its level, verbose ones included.
class TLogLines : public velloran_test::TLogCapture {
public:
    // Verbose level is needed so the tests can find the sync messages ("adding … audio samples of
    // silence"), which are logged at llVerbose.
    TLogLines() : TLogCapture(llVerbose) {}
};

// Fixture shared by every test below. SetUp loads the libraries and makes a fresh engine, and a
// fatal assert there skips the test body. Release closes the registered codecs and then cleans up;
// it runs after each Run and again in TearDown.
class AudioPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_test::LoadLibraries());
        e = std::make_unique<TCustomFFmpeg>();
    }
    void TearDown() override { Release(); }
    void Release() {
        if (!e) return;
        e->context().close_registered_codecs();
        e->clean_up();
    }
    // As the encoder component does: input options, open, output options, open.
    void Open(const std::string& in_options, const std::string& in, const std::string& out_options,
              const std::string& out) {
        // Every test opens exactly one input and one output.
        ASSERT_FALSE(in.empty()) << "fixture clip missing";
        // Options are parsed right before each open, so the input options apply to the input and
        // the output options to the output.
        e->ParseOptions(in_options);
        // A negative return means the open failed, and LastError holds the engine's message.
        ASSERT_GE(e->context().open_input_file(e->context().OptionsContext, in), 0) << e->LastError;
        e->ParseOptions(out_options);
        ASSERT_GE(e->context().open_output_file(e->context().OptionsContext, out, false), 0)
            << e->LastError;
    }
    // Runs the whole task on this thread and closes the output.
    ::testing::AssertionResult Run() {
        try {
            // Any exception is turned into an AssertionFailure carrying its message. The engine is
            // released on both paths, so the output is closed before a test decodes it.
            e->context().transcode_run();
        } catch (const std::exception& x) {
            Release();
            return ::testing::AssertionFailure() << x.what();
        }
        Release();
        return ::testing::AssertionSuccess();
    }
    // Created with the fixture, so it captures messages from SetUp onwards, including those of
    // every engine the tests recreate.
    TLogLines log;
    std::unique_ptr<TCustomFFmpeg> e;
};

TEST_F(AudioPath, SameFormatPassesSampleIdentical) {
    const std::vector<int16_t> in = DecodeS16(StereoWav());
    // 13230 frames times 2 channels.
    ASSERT_EQ(in.size(), 13230u * 2);
    for (const char* file : {"same.wav", "same.mkv"}) {
        SCOPED_TRACE(file);
        // Each row gets its own engine, because Run has already released the previous one.
        e = std::make_unique<TCustomFFmpeg>();
        // With the same codec in a WAV and in a Matroska container, decoding each output must give
        // back exactly the input samples.
        Open("", StereoWav(), "-acodec pcm_s16le", TempPath(file));
        ASSERT_TRUE(Run());
        EXPECT_EQ(DecodeS16(TempPath(file)), in);
    }
}

TEST_F(AudioPath, VolumeDoublesAndClipsInEveryFormat) {
    struct Row {
        const char* name;
        std::string clip;
    };
    // Packed 16-bit, planar 16-bit (scaled per plane) and float (scaled, then converted).
    const Row rows[] = {
        {"s16", LevelsClip("levels_s16.wav", "pcm_s16le")},
        {"s16p", LevelsClip("levels_s16p.nut", "pcm_s16le_planar")},
        {"flt", LevelsClip("levels_flt.wav", "pcm_f32le")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath(std::string("vol_") + row.name + ".wav");
        // The expected values show the effect of -vol 512. Left 8192 becomes 16384, left 24576
        // would be 49152 and clips to 32767, and right -24576 would be -49152 and clips to -32768.
        Open("", row.clip, "-vol 512 -acodec pcm_s16le", out);
        ASSERT_TRUE(Run());
        const std::vector<int16_t> s = DecodeS16(out);
        // 4410 frames times 2 channels, in every storage format.
        ASSERT_EQ(s.size(), 4410u * 2);
        for (size_t i = 0; i < s.size(); i += 2) {
            // Even frames started at 8192 and odd frames at 24576.
            const int16_t left = (i / 2) % 2 == 0 ? 16384 : 32767;
            ASSERT_EQ(s[i], left) << "sample " << i / 2;
            ASSERT_EQ(s[i + 1], -32768) << "sample " << i / 2;
        }
    }
}

TEST_F(AudioPath, LateFirstTimestampIsPrecededBySilence) {
    const std::vector<int16_t> in = DecodeS16(StereoWav());
    // -itsoffset 0.5 makes the first input timestamp 0.5 s late. With -async 1 the gap is filled:
    // 0.5 × 44100 = 22050 silent frames.
    Open("-itsoffset 0.5", StereoWav(), "-async 1 -acodec pcm_s16le", TempPath("late.wav"));
    ASSERT_TRUE(Run());
    EXPECT_EQ(log.Count("adding 22050 audio samples of silence", llVerbose), 1);
    const std::vector<int16_t> out = DecodeS16(TempPath("late.wav"));
    // 22050 silent frames are 44100 interleaved zeros, and the original samples follow them
    // unchanged.
    ASSERT_EQ(out.size(), in.size() + 22050 * 2);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 22050 * 2, [](int16_t v) { return !v; }));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 22050 * 2));
}

// Rows pair a codec with its frame size and expected packet count. ffprobe counts the packets, and
// sort -u of the per-frame sample counts leaves exactly one line only if every decoded frame has
// the full frame size, padded last frame included.
TEST_F(AudioPath, FixedFrameEncoderGetsWholeFrames) {
    struct Row {
        const char* codec;
        const char* file;
        int frame_size;
        const char* packets;
    };
    // 13230 samples. MP2 (packed 16-bit): 11 whole frames and a last one padded at the end.
    // AAC (planar float, through the resampler): 13 frames plus the encoder's delay.
    const Row rows[] = {
        {"mp2 -ab 192k", "frames_mp2.mkv", 1152, "12"},
        {"aac", "frames_aac.mkv", 1024, "14"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.codec);
        e = std::make_unique<TCustomFFmpeg>();
        // The mp2 row's codec string also carries its bitrate option.
        Open("", StereoWav(), std::string("-acodec ") + row.codec, TempPath(row.file));
        ASSERT_TRUE(Run());
        const std::string probe = "ffprobe -v error -select_streams a:0 ";
        const std::string file = " \"" + TempPath(row.file) + "\"";
        EXPECT_EQ(Capture(probe + "-count_packets -show_entries stream=nb_read_packets " +
                          "-of csv=p=0" + file),
                  row.packets);
        // The pipe through sort is run by the shell that Capture starts.
        EXPECT_EQ(
            Capture(probe + "-show_entries frame=nb_samples -of csv=p=0" + file + " | sort -u"),
            std::to_string(row.frame_size));
    }
}

TEST_F(AudioPath, HookSeesInterleavedSamplesAndMayChangeThem) {
    struct Row {
        const char* name;
        std::string clip;
    };
    const Row rows[] = {
        {"packed", LevelsClip("levels_s16.wav", "pcm_s16le")},
        {"planar", LevelsClip("levels_s16p.nut", "pcm_s16le_planar")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath(std::string("hook_") + row.name + ".wav");
        Open("", row.clip, "-acodec pcm_s16le", out);
        int calls = 0;
        int64_t first_pts = -1;
        std::string bad;
        // The hook gets the sample buffer, its pts, its size in bytes, the rate, the channel count
        // and the format. Both rows must arrive as packed S16, so planar input is interleaved
        // before the hook sees it. size % 4 checks for whole stereo 16-bit frames (2 channels × 2
        // bytes).
        e->OnAudioHook = [&](TCustomFFmpeg*, void* data, int64_t pts, int size, int rate,
                             int channels, int fmt) {
            if (calls++ == 0) first_pts = pts;
            if (rate != 44100 || channels != 2 || fmt != AV_SAMPLE_FMT_S16 || size % 4)
                bad = "rate " + std::to_string(rate) + " channels " + std::to_string(channels) +
                      " format " + std::to_string(fmt) + " size " + std::to_string(size);
            auto* s = static_cast<int16_t*>(data);
            // size / 2 values, stepped two at a time: s[i] is left and s[i + 1] is right.
            for (int i = 0; i < size / 2; i += 2) {
                if (s[i + 1] != -24576) bad = "right channel " + std::to_string(s[i + 1]);
                // Writing into the buffer changes the encoded output, which the check below
                // confirms.
                s[i + 1] = int16_t(-s[i]);  // right := minus left
            }
        };
        ASSERT_TRUE(Run());
        EXPECT_EQ(bad, "");
        EXPECT_GT(calls, 0);
        EXPECT_EQ(first_pts, 0);
        const std::vector<int16_t> s = DecodeS16(out);
        ASSERT_EQ(s.size(), 4410u * 2);
        for (size_t i = 0; i < s.size(); i += 2) {
            // Left must pass unchanged (8192 or 24576), and right must now hold its negation.
            const int16_t left = (i / 2) % 2 == 0 ? 8192 : 24576;
            ASSERT_EQ(s[i], left) << "sample " << i / 2;
            ASSERT_EQ(s[i + 1], -left) << "sample " << i / 2;
        }
    }
}

TEST_F(AudioPath, ChannelMapPicksSourceChannels) {
    const std::vector<int16_t> in = DecodeS16(StereoWav());
    struct Row {
        const char* name;
        const char* options;
        // One entry per output channel, so its length is the output channel count.
        std::vector<int> picks;  // source channel of each output channel
    };
    const Row rows[] = {
        {"swap", "-map_channel 0.0.1 -map_channel 0.0.0", {1, 0}},
        {"right only", "-map_channel 0.0.1", {1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath(std::string("map_") + row.name + ".wav");
        // "0.0.1" picks input file 0, stream 0, channel 1.
        Open("", StereoWav(), std::string(row.options) + " -acodec pcm_s16le", out);
        ASSERT_TRUE(Run());
        const std::vector<int16_t> s = DecodeS16(out);
        const size_t ch = row.picks.size();
        // Each output frame has ch values instead of 2. For "right only" that is 13230 values.
        ASSERT_EQ(s.size(), in.size() / 2 * ch);
        for (size_t i = 0; i < s.size() / ch; ++i)
            for (size_t c = 0; c < ch; ++c)
                ASSERT_EQ(s[i * ch + c], in[i * 2 + size_t(row.picks[c])]) << "sample " << i;
    }
}

// Frames built by hand go straight into do_audio_out of a set-up task.
class AudioFrames : public AudioPath {
protected:
    // 48 kHz stereo 16-bit in and out, with the headers written.
    void Prepare(const std::string& out_options, const std::string& file) {
        // A 48 kHz stereo s16 source, the same layout Frame builds, so the first frame needs no
        // conversion.
        const std::string in = Clip("stereo48.wav", "-f lavfi -i sine=sample_rate=48000:d=0.1 "
                                                    "-ac 2 -c:a pcm_s16le");
        Open("", in, out_options, TempPath(file));
        // transcode_init writes the headers, after which do_audio_out and the other steps can be
        // called directly.
        ASSERT_EQ(e->context().transcode_init(), 0) << e->LastError;
    }
    // A stereo s16 frame of `samples` samples at `rate`, a quiet tone.
    TFramePtr Frame(int rate, int samples) {
        // Packed S16, so data[0] holds all samples interleaved, left then right.
        TFramePtr f(ff::av_frame_alloc());
        f->format = AV_SAMPLE_FMT_S16;
        f->sample_rate = rate;
        f->nb_samples = samples;
        ff::av_channel_layout_default(&f->ch_layout, 2);
        // With zero samples no buffer is allocated; the empty-frame test relies on that.
        if (samples > 0) {
            EXPECT_GE(ff::av_frame_get_buffer(f.get(), 0), 0);
            auto* d = reinterpret_cast<int16_t*>(f->data[0]);
            for (int i = 0; i < samples * 2; ++i)
                d[i] = int16_t(3000 * std::sin(i * 0.05));
        }
        return f;
    }
    // Each task here has one input stream and one output stream, at index 0.
    TInputStream& ist() { return *e->context().InputStreams[0]; }
    TOutputStream& ost() { return *e->context().OutputStreams[0]; }
    AVFormatContext* oc() { return e->context().OutputFiles[0]->Context.get(); }
};

TEST_F(AudioFrames, RateChangeInMidStreamMakesOneNewResampler) {
    ASSERT_NO_FATAL_FAILURE(Prepare("-acodec pcm_s16le", "frames48.wav"));
    int64_t pts = 0;
    // Sets the input PTS in microseconds before each frame, then advances it by the frame's
    // length. For example, 1024 samples at 48000 add 21333 µs, with the integer division dropping
    // the remainder.
    auto feed = [&](int rate, int samples) {
        TFramePtr f = Frame(rate, samples);
        ist().PTS = pts;
        e->context().do_audio_out(oc(), ost(), ist(), f.get());
        pts += int64_t(1000000) * samples / rate;
    };
    feed(48000, 1024);
    EXPECT_EQ(ost().Resampler, nullptr) << "same format needs no resampler";
    feed(44100, 1024);
    ASSERT_NE(ost().Resampler, nullptr);
    // Remembered so the next frame at the same rate can be checked to reuse this resampler rather
    // than make another.
    const SwrContext* made = ost().Resampler.get();
    feed(44100, 1024);
    EXPECT_EQ(ost().Resampler.get(), made) << "the resampler is kept while the input stays";
    EXPECT_EQ(log.Count("Input stream #0:0 frame changed from rate:48000 fmt:s16 ch:2 to "
                        "rate:44100 fmt:s16 ch:2",
                        llInfo),
              1);
    // Back to the encoder's format: what the resampler still holds is handed on first.
    feed(48000, 1024);
    // Back at 48 kHz the resampler is dropped, since no conversion is needed.
    EXPECT_EQ(ost().Resampler, nullptr);
    // Ends the task by hand, in order: flush the audio FIFO, drain the encoder with a null frame,
    // write the trailer, then finish the output file.
    e->context().flush_audio_fifo(oc(), ost());
    e->context().encode_frame(oc(), ost(), nullptr);
    ASSERT_GE(ff::av_write_trailer(oc()), 0);
    EXPECT_EQ(e->context().finish_output_file(0, true),
              "");  // as a whole run does: the file takes its name
    Release();
    // 2048 samples at 44.1 kHz become 2229 at 48 kHz, between 1024 + 1024 unchanged ones.
    const size_t samples = DecodeS16(TempPath("frames48.wav")).size() / 2;
    // Worked number: 2048 × 48000 / 44100 ≈ 2229.1, plus 2048 unchanged samples ≈ 4277, allowing 2
    // samples for resampler rounding.
    EXPECT_NEAR(double(samples), 2048 + 2048 * 48000.0 / 44100, 2);
}

TEST_F(AudioFrames, FrameWithoutSamplesEndsTheTask) {
    ASSERT_NO_FATAL_FAILURE(Prepare("-acodec pcm_s16le", "frames_empty.wav"));
    TFramePtr f = Frame(48000, 0);
    // A zero-sample decoded frame raises FFmpegException, and LastError names the decoder.
    EXPECT_THROW(e->context().audio_frame_decoded(ist(), f.get()), FFmpegException);
    EXPECT_EQ(e->LastError, "the decoder \"pcm_s16le\" return bad result.");
}

TEST_F(AudioFrames, SyncCorrectsOnlyBeyondItsLimits) {
    struct Row {
        const char* name;
        int method;
        std::vector<int> starts;  // first sample of each 1024-sample frame, 48 kHz
        const char* line;         // the sync line of the last frame; "" for none
    };
    // Starts are in 48 kHz samples; after a frame starting at s the next is expected at s + 1024.
    // A 500-sample overlap right after the first frame is expected to be discarded, but a
    // 500-sample gap after a late start is left alone. With method 100 that same gap is stretched
    // instead.
    const Row rows[] = {
        {"drift of 30 at the start", 1, {0, 1054}, ""},
        {"input behind at the start", 1, {0, 524}, "discarding 500 audio samples"},
        {"late start", 1, {4800}, "adding 4800 audio samples of silence"},
        {"drift below the threshold", 1, {4800, 6324}, ""},
        {"drift beyond the threshold", 1, {4800, 5824 + 6002}, "adding 6002 audio samples"},
        {"stretched", 100, {4800, 6324}, "compensation:100 in:48000"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e = std::make_unique<TCustomFFmpeg>();
        ASSERT_NO_FATAL_FAILURE(
            Prepare("-async " + std::to_string(row.method) + " -acodec pcm_s16le",
                    "sync" + std::to_string(n++) + ".wav"));
        for (size_t i = 0; i < row.starts.size(); ++i) {
            // The log is cleared before the last frame, so only that frame's sync line is checked.
            if (i + 1 == row.starts.size()) log.Clear();
            TFramePtr f = Frame(48000, 1024);
            // Sample index to microseconds: 4800 × 1000000 / 48000 = 100000 µs.
            ist().PTS = int64_t(row.starts[i]) * 1000000 / 48000;
            e->context().do_audio_out(oc(), ost(), ist(), f.get());
        }
        // Joins the last line of each kind; each part is empty when no such line was logged.
        const std::string sync_line = log.Last(" audio samples", llVerbose) +
                                      log.Last("compensating audio timestamp drift:", llVerbose);
        if (*row.line)
            EXPECT_NE(sync_line.find(row.line), std::string::npos) << sync_line;
        else
            EXPECT_EQ(sync_line, "");
        Release();
    }
}

// --- progress report ---------------------------------------------------------------------

struct TProgress {
    // Holds the arguments of the last OnProgress call, plus how many calls there were.
    int calls = 0;
    int file_index = 0, frame_number = 0, fps = 0;
    float quality = 0, bit_rate = 0;
    int64_t size = 0, duration = 0, total = 0;
};

class Report : public AudioPath {
protected:
    // Video and audio, or audio only, set up with the headers written.
    void SetUpTask(const std::string& out_options, const std::string& file) {
        // 0.2 s of 25 fps video (5 frames) and 0.2 s of stereo 44.1 kHz audio.
        const std::string in =
            Clip("av.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.2 -f lavfi -i "
                           "sine=d=0.2:sample_rate=44100 -ac 2 -c:v mpeg4 -c:a pcm_s16le");
        Open("", in, out_options, TempPath(file));
        ASSERT_EQ(e->context().transcode_init(), 0) << e->LastError;
    }
    void Listen() {
        e->OnProgress = [this](TCustomFFmpeg*, int fi, int fn, int fps, float q, float br,
                               int64_t size, int64_t dur, int64_t total) {
            // Each call overwrites every field with the latest values and increments the call
            // count.
            p = {p.calls + 1, fi, fn, fps, q, br, size, dur, total};
        };
    }
    // Stream positions in microseconds, converted to each stream's time base.
    void SetPosition(TOutputStream& ost, int64_t us) {
        // For example, in a 1/1000 time base 2000000 µs becomes 2000.
        ost.CurrentPTS = ff::av_rescale_q(us, AVRational{1, 1000000}, ost.Stream->time_base);
    }
    TProgress p;
};

TEST_F(Report, VideoAndAudioTask) {
    SetUpTask("-vcodec mpeg4 -acodec pcm_s16le", "report_av.mkv");
    ASSERT_EQ(e->context().OutputStreams.size(), 2u);
    TOutputStream& video = *e->context().OutputStreams[0];
    TOutputStream& audio = *e->context().OutputStreams[1];
    ASSERT_EQ(video.Stream->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    video.FrameNumber = 50;
    // Quality is stored in lambda units, 118 per quantiser step, so 236 reports as q=2.0.
    video.CodedQuality = 2 * 118;
    SetPosition(video, 2000000);
    SetPosition(audio, 1500000);
    e->context().TotalDuration = 7000000;

    struct Row {
        const char* name;
        int64_t elapsed_us;
        bool last;
        int file_index, fps;
        const char* text;  // without a progress handler: the logged line contains it
    };
    const Row rows[] = {
        {"intermediate", 2000000, false, 0, 25, "frame=   50 fps= 25 q=2.0 size="},
        {"first second", 500000, false, 0, 0, "frame=   50 fps=  0 q=2.0 size="},
        {"final", 2000000, true, -1, 25, "frame=   50 fps= 25 q=2.0 Lsize="},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        p = {};
        Listen();
        // The first two arguments are the current time and the start time in microseconds, so the
        // elapsed time is row.elapsed_us. 50 frames over 2.0 s give fps 25; at 0.5 s the table
        // expects 0.
        e->context().report_progress(10000000 + row.elapsed_us, 10000000, row.last, 0);
        EXPECT_EQ(p.calls, 1);
        // The handler receives file index -1 on the final report and 0 otherwise.
        EXPECT_EQ(p.file_index, row.file_index);
        EXPECT_EQ(p.frame_number, 50);
        EXPECT_EQ(p.fps, row.fps);
        EXPECT_FLOAT_EQ(p.quality, 2.0f);
        // 1.5 s, the audio stream's position, even though video is ahead at 2.0 s.
        EXPECT_EQ(p.duration, 1500000) << "the last stream's position";
        EXPECT_EQ(p.total, 7000000);
        EXPECT_GT(p.size, 0);
        // kbit/s: size in bytes × 8 divided by 1500 ms.
        EXPECT_NEAR(p.bit_rate, p.size * 8 / 1500.0, 0.01);

        log.Clear();
        // With no handler the same data is logged as a line instead; the final report writes
        // "Lsize=" rather than "size=".
        e->OnProgress = nullptr;
        e->context().report_progress(10000000 + row.elapsed_us, 10000000, row.last, 0);
        const std::string line = log.Last("size=", llInfo);
        EXPECT_NE(line.find(row.text), std::string::npos) << line;
        EXPECT_NE(line.find("time=00:00:01.50 bitrate="), std::string::npos) << line;
    }
}

TEST_F(Report, AudioOnlyTaskHasNoFrameCount) {
    SetUpTask("-vn -acodec pcm_s16le", "report_a.mkv");
    SetPosition(*e->context().OutputStreams[0], 1250000);
    Listen();
    // 4 s elapsed; the audio-only task still reports its single stream's position as the duration.
    e->context().report_progress(5000000, 1000000, false, 0);
    EXPECT_EQ(p.calls, 1);
    // Without a video stream the frame, fps and quality fields come as -1.
    EXPECT_EQ(p.frame_number, -1);
    EXPECT_EQ(p.fps, -1);
    EXPECT_FLOAT_EQ(p.quality, -1.0f);
    EXPECT_EQ(p.duration, 1250000);

    e->OnProgress = nullptr;
    e->context().report_progress(5000000, 1000000, false, 0);
    const std::string line = log.Last("size=", llInfo);
    EXPECT_EQ(line.find("frame="), std::string::npos) << line;
    EXPECT_NE(line.find("time=00:00:01.25"), std::string::npos) << line;
}

TEST_F(Report, DupDropLineIsLoggedOncePerEvent) {
    SetUpTask("-vcodec mpeg4 -acodec pcm_s16le", "report_dup.mkv");
    e->context().OutputStreams[0]->FrameNumber = 10;
    e->context().DupFrames = 2;
    e->context().DropFrames = 1;
    e->context().DupDropFlag = true;
    Listen();
    // The flag causes the dup/drop counts to be logged once and is then cleared.
    e->context().report_progress(2000000, 0, false, 0);
    EXPECT_NE(log.Last(" dup=2 drop=1", llInfo), "");
    EXPECT_FALSE(e->context().DupDropFlag);
    log.Clear();
    // With the flag cleared, no size line is logged, but the handler is still called, so the count
    // reaches 2.
    e->context().report_progress(3000000, 0, false, 0);
    EXPECT_EQ(log.Last("size=", llInfo), "") << "nothing new was duplicated or dropped";
    EXPECT_EQ(p.calls, 2);
}

TEST_F(Report, NothingEncodedWarnsInTheFinalReport) {
    SetUpTask("-vn -acodec pcm_s16le", "report_empty.mkv");
    // With no extra size and nothing encoded, the final report warns that the output is empty.
    e->context().ExtraSize = 0;
    e->context().report_progress(1000000, 0, true, 0);
    EXPECT_NE(log.Last("video:0kB audio:0kB global headers:0kB muxing overhead ", llInfo), "");
    EXPECT_EQ(log.Count("Output file is empty, nothing was encoded (check -ss / -t / -frames "
                        "parameters if used)",
                        llWarning),
              1);

    log.Clear();
    // 2048 bytes of audio show as "2kB", and the warning goes away.
    e->context().AudioSize = 2048;
    e->context().report_progress(1000000, 0, true, 0);
    EXPECT_NE(log.Last("video:0kB audio:2kB global headers:0kB muxing overhead ", llInfo), "");
    EXPECT_EQ(log.Last("Output file is empty", llWarning), "");
}

TEST_F(Report, VideoStatisticsLine) {
    SetUpTask("-vcodec mpeg4 -an", "report_vstats.mkv");
    TOutputStream& video = *e->context().OutputStreams[0];
    video.FrameNumber = 3;
    video.CodedQuality = 2 * 118;
    video.CodedPictType = AV_PICTURE_TYPE_I;
    // Worked numbers for the expected line: 100 bytes over 1/25 s is 20000 bit/s (20.0 kbit/s),
    // and 2048 bytes over 1 s is 16384 bit/s (16.4 kbit/s).
    video.SyncOutPTS = 25;  // 1 s at 25 fps
    e->context().VideoSize = 2048;

    // A missing folder makes the stats file fail to open, raising FFmpegException with the file
    // name.
    e->context().GlobalOptions.VStatsFileName = TempDir().string() + "/no-such-folder/vstats.log";
    EXPECT_THROW(e->context().write_video_stats(video, 100), FFmpegException);
    EXPECT_EQ(e->LastError, "fopen fail: " + e->context().GlobalOptions.VStatsFileName);

    const std::string name = TempPath("vstats.log");
    e->context().GlobalOptions.VStatsFileName = name;
    e->context().write_video_stats(video, 100);
    // The engine keeps the stats file open, so it is flushed before the text is read back.
    std::fflush(e->context().GlobalOptions.VStatsFile.get());
    std::ifstream f(name);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "frame=     3 q= 2.0 f_size=    100 s_size=        2kB time= 1.000 br=    "
                    "20.0kbits/s avg_br=    16.4kbits/s type= I\n");
}

// A real run with "-psnr" and "-qphist": every report line carries the picture quality of the
// encoded frames (per plane and overall) and the histogram of quantisers seen so far.
TEST_F(Report, PsnrAndQuantiserHistogram) {
    const std::string in =
        Clip("av.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.2 -f lavfi -i "
                       "sine=d=0.2:sample_rate=44100 -ac 2 -c:v mpeg4 -c:a pcm_s16le");
    // -q:v 4 fixes the quantiser at 4, and -an keeps the audio out of the encoded output.
    Open("", in, "-psnr -qphist -vcodec mpeg4 -q:v 4 -an", TempPath("report_psnr.mkv"));
    ASSERT_TRUE(Run());
    // The final report: "q=4.0 L", then 32 histogram digits (quantiser 4 seen in every report,
    // none other), then the PSNR values.
    const std::string line = log.Last("q=4.0 L", llInfo);
    ASSERT_NE(line, "");
    const size_t l = line.find(" L");
    ASSERT_NE(l, std::string::npos) << line;
    const std::string hist = line.substr(l + 2, 32);
    // The digits for quantisers 0 to 3 are all zero and the first nonzero digit is at index 4.
    EXPECT_EQ(hist.find_first_not_of("0"), 4u) << line;
    EXPECT_NE(hist[4], '0') << line;
    double y = 0, u = 0, v = 0, all = 0;
    const size_t at = line.find("PSNR=");
    ASSERT_NE(at, std::string::npos) << line;
    // All four values (Y, U, V, overall) must parse.
    ASSERT_EQ(std::sscanf(line.c_str() + at, "PSNR=Y:%lf U:%lf V:%lf *:%lf", &y, &u, &v, &all), 4)
        << line;
    for (double db : {y, u, v, all}) {
        // The PSNR values must lie within 25 to 99 dB.
        EXPECT_GT(db, 25.0) << line;
        EXPECT_LT(db, 99.0) << line;
    }
    // The overall value must lie between the lowest and highest per-plane values.
    EXPECT_GE(all, std::min({y, u, v})) << line;
    EXPECT_LE(all, std::max({y, u, v})) << line;
}

}  // namespace
