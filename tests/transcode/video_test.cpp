// The video path on whole conversions: bitmap hooks, frame-rate keeping and frame limits.
// Outputs are decoded by the ffmpeg tool and their pixels or frame counts checked.
#include "transcode/run_fixture.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>

namespace {

using namespace run_test;

// 1 s of 160x120 at 25 fps, no sound.
std::string SmallClip() {
    return Clip("small.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:d=1 -c:v mpeg4 -q:v 2");
}

// Raw RGB pictures of the first video stream.
std::string DecodeRGB(const std::string& path) {
    return Capture("ffmpeg -nostdin -v error -i \"" + path + "\" -f rawvideo -pix_fmt rgb24 -");
}

// Paints a 40x30 block at (20, 10) pure red on every picture handed to it.
void PaintRed(TBitmap* b) {
    for (int y = 10; y < 40; ++y) {
        uint8_t* row = b->ScanLine(y);
        for (int x = 20; x < 60; ++x) {
            row[3 * x] = 0;        // blue
            row[3 * x + 1] = 0;    // green
            row[3 * x + 2] = 255;  // red
        }
    }
}

class VideoPath : public TranscodeRun {};

TEST_F(VideoPath, InputHookDrawingReachesTheOutput) {
    const std::string out = TempPath("hooked.nut");
    ASSERT_TRUE(Open("", SmallClip(), {{" -c:v rawvideo -pix_fmt yuv444p", out}}));
    int calls = 0;
    e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* b, int frame, int64_t, bool&, bool&) {
        EXPECT_EQ(frame, calls + 1);
        ++calls;
        PaintRed(b);
    };
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(calls, 25);
    EXPECT_EQ(e->context().HookCopies, 25) << "one working copy per picture";
    EXPECT_EQ(e->context().InputConverter.Conversions(), 25) << "one conversion to RGB per picture";
    // Rows 10..39 drawn: a window of rows around them is converted, not the 120 rows.
    EXPECT_GT(e->context().InputConverter.HookRows(), 25 * 30);
    EXPECT_LE(e->context().InputConverter.HookRows(), 25 * 80);
    const std::string rgb = DecodeRGB(out);
    ASSERT_EQ(rgb.size(), size_t(160 * 120 * 3 * 25));
    for (int f : {0, 24}) {
        SCOPED_TRACE(f);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(rgb.data()) + f * 160 * 120 * 3;
        for (const auto& [x, y] : {std::pair{23, 13}, {56, 36}, {40, 25}}) {  // inside the edges
            const uint8_t* px = p + (y * 160 + x) * 3;
            EXPECT_GT(px[0], 235) << x << "," << y;
            EXPECT_LT(px[1], 20) << x << "," << y;
            EXPECT_LT(px[2], 20) << x << "," << y;
        }
    }
}

TEST_F(VideoPath, HookWithoutUpdateOrStoppedLeavesPicturesAsDecoded) {
    const std::string plain = TempPath("plain.nut");
    ASSERT_TRUE(Open("", SmallClip(), {{" -c:v rawvideo", plain}}));
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(e->context().HookCopies, 0) << "a hook-less conversion copies no picture";
    EXPECT_EQ(
        e->context().InputConverter.Conversions() + e->context().OutputConverter.Conversions(), 0)
        << "and converts none to RGB";
    const std::string expected = DecodeRGB(plain);
    ASSERT_FALSE(expected.empty());
    const size_t picture = 160 * 120 * 3;

    // Update False: the hook draws but nothing of it is kept.
    e = std::make_unique<TCustomFFmpeg>();
    const std::string no_update = TempPath("noupdate.nut");
    ASSERT_TRUE(Open("", SmallClip(), {{" -c:v rawvideo", no_update}}));
    int no_update_calls = 0;
    e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* b, int, int64_t, bool& update, bool&) {
        ++no_update_calls;
        PaintRed(b);
        update = false;
    };
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(no_update_calls, 25);
    EXPECT_EQ(e->context().HookCopies, 0) << "nothing to write back, nothing copied";
    EXPECT_TRUE(DecodeRGB(no_update) == expected);

    // StopHook on picture 10: pictures 11 on are neither hooked nor changed.
    e = std::make_unique<TCustomFFmpeg>();
    const std::string stopped = TempPath("stophook.nut");
    ASSERT_TRUE(Open("", SmallClip(), {{" -c:v rawvideo", stopped}}));
    int calls = 0;
    e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* b, int frame, int64_t, bool&, bool& stop) {
        ++calls;
        PaintRed(b);
        stop = frame == 10;
    };
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(calls, 10);
    const std::string got = DecodeRGB(stopped);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_FALSE(got.compare(9 * picture, picture, expected, 9 * picture, picture) == 0)
        << "picture 10 was drawn on";
    EXPECT_TRUE(got.compare(10 * picture, 15 * picture, expected, 10 * picture, 15 * picture) == 0)
        << "pictures 11 on are as decoded";
}

TEST_F(VideoPath, RaisingHookIsLoggedOncePerPictureAndTheTaskCompletes) {
    TLogCapture log;
    const std::string out = TempPath("raising.nut");
    ASSERT_TRUE(Open("", SmallClip(), {{" -c:v rawvideo", out}}));
    std::atomic<int> calls{0};
    e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap*, int, int64_t, bool&, bool&) {
        ++calls;
        throw Exception("no brush");
    };
    EXPECT_EQ(Run(), "");
    EXPECT_TRUE(e->Finished);
    EXPECT_EQ(calls, 25);
    EXPECT_EQ(log.Count("Error occurs VideoHook event: no brush"), 25);
    EXPECT_EQ(DecodedFrames(out), 25);
}

TEST_F(VideoPath, OddWidthPictureReachesTheHook) {
    const std::string in =
        Clip("odd.nut", "-f lavfi -i testsrc=size=321x41:rate=25:d=0.2 -c:v ffv1 -pix_fmt yuv444p");
    ASSERT_TRUE(Open("", in, {{" -c:v rawvideo", TempPath("odd-out.nut")}}));
    int width = 0;
    e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* b, int, int64_t, bool&, bool&) {
        width = b->Width();
    };
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(width, 321);
}

// Deinterlacing for the hooks: every picture reaches the hook as itself (no picture is held
// back or lost), and what the hook draws reaches the output.
TEST_F(VideoPath, DeinterlacedPicturesReachTheHookInStep) {
    // Ten flat grey pictures, each a step lighter than the one before.
    const std::string in = Clip("steps.nut", "-f lavfi -i \"color=c=black:s=64x48:r=25:d=0.4,"
                                             "format=yuv420p,geq=lum='16+N*20':cb=128:cr=128\" "
                                             "-c:v ffv1");
    TLogCapture log;
    const std::string out = TempPath("steps-out.nut");
    ASSERT_TRUE(Open("", in, {{" -deinterlace -c:v rawvideo", out}}));
    std::vector<int> seen;
    e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* b, int, int64_t, bool&, bool&) {
        seen.push_back(b->ScanLine(20)[30]);
        PaintRed(b);
    };
    EXPECT_EQ(Run(), "");
    EXPECT_FALSE(log.ContainsText("Deinterlacing failed.")) << log.All();
    ASSERT_EQ(seen.size(), 10u);
    for (size_t n = 0; n < seen.size(); ++n)
        EXPECT_NEAR(seen[n], n * 20 * 255 / 219, 3) << "picture " << n;
    EXPECT_EQ(DecodedFrames(out), 10);
    const std::string rgb = DecodeRGB(out);
    ASSERT_EQ(rgb.size(), size_t(64 * 48 * 3 * 10));
    const uint8_t* px =
        reinterpret_cast<const uint8_t*>(rgb.data()) + 9 * 64 * 48 * 3 + (25 * 64 + 40) * 3;
    EXPECT_GT(px[0], 200);  // red, in the last picture too
}

// A drawing on the first picture only must stay on the first picture: the decoder's own
// pictures (references of the pictures after them) are never drawn on, also when
// deinterlacing cannot take the picture's format (10 bits here) and the hooks fall back.
TEST_F(VideoPath, DrawingStaysOnItsOwnPicture) {
    const std::string in = Clip("inter.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.4 "
                                             "-c:v libx264 -g 100 -bf 0 -pix_fmt yuv420p10le");
    for (const char* options : {" -c:v rawvideo", " -deinterlace -c:v rawvideo"}) {
        SCOPED_TRACE(options);
        TLogCapture log;
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("first-only.nut");
        ASSERT_TRUE(Open("", in, {{options, out}}));
        e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* b, int frame, int64_t, bool&, bool&) {
            if (frame == 1) PaintRed(b);
        };
        EXPECT_EQ(Run(), "");
        EXPECT_EQ(e->context().HookCopies, 1) << "a copy only for the picture that was drawn on";
        if (std::string(options).find("deinterlace") != std::string::npos) {
            EXPECT_TRUE(log.ContainsText("Deinterlacing failed.")) << log.All();
        }
        const std::string rgb = DecodeRGB(out);
        ASSERT_EQ(rgb.size(), size_t(64 * 48 * 3 * 10));
        for (int f = 0; f < 10; ++f) {
            const uint8_t* px =
                reinterpret_cast<const uint8_t*>(rgb.data()) + f * 64 * 48 * 3 + (25 * 64 + 40) * 3;
            const bool red = px[0] > 200 && px[1] < 50 && px[2] < 50;
            EXPECT_EQ(red, f == 0) << "picture " << f;
        }
    }
}

// The hooks' working picture: a decoded picture nobody else holds (an intra-only decoder's) is
// drawn on in place by the raw hook; others, and the bitmap hook's changes, go on copies in
// buffers that come back once let go, also while the encoder keeps earlier pictures for a
// while (ffv1 on threads). Each picture keeps its own drawing, a grey that grows with the
// picture's number, and the rest of the picture as decoded.
TEST_F(VideoPath, HooksDrawInPlaceOrOnPooledCopies) {
    const std::string intra = Clip("intra.avi", "-f lavfi -i testsrc=size=64x48:rate=25:d=1 "
                                                "-c:v utvideo -pix_fmt yuv420p");
    const std::string inter =
        Clip("inter-p.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=1 -c:v mpeg4 -g 100");
    enum { kFrameIn, kBitmapIn, kFrameOut };
    struct {
        const char* name;
        std::string input;
        int hook;
        int64_t copies;
    } const cases[] = {
        {"frame hook, intra", intra, kFrameIn, 0},   {"bitmap hook, intra", intra, kBitmapIn, 25},
        {"frame hook, inter", inter, kFrameIn, 25},  {"bitmap hook, inter", inter, kBitmapIn, 25},
        {"output frame hook", intra, kFrameOut, 25},
    };
    auto luma = [](int frame) { return 16 + 8 * frame; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("own-grey.nut");
        ASSERT_TRUE(Open("", c.input, {{" -c:v ffv1 -threads 2 -pix_fmt yuv420p", out}}));
        auto grey = [&](AVFrame* p, int frame) {
            for (int y = 10; y < 40; ++y)
                std::memset(p->data[0] + ptrdiff_t(y) * p->linesize[0] + 20, luma(frame), 40);
        };
        if (c.hook == kFrameIn)
            e->OnFrameInputHook = [&](TCustomFFmpeg*, AVFrame* p, int, int frame, int, int,
                                      int64_t) { grey(p, frame); };
        else if (c.hook == kFrameOut)
            e->OnFrameOutputHook = [&](TCustomFFmpeg*, AVFrame* p, int, int frame, int, int,
                                       int64_t) { grey(p, frame); };
        else if (c.hook == kBitmapIn)
            e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* b, int frame, int64_t, bool&,
                                      bool&) {
                // The RGB grey whose limited-range luma is luma(frame).
                const int v = std::lround((luma(frame) - 16) * 255.0 / 219.0);
                for (int y = 10; y < 40; ++y)
                    std::memset(b->ScanLine(y) + 3 * 20, v, 3 * 40);
            };
        EXPECT_EQ(Run(), "");
        EXPECT_EQ(e->context().HookCopies, c.copies);
        // A copy per picture, not a buffer per picture: the encoder keeps a few pictures.
        TPicturePool& pool =
            c.hook == kFrameOut ? e->context().OutputHookPool : e->context().InputHookPool;
        EXPECT_LE(pool.Made(), c.copies ? 6 : 0);
        auto decode = [](const std::string& path) {
            return Capture("ffmpeg -nostdin -v error -i \"" + path +
                           "\" -f rawvideo -pix_fmt yuv420p -");
        };
        const std::string yuv = decode(out), source = decode(c.input);
        const size_t picture = 64 * 48 * 3 / 2;
        ASSERT_EQ(yuv.size(), picture * 25);
        ASSERT_EQ(source.size(), yuv.size());
        for (int f = 0; f < 25; ++f) {
            const auto* y = reinterpret_cast<const uint8_t*>(yuv.data()) + picture * size_t(f);
            const auto* s = reinterpret_cast<const uint8_t*>(source.data()) + picture * size_t(f);
            for (int py = 0; py < 48; ++py)
                for (int px = 0; px < 64; ++px) {
                    const bool drawn = px >= 20 && px < 60 && py >= 10 && py < 40;
                    // The bitmap's changes go back through RGB with a band of context around
                    // them, which the round trip may change by a few steps.
                    if (c.hook == kBitmapIn && !drawn) continue;
                    ASSERT_NEAR(y[py * 64 + px], drawn ? luma(f + 1) : s[py * 64 + px],
                                c.hook == kBitmapIn ? 2 : 0)
                        << "picture " << f + 1 << " at " << px << "," << py;
                }
        }
    }
}

TEST_F(VideoPath, FrameRateKeeping) {
    // 2 s at 50 fps; and 25 fps with pictures 3 and 4 missing (picture 5 comes three periods
    // after picture 2).
    const std::string fast =
        Clip("fast.mkv", "-f lavfi -i testsrc=size=64x48:rate=50:d=2 -c:v mpeg4");
    const std::string gap =
        Clip("gap.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.4 -vf "
                        "\"select='not(between(n\\,3\\,4))'\" -vsync passthrough "
                        "-c:v mpeg4");
    struct Row {
        const char* name;
        std::string in;
        const char* options;
        int frames;  // -1: about `about`
        int about;
        int drops;  // -1: at least one
        int dups;
    };
    const Row rows[] = {
        {"50 to 25 cfr", fast, " -vsync 1 -r 25 -c:v mpeg4", -1, 50, -1, 0},
        {"gap cfr", gap, " -vsync 1 -c:v mpeg4", 10, 0, 0, 2},
        {"gap vfr", gap, " -vsync 2 -c:v mpeg4", 8, 0, 0, 0},
        {"gap passthrough", gap, " -vsync 0 -c:v mpeg4", 8, 0, 0, 0},
        // Two pictures for every output position: the second of each pair is left out, the
        // rest keep their own time.
        {"50 to 25 passthrough", fast, " -vsync 0 -r 25 -c:v mpeg4", -1, 50, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TLogCapture log;
        TLogLevelScope level(llVerbose);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("vsync.mkv");
        ASSERT_TRUE(Open("", row.in, {{row.options, out}}));
        EXPECT_EQ(Run(), "");
        const int frames = DecodedFrames(out);
        if (row.frames >= 0)
            EXPECT_EQ(frames, row.frames);
        else
            EXPECT_NEAR(frames, row.about, 2);
        if (row.drops < 0) {
            EXPECT_NEAR(e->context().DropFrames, 100 - frames, 1);
            EXPECT_TRUE(log.Contains("*** drop!", llVerbose));
        } else {
            EXPECT_EQ(e->context().DropFrames, row.drops);
        }
        EXPECT_EQ(e->context().DupFrames, row.dups);
        EXPECT_NEAR(Duration(out, ""), Duration(row.in, ""), 0.1) << "pictures keep their time";
        if (row.dups) {
            EXPECT_TRUE(log.Contains("*** 2 dup!", llVerbose));
        }
    }
}

// A picture ten periods late is written ten times; a stop raised while its copies go out
// ends the copies at once. Forced key frames land on their times.
TEST_F(VideoPath, StopBetweenCopiesAndForcedKeyFrames) {
    // Pictures 3..11 missing: picture 12 comes ten periods after picture 2.
    const std::string gap = Clip("gap10.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.6 -vf "
                                              "\"select='not(between(n\\,3\\,11))'\" -vsync "
                                              "passthrough -c:v mpeg4");
    const std::string whole = TempPath("copies.mkv");
    ASSERT_TRUE(Open("", gap, {{" -vsync 1 -c:v mpeg4", whole}}));
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(e->context().DupFrames, 9);
    EXPECT_EQ(DecodedFrames(whole), 15);

    e = std::make_unique<TCustomFFmpeg>();
    const std::string stopped = TempPath("copies-stopped.mkv");
    ASSERT_TRUE(Open("", gap, {{" -vsync 1 -c:v mpeg4", stopped}}));
    int calls = 0;
    e->OnFrameOutputHook = [&](TCustomFFmpeg* self, AVFrame*, int, int, int, int, int64_t) {
        if (++calls == 6) self->StopRequested = true;  // the third of the ten copies
    };
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(DecodedFrames(stopped), 6);

    e = std::make_unique<TCustomFFmpeg>();
    const std::string keyed = TempPath("keyed.mkv");
    ASSERT_TRUE(
        Open("", LongClip(), {{" -an -t 2 -g 1000 -force_key_frames 0.4,1.2 -c:v mpeg4", keyed}}));
    EXPECT_EQ(Run(), "");
    const std::string keys = Capture("ffprobe -v error -select_streams v:0 -skip_frame nokey "
                                     "-show_entries frame=pts_time -of csv=p=0 \"" +
                                     keyed + "\"");
    EXPECT_EQ(keys, "0.000000\n0.400000\n1.200000\n");
}

TEST_F(VideoPath, MaxFramesGivesExactlyThatManyPictures) {
    const std::string out = TempPath("hundred.mkv");
    ASSERT_TRUE(Open("", LongClip(), {{" -frames:v 100 -an -c:v mpeg4", out}}));
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(DecodedFrames(out), 100);
}

TEST_F(VideoPath, BitstreamFilterRewritesTheCopiedStream) {
    const std::string in = Clip("h264.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.4 -c:v "
                                            "libx264 -preset ultrafast");
    const std::string out = TempPath("annexb.h264");
    ASSERT_TRUE(Open("", in, {{" -c copy -bsf:v h264_mp4toannexb", out}}));
    EXPECT_EQ(Run(), "");
    const std::string head = Capture("head -c 4 \"" + out + "\" | od -An -tx1");
    EXPECT_EQ(head, " 00 00 00 01\n");
    EXPECT_EQ(DecodedFrames(out), 10);
}

// A stream whose pictures shrink in mid-stream (two transport-stream pieces joined byte by
// byte): the hooks see each picture at its own size, the graph and the encoder keep the first
// size, and the change is logged once.
TEST_F(VideoPath, PictureSizeChangeInMidStream) {
    const std::string a = Clip("big.ts", "-f lavfi -i testsrc=size=160x120:rate=25:d=0.4 "
                                         "-c:v mpeg2video -q:v 2");
    const std::string b = Clip("little.ts", "-f lavfi -i testsrc=size=80x60:rate=25:d=0.4 "
                                            "-c:v mpeg2video -q:v 2 -output_ts_offset 0.4");
    ASSERT_FALSE(a.empty() || b.empty());
    const std::string joined = TempPath("shrinking.ts");
    ASSERT_EQ(std::system(("cat \"" + a + "\" \"" + b + "\" > \"" + joined + "\"").c_str()), 0);
    struct Row {
        const char* name;
        const char* options;
        bool hook;
    };
    const Row rows[] = {
        {"hook", " -c:v rawvideo", true},
        {"deinterlaced hook", " -deinterlace -c:v rawvideo", true},
        {"filter chain", " -vf hflip -c:v rawvideo", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TLogCapture log;
        TLogLevelScope level(llInfo);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("shrinking.nut");
        ASSERT_TRUE(Open("", joined, {{row.options, out}}));
        std::set<int> widths;
        if (row.hook)
            e->OnVideoInputHook = [&](TCustomFFmpeg*, TBitmap* bmp, int, int64_t, bool&, bool&) {
                widths.insert(bmp->Width());
                PaintRed(bmp);
            };
        EXPECT_EQ(Run(), "");
        EXPECT_FALSE(log.ContainsText("Deinterlacing failed."));
        EXPECT_EQ(log.Count("Input stream #0:0 frame changed from size:160x120 fmt:yuv420p to "
                            "size:80x60 fmt:yuv420p"),
                  1)
            << log.All();
        EXPECT_EQ(Probe(out, "v:0", "width"), "160");
        EXPECT_EQ(Probe(out, "v:0", "height"), "120");
        // Every picture the input decodes to (the join costs the first piece's last one).
        const int frames = DecodedFrames(joined);
        ASSERT_GE(frames, 19);
        const std::string rgb = DecodeRGB(out);
        ASSERT_EQ(rgb.size(), size_t(160 * 120 * 3 * frames));
        if (!row.hook) continue;
        EXPECT_EQ(widths, (std::set<int>{160, 80}));
        // The last picture was drawn on at 80x60 and scaled up: its block is twice as large.
        const uint8_t* last =
            reinterpret_cast<const uint8_t*>(rgb.data()) + (frames - 1) * 160 * 120 * 3;
        const uint8_t* px = last + (50 * 160 + 80) * 3;
        EXPECT_GT(px[0], 200);
        EXPECT_LT(px[1], 50);
        EXPECT_LT(px[2], 50);
    }
}

}  // namespace
