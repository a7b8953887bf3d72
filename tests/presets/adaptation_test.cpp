// The option strings adapted to a probed input: sizes, rates, pixel formats, channels, bit
// rates and refusals, against the loaded media libraries.
#include "src/core/FFLoad.h"
#include "src/presets/Adaptation.h"
#include "src/presets/Presets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Adapt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    }
    static void TearDownTestSuite() { FFLoader().Unload(LibSetAll); }
};

// A common input: 320 x 240 at 25 fps in 4:2:0, stereo at 44.1 kHz.
TSourceInfo Common() {
    TSourceInfo s;
    s.HasVideo = true;
    s.Width = 320;
    s.Height = 240;
    s.FrameRateNum = 25;
    s.FrameRateDen = 1;
    s.PixelFormat = AV_PIX_FMT_YUV420P;
    s.HasAudio = true;
    s.Channels = 2;
    s.SampleRate = 44100;
    s.AudioBitRate = 128000;
    s.VideoBitRate = 800000;
    return s;
}

// Stretched, so the table shows the sizes the encoders' rules give (fit and fill: below).
std::string Built(const std::string& format, const TSourceInfo& s, int size_index = 0) {
    const TOutputPreset p =
        BuildOutputOptions(format, size_index, FrameSizeEntries(format)[size_t(size_index)],
                           AacEncoderName(), s, TFrameFit::Stretch);
    return p.Refusal.empty() ? p.Options : "refused: " + p.Refusal;
}

TEST_F(Adapt, AnInputThatFitsKeepsTheFormatsString) {
    for (const std::string& format : OutputFormatNames())
        for (const int entry : {0, 3}) {
            SCOPED_TRACE(format + " / " + FrameSizeEntries(format)[size_t(entry)]);
            const TOutputPreset plain =
                BuildOutputOptions(format, entry, FrameSizeEntries(format)[size_t(entry)],
                                   AacEncoderName(), 128000, 800000);
            std::string expected = plain.Options;
            // An RM picture's size in bytes depends on what it shows, so no input is known to
            // fit: every RM string keeps pictures within one packet.
            if (format == "RM10" || format == "RM20")
                expected += " -maxrate 11200000 -bufsize 448000";
            // Stretched: the size of another shape is given as it is (fit and fill: below).
            const TOutputPreset adapted =
                BuildOutputOptions(format, entry, FrameSizeEntries(format)[size_t(entry)],
                                   AacEncoderName(), Common(), TFrameFit::Stretch);
            EXPECT_EQ(adapted.Options, expected);
            EXPECT_EQ(adapted.Suffix, plain.Suffix);
            EXPECT_EQ(adapted.Refusal, "");
        }
}

TEST_F(Adapt, AFrameOfAnotherShapeKeepsThePicturesShape) {
    TSourceInfo wide = Common();
    wide.Width = 1280;
    wide.Height = 720;
    const int vga = 7;  // "640x480 - vga"
    ASSERT_EQ(FrameSizeEntries("MP4")[vga], "640x480 - vga");
    struct {
        TFrameFit fit;
        const char* part;
    } const rows[] = {
        {TFrameFit::Fit, " -vf scale=640:360,pad=640:480:0:60:black,setsar=1"},
        {TFrameFit::Fill, " -vf scale=854:480,crop=640:480:106:0,setsar=1"},
        {TFrameFit::Stretch, "  -s 640x480"},
    };
    for (const auto& r : rows) {
        const TOutputPreset p =
            BuildOutputOptions("MP4", vga, FrameSizeEntries("MP4")[vga], "aac", wide, r.fit);
        EXPECT_NE(p.Options.find(r.part), std::string::npos) << FrameFitName(r.fit) << p.Options;
        EXPECT_EQ(p.Options.find(" -s ") != std::string::npos, r.fit == TFrameFit::Stretch);
        EXPECT_EQ(p.Width, 640);
        EXPECT_EQ(p.Height, 480);
    }
    // The same shape needs nothing but the size.
    TSourceInfo four_three = Common();
    const TOutputPreset same =
        BuildOutputOptions("MP4", vga, FrameSizeEntries("MP4")[vga], "aac", four_three);
    EXPECT_NE(same.Options.find("  -s 640x480"), std::string::npos) << same.Options;
}

TEST_F(Adapt, StringsForInputsThatDoNotFit) {
    struct TRow {
        const char* what;
        const char* format;
        TSourceInfo source;
        int size_index;
        const char* options;
    };
    auto with = [](auto change) {
        TSourceInfo s = Common();
        change(s);
        return s;
    };
    const auto odd = with([](TSourceInfo& s) {
        s.Width = 321;
        s.Height = 241;
    });
    const TRow rows[] = {
        // Sizes: RM10 takes multiples of 16, RM20 of 4, WMV even widths, the H.264 encoder
        // sides divisible by the chroma subsampling, Theora pictures 18 wide or more.
        {"odd", "RM10", odd, 0,
         " -c:v rv10  -s 320x240  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"odd", "RM20", odd, 0,
         " -c:v rv20  -s 320x240  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"odd", "WMV", odd, 0, " -c:a wmav2 -c:v wmv2  -s 320x241  -ab 128000  -vb 800000"},
        {"odd", "MP4", odd, 0, "  -s 320x240  -ab 128000  -vb 800000"},
        {"odd 4:2:2", "MKV", with([](TSourceInfo& s) {
             s.Width = 321;
             s.Height = 241;
             s.PixelFormat = AV_PIX_FMT_YUV422P10LE;
         }),
         0, " -c:v libx264  -s 320x241  -ab 128000  -vb 800000"},
        {"odd 4:4:4", "MOV", with([](TSourceInfo& s) {
             s.Width = 321;
             s.Height = 241;
             s.PixelFormat = AV_PIX_FMT_YUV444P;
         }),
         0, "  -ab 128000  -vb 800000"},
        {"odd", "AVI", odd, 0, "  -ab 128000  -vb 800000"},
        {"tall", "RM10", with([](TSourceInfo& s) {
             s.Width = 451;
             s.Height = 657;
         }),
         0, " -c:v rv10  -s 448x656  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"GIF size", "RM10", with([](TSourceInfo& s) {
             s.Width = 200;
             s.Height = 150;
         }),
         0, " -c:v rv10  -s 192x144  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"1x1", "RM10", with([](TSourceInfo& s) { s.Width = s.Height = 1; }), 0,
         " -c:v rv10  -s 16x16  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"1x1", "MKV", with([](TSourceInfo& s) { s.Width = s.Height = 1; }), 0,
         " -c:v libx264  -s 2x2  -ab 128000  -vb 800000"},
        {"1x1", "OGG", with([](TSourceInfo& s) { s.Width = s.Height = 1; }), 0,
         " -c:a libvorbis -c:v libtheora  -s 18x18  -ab 128000  -vb 800000"},
        {"1x1", "AVI", with([](TSourceInfo& s) { s.Width = s.Height = 1; }), 0,
         "  -ab 128000  -vb 800000"},
        // Sizes of the list: an RM picture has at most 3600 macroblocks (1280 x 720, beyond
        // which a detailed one overflows a packet), MPEG-1 sides up to 4095, MPEG-2 no side
        // that is a multiple of 4096.
        {"hd1080", "RM10", Common(), 28,
         " -c:v rv10  -s 1280x720  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"wxga", "RM10", Common(), 16,
         " -c:v rv10  -s 1280x720  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"wxga", "RM20", Common(), 16,
         " -c:v rv20  -s 1280x720  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"852x480", "RM20", Common(), 15,
         " -c:v rv20  -s 852x480  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"852x480", "RM10", Common(), 15,
         " -c:v rv10  -s 848x480  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"whuxga", "M1V", Common(), 23, "  -s 4094x2560  -ab 128000  -vb 800000"},
        {"hsxga", "M2V", Common(), 14, "  -s 5120x4098  -ab 128000  -vb 800000"},
        // Frame rates: MPEG-1 takes its eight rates only.
        {"10 fps", "M1V", with([](TSourceInfo& s) { s.FrameRateNum = 10; }), 0,
         " -r 24000/1001  -ab 128000  -vb 800000"},
        {"20 fps", "M1V", with([](TSourceInfo& s) { s.FrameRateNum = 20; }), 0,
         " -r 24000/1001  -ab 128000  -vb 800000"},
        {"29.97 fps", "M1V", with([](TSourceInfo& s) {
             s.FrameRateNum = 30000;
             s.FrameRateDen = 1001;
         }),
         0, "  -ab 128000  -vb 800000"},
        {"10 fps", "M2V", with([](TSourceInfo& s) { s.FrameRateNum = 10; }), 0,
         "  -ab 128000  -vb 800000"},
        // MPEG-2 takes every rate of its list, to which the engine moves the source's.
        {"7 fps", "M2V", with([](TSourceInfo& s) { s.FrameRateNum = 7; }), 0,
         "  -ab 128000  -vb 800000"},
        // Pixel formats: VP8 fails on transparency.
        {"alpha", "WebM", with([](TSourceInfo& s) { s.PixelFormat = AV_PIX_FMT_BGRA; }), 0,
         " -f webm -c:a libvorbis -c:v libvpx  -ab 128000  -vb 800000 -pix_fmt yuv420p"},
        {"alpha", "MKV", with([](TSourceInfo& s) { s.PixelFormat = AV_PIX_FMT_BGRA; }), 0,
         " -c:v libx264  -ab 128000  -vb 800000"},
        // Channels: MP3 and WMA take two, AC-3 six.
        {"5.1", "AVI", with([](TSourceInfo& s) { s.Channels = 6; }), 0,
         " -ac 2  -ab 128000  -vb 800000"},
        {"5.1", "WMV", with([](TSourceInfo& s) { s.Channels = 6; }), 0,
         " -ac 2 -c:a wmav2 -c:v wmv2  -ab 128000  -vb 800000"},
        {"7.1", "RM10", with([](TSourceInfo& s) { s.Channels = 8; }), 0,
         " -ac 6 -c:v rv10  -ab 128000  -vb 800000 -maxrate 11200000 -bufsize 448000"},
        {"5.1", "MP4", with([](TSourceInfo& s) { s.Channels = 6; }), 0, "  -ab 128000  -vb 800000"},
        // Sample rates: WMA up to 48 kHz.
        {"96 kHz", "WMV", with([](TSourceInfo& s) { s.SampleRate = 96000; }), 0,
         " -ar 48000 -c:a wmav2 -c:v wmv2  -ab 128000  -vb 800000"},
        {"88.2 kHz", "WMV", with([](TSourceInfo& s) { s.SampleRate = 88200; }), 0,
         " -ar 44100 -c:a wmav2 -c:v wmv2  -ab 128000  -vb 800000"},
        // Bit rates Vorbis refuses (a PCM source's, a low one) move to the nearest it takes.
        {"PCM", "OGG", with([](TSourceInfo& s) { s.AudioBitRate = 1411200; }), 0,
         " -c:a libvorbis -c:v libtheora  -ab 448000  -vb 800000"},
        {"PCM mono 48 kHz", "WebM", with([](TSourceInfo& s) {
             s.Channels = 1;
             s.SampleRate = 48000;
             s.AudioBitRate = 1152000;
         }),
         0, " -f webm -c:a libvorbis -c:v libvpx  -ab 192000  -vb 800000"},
        {"low", "MKV", with([](TSourceInfo& s) { s.AudioBitRate = 12000; }), 0,
         " -c:v libx264  -ab 48000  -vb 800000"},
        // RM: the video bit rate stays within what the buffer passes at the frame rate.
        {"HD", "RM10", with([](TSourceInfo& s) {
             s.Width = 1280;
             s.Height = 720;
             s.FrameRateNum = 20;
             s.VideoBitRate = 12629016;
         }),
         0, " -c:v rv10  -ab 128000  -vb 8960000 -maxrate 8960000 -bufsize 448000"},
        {"a picture every four seconds", "RM20", with([](TSourceInfo& s) {
             s.FrameRateNum = 1;
             s.FrameRateDen = 4;
             s.VideoBitRate = -1;
         }),
         0, " -c:v rv20  -ab 128000  -vb 112000 -maxrate 112000 -bufsize 448000"},
        // Without sound nothing of the sound changes; without video nothing of the video.
        {"no sound", "WMV", with([](TSourceInfo& s) {
             s.Width = 321;
             s.HasAudio = false;
             s.Channels = s.SampleRate = 0;
             s.AudioBitRate = -1;
         }),
         0, " -c:a wmav2 -c:v wmv2  -s 320x240  -vb 800000"},
        {"no video", "RM10", with([](TSourceInfo& s) {
             s.HasVideo = false;
             s.Width = s.Height = 0;
             s.Channels = 8;
             s.VideoBitRate = -1;
         }),
         0, " -ac 6 -c:v rv10  -ab 128000"},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " / " + r.what);
        EXPECT_EQ(Built(r.format, r.source, r.size_index), r.options);
    }
}

TEST_F(Adapt, RefusalsNameTheFormatAndWhatTheFileLacks) {
    TSourceInfo silent = Common();
    silent.HasAudio = false;
    silent.Channels = silent.SampleRate = 0;
    TSourceInfo sound_only = Common();
    sound_only.HasVideo = false;
    sound_only.Width = sound_only.Height = 0;
    TSourceInfo nothing;
    struct TRow {
        const char* format;
        const TSourceInfo& source;
        const char* refusal;
    } const rows[] = {
        {"PSP", silent, "PSP needs a video with sound; this file has no sound."},
        {"PSP", sound_only, "PSP needs a video with sound; this file has no video."},
        {"M1V", sound_only, "M1V needs a video; this file has no video."},
        {"M2V", sound_only, "M2V needs a video; this file has no video."},
        {"MP4", nothing, "MP4 needs a video or sound; this file has neither."},
        {"PSP", nothing, "PSP needs a video or sound; this file has neither."},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.format);
        const TOutputPreset p =
            BuildOutputOptions(r.format, 0, FrameSizeEntries(r.format)[0], "aac", r.source);
        EXPECT_EQ(p.Refusal, r.refusal);
        EXPECT_EQ(p.Options, "");
    }
    // What the other formats make of a file without sound or without video.
    for (const std::string& format : OutputFormatNames()) {
        SCOPED_TRACE(format);
        EXPECT_EQ(BuildOutputOptions(format, 0, "", "aac", silent).Refusal.empty(),
                  format != "PSP");
        EXPECT_EQ(BuildOutputOptions(format, 0, "", "aac", sound_only).Refusal.empty(),
                  format != "PSP" && format != "M1V" && format != "M2V");
    }
}

TEST(FitSize, NearestAllowedSizeKeepsTheAspect) {
    struct TRow {
        TPictureSize want;
        TSizeRules rules;
        TPictureSize expected;
    } const rows[] = {
        // Allowed sizes stay.
        {{321, 241}, {}, {321, 241}},
        {{320, 240}, {.AlignWidth = 16, .AlignHeight = 16}, {320, 240}},
        // Only the side that breaks a rule moves, to an even size.
        {{321, 241}, {.AlignWidth = 2}, {320, 241}},
        {{5120, 4096}, {.No4096Multiples = true}, {5120, 4098}},
        // Multiples: the aspect as near as the multiples allow, then the least change.
        {{451, 657}, {.AlignWidth = 16, .AlignHeight = 16}, {448, 656}},
        {{200, 150}, {.AlignWidth = 16, .AlignHeight = 16}, {192, 144}},
        {{321, 241}, {.AlignWidth = 2, .AlignHeight = 2}, {320, 240}},
        // Minimums scale the whole picture up.
        {{1, 1}, {.AlignWidth = 16, .AlignHeight = 16, .MinWidth = 16, .MinHeight = 16}, {16, 16}},
        {{1, 1}, {.MinWidth = 18}, {18, 18}},
        {{1, 2}, {.MinWidth = 18}, {18, 36}},
        {{1, 1}, {.AlignWidth = 2, .AlignHeight = 2, .MinWidth = 2, .MinHeight = 2}, {2, 2}},
        // Limits scale it down.
        {{7680, 4800}, {.MaxWidth = 4095, .MaxHeight = 4095}, {4094, 2560}},
        {{1920, 1080},
         {.AlignWidth = 16,
          .AlignHeight = 16,
          .MinWidth = 16,
          .MinHeight = 16,
          .MaxMacroblocks = 4095},
         {1360, 768}},
        {{7680, 4800},
         {.AlignWidth = 16,
          .AlignHeight = 16,
          .MinWidth = 16,
          .MinHeight = 16,
          .MaxMacroblocks = 4095},
         {1280, 800}},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(std::to_string(r.want.Width) + "x" + std::to_string(r.want.Height));
        const TPictureSize got = FitSize(r.want, r.rules);
        EXPECT_EQ(std::to_string(got.Width) + "x" + std::to_string(got.Height),
                  std::to_string(r.expected.Width) + "x" + std::to_string(r.expected.Height));
        EXPECT_TRUE(SizeAllowed(got, r.rules));
    }
}

}  // namespace
