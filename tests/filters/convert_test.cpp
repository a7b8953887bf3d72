// The program's filters in whole conversions: lossless clips made by the ffmpeg tool go through
// the engine with a "-vf" chain, the output is decoded by the ffmpeg tool and every sample is
// compared with the filters' arithmetic worked out here.
#include "filters/filters_fixture.h"
#include "transcode/run_fixture.h"

#include "src/filters/FilterValues.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

namespace {

using namespace filters_test;
using namespace run_test;

// ---- the arithmetic, written out from the filters' definitions --------------------------------

int Clamp255(int v) {
    // Holds a worked value to the 8-bit sample range; EqSample can go past 255, and HueSample
    // below 0 or past 255, before this.
    return std::clamp(v, 0, 255);
}

// Maps one luma sample in 16.16 fixed point: K is the contrast gain (65536 is 1.0) and B the
// offset, each from truncating integer division. For brightness 20 and contrast 0, K = 65536 and B
// = 120 * 511 / 200 - 128 - 128 = 306 - 256 = 50. For 0, 0 the same steps give B = 255 - 256 = -1.
uint8_t EqSample(int y, int brightness, int contrast) {
    const int k = (contrast + 100) * 65536 / 100;
    const int b = (brightness + 100) * 511 / 200 - 128 - (k >> 9);
    return uint8_t(Clamp255(y * k / 65536 + b));
}

std::pair<uint8_t, uint8_t> HueSample(int u, int v, int hue, int saturation) {
    const double angle = hue * std::numbers::pi / 100;
    const int f = saturation + 100;
    const int s = int(std::floor(std::sin(angle) * 65536 * f / 100 + 0.5));
    const int c = int(std::floor(f * std::cos(angle) * 65536 / 100 + 0.5));
    u -= 128;
    v -= 128;
    // 0x808000 is 128 << 16 plus 0x8000: it moves the result back around 128 and rounds the shift
    // to nearest, so with s = c = 0 both results are 128. A negative sum shifts arithmetically
    // (C++20) and is then clamped to 0.
    return {uint8_t(Clamp255((c * u - s * v + 0x808000) >> 16)),
            uint8_t(Clamp255((s * u + c * v + 0x808000) >> 16))};
}

// A decoded planar picture.
struct TPicture {
    // Luma size, and the chroma subsampling as powers of two: 1, 1 for 4:2:0; 0, 0 for 4:4:4. The
    // planes hold Y, U and V, each row straight after the one before.
    int w = 0, h = 0, hshift = 0, vshift = 0;
    std::vector<uint8_t> plane[3];
    // Chroma width, rounded up: for w = 33 and hshift 1, -33 >> 1 is -17, so there are 17 columns,
    // and the last one covers a single luma column.
    int Cw() const { return -((-w) >> hshift); }
    int Ch() const { return -((-h) >> vshift); }
    uint8_t Y(int x, int y) const { return plane[0][size_t(y * w + x)]; }
    uint8_t C(int p, int x, int y) const { return plane[p][size_t(y * Cw() + x)]; }
};

// Every picture of the first video stream as raw `format` (planar 8-bit YUV).
std::vector<TPicture> Decode(const std::string& path, const char* format, int hshift, int vshift) {
    const std::string size = Probe(path, "v:0", "width") + "x" + Probe(path, "v:0", "height");
    TPicture shape;
    // Width and height come from the file itself, so a filter that changes the size is read back
    // at its new size.
    shape.w = std::atoi(Probe(path, "v:0", "width").c_str());
    shape.h = std::atoi(Probe(path, "v:0", "height").c_str());
    shape.hshift = hshift;
    shape.vshift = vshift;
    // The ffmpeg tool converts every picture to `format` and writes them back to back on standard
    // output.
    const std::string raw = Capture("ffmpeg -nostdin -v error -i \"" + path +
                                    "\" -f rawvideo -pix_fmt " + format + " -");
    const size_t luma = size_t(shape.w * shape.h), chroma = size_t(shape.Cw() * shape.Ch());
    std::vector<TPicture> pictures;
    // A failed probe reads as width 0. With a zero picture size the loop below would never
    // advance, so no pictures are returned and the callers' count checks fail instead.
    if (shape.w <= 0 || luma == 0) return pictures;
    for (size_t at = 0; at + luma + 2 * chroma <= raw.size(); at += luma + 2 * chroma) {
        TPicture p = shape;
        const auto* b = reinterpret_cast<const uint8_t*>(raw.data()) + at;
        p.plane[0].assign(b, b + luma);
        p.plane[1].assign(b + luma, b + luma + chroma);
        p.plane[2].assign(b + luma + chroma, b + luma + 2 * chroma);
        pictures.push_back(std::move(p));
    }
    return pictures;
}

// What "rotate=angle" makes of `in`.
TPicture Rotated(const TPicture& in, int angle) {
    // Converts degrees to radians, so any whole angle works, including 3601 and negative angles.
    // From here on the arithmetic is in float, and sizes and positions round from float values.
    const float s = float(std::sin(angle * std::numbers::pi / 180));
    const float c = float(std::cos(angle * std::numbers::pi / 180));
    const float w = float(in.w), h = float(in.h);
    // tx and ty shift the turned picture so that its bounding box starts at 0, 0. For 320x240 at
    // 45 degrees, tx = 240 * 0.7071 = 169.7 and ty = 0, so both sizes are floor(226.3 + 169.7) =
    // 395. At -30 degrees, tx = 0 and ty = 160, giving 397x367. At 90 degrees the tiny cosine
    // leaves 240x320.
    const float tx = std::max(0.0f, h * s) + std::max(0.0f, -w * c);
    const float ty = std::max(0.0f, -h * c) + std::max(0.0f, -w * s);
    TPicture out;
    out.w = int(std::floor(std::max(0.0f, -s * h) + std::max(0.0f, c * w) + tx));
    out.h = int(std::floor(std::max(0.0f, w * s) + std::max(0.0f, h * c) + ty));
    out.hshift = in.hshift;
    out.vshift = in.vshift;
    for (int i = 0; i < out.h; ++i)
        for (int j = 0; j < out.w; ++j) {
            // Each output sample is mapped back into the input by the inverse turn and rounded to
            // the nearest input sample. One that lands outside the input is black, luma 16.
            const int col = int(std::floor((float(i) - ty) * s + (float(j) - tx) * c + 0.5f));
            const int row = int(std::floor((float(i) - ty) * c - (float(j) - tx) * s + 0.5f));
            const bool inside = col >= 0 && col < in.w && row >= 0 && row < in.h;
            out.plane[0].push_back(inside ? in.Y(col, row) : 16);
        }
    for (int p = 1; p < 3; ++p)
        for (int i = 0; i < out.Ch(); ++i)
            for (int j = 0; j < out.Cw(); ++j) {
                // A chroma sample stands for the luma position (i + vshift / 2) << vshift: that is
                // 2i for 4:2:0, and 4i + 4 for a shift of 2.
                const float i2 = float((i + in.vshift / 2) << in.vshift);
                const float j2 = float((j + in.hshift / 2) << in.hshift);
                // int() truncates toward zero where the luma uses floor. A position between -1.5
                // and -0.5 therefore gives column or row 0 here, not -1, and counts as inside.
                const int col = int((i2 - ty) * s + (j2 - tx) * c + 0.5f);
                const int row = int((i2 - ty) * c - (j2 - tx) * s + 0.5f);
                const bool inside = col >= 0 && col < in.w && row >= 0 && row < in.h;
                // The input position goes back to a chroma index by the same offset and shift,
                // held to the last chroma column and row. Outside the input the sample is neutral
                // 128.
                out.plane[p].push_back(
                    inside ? in.C(p, std::min((col + in.hshift / 2) >> in.hshift, in.Cw() - 1),
                                  std::min((row + in.vshift / 2) >> in.vshift, in.Ch() - 1))
                           : 128);
            }
    return out;
}

// Position and values of the first difference, or "".
std::string FirstDifference(const TPicture& got, const TPicture& want) {
    if (got.w != want.w || got.h != want.h)
        return "size " + std::to_string(got.w) + "x" + std::to_string(got.h) + ", want " +
               std::to_string(want.w) + "x" + std::to_string(want.h);
    for (int p = 0; p < 3; ++p)
        for (size_t i = 0; i < got.plane[p].size(); ++i)
            if (got.plane[p][i] != want.plane[p][i]) {
                // Chroma planes are Cw wide, so the flat index splits into x and y by the plane's
                // own width.
                const int w = p ? got.Cw() : got.w;
                return "plane " + std::to_string(p) + " at (" + std::to_string(int(i) % w) + ", " +
                       std::to_string(int(i) / w) + "): " + std::to_string(got.plane[p][i]) +
                       ", want " + std::to_string(want.plane[p][i]);
            }
    return "";
}

// ---- clips ----------------------------------------------------------------------------------

// A lossless clip of `frames` pictures of `w` x `h` raw `format` whose samples are
// `sample(plane, x, y, frame)`, made by the ffmpeg tool from raw bytes written here.
std::string RawClip(const std::string& name, int w, int h, const char* format, int hshift,
                    int vshift, int frames, uint8_t (*sample)(int, int, int, int)) {
    // Raw planar bytes, picture after picture: the whole Y plane, then U, then V, each written row
    // by row.
    const std::string raw = TempPath(name + ".yuv");
    {
        std::ofstream f(raw, std::ios::binary);
        const int cw = -((-w) >> hshift), ch = -((-h) >> vshift);
        for (int n = 0; n < frames; ++n)
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? ch : h); ++y)
                    for (int x = 0; x < (p ? cw : w); ++x)
                        f.put(char(sample(p, x, y, n)));
    }
    // ffv1 keeps every sample, so decoding the clip gives back exactly the bytes written here.
    return Clip(name, "-f rawvideo -pix_fmt " + std::string(format) + " -s " + std::to_string(w) +
                          "x" + std::to_string(h) + " -r 25 -i \"" + raw + "\" -c:v ffv1");
}

// Every luma value 0..255 on each row, shifted from row to row (so that each value also lies
// in the last, odd columns of some row), and chroma varying with x and y; 3 pictures.
std::string LumaRampClip() {
    // Each of the 263 columns gives every row all of 0..255 plus seven more values. Row 0 starts
    // again at 0 in column 256, which the brightness-20 check reads. U grows with the picture
    // number n, so the three pictures differ.
    return RawClip("ramp.mkv", 263, 16, "yuv420p", 1, 1, 3, [](int p, int x, int y, int n) {
        return uint8_t(p == 0 ? (x + 17 * y) % 256 : p == 1 ? 40 + 10 * y + n : 250 - x / 2);
    });
}

// Every (U, V) pair: U = x, V = y; luma 128.
std::string ChromaGridClip() {
    return RawClip("grid.mkv", 256, 256, "yuv444p", 0, 0, 1, [](int p, int x, int y, int) {
        return uint8_t(p == 0 ? 128 : p == 1 ? x : y);
    });
}

// 320x240 test picture, lossless, with square pixels or, for `sar`, 4:3 pixels.
std::string TestPictureClip(bool sar = false) {
    // 0.12 s at 25 pictures a second gives the 3 pictures the tests expect. setsar only labels the
    // pixels 4:3; the samples stay as they are.
    return sar ? Clip("pattern43.mkv", "-f lavfi -i testsrc=size=320x240:rate=25:d=0.12 "
                                       "-vf setsar=4/3 -pix_fmt yuv420p -c:v ffv1")
               : Clip("pattern.mkv", "-f lavfi -i testsrc=size=320x240:rate=25:d=0.12 "
                                     "-pix_fmt yuv420p -c:v ffv1");
}

// Runs whole conversions through the engine. The suite loads the libraries and registers the
// filters once, before any test.
class FilterConversion : public TranscodeRun {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(LoadWithFilters()); }

    // Converts `in` to raw `format` in a NUT file with `vf` (none when empty); "" or the
    // task's error text.
    std::string Convert(const std::string& in, const std::string& vf, const std::string& out,
                        const char* format = "yuv420p") {
        // A new engine for each conversion, so nothing from the previous one carries over.
        e = std::make_unique<TCustomFFmpeg>();
        // Raw output in the named format means the decoded samples are exactly what the chain
        // gave, with no lossy encoder in between.
        std::string options = " -c:v rawvideo -pix_fmt " + std::string(format);
        if (!vf.empty()) options = " -vf \"" + vf + "\"" + options;
        const auto opened = Open("", in, {{options, out}});
        if (!opened) return opened.message();
        return Run();
    }
};

// ---- nativeeq -------------------------------------------------------------------------------

TEST_F(FilterConversion, NativeEqOnEveryLumaValue) {
    const std::string clip = LumaRampClip();
    ASSERT_FALSE(clip.empty());
    const std::vector<TPicture> in = Decode(clip, "yuv420p", 1, 1);
    ASSERT_EQ(in.size(), 3u);
    // brightness and contrast are what the filter should use after holding the arguments to
    // -100..100. lines are the error lines that this clamping logs.
    const struct {
        const char* args;
        int brightness, contrast;
        std::vector<std::string> lines;  // error lines of the set-up
    } rows[] = {
        {"20", 20, 0, {}},
        {"-30:45", -30, 45, {}},
        {"12:60", 12, 60, {}},  // K's low 16 bits above 32767
        {"' 5 : -60 '", 5, -60, {}},
        {"150:-150",
         100,
         -100,
         {"Invalid brightness value 150, force to 100",
          "Invalid contrast value -150, force to -100"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args);
        TLibraryLog log;
        const std::string out = TempPath("eq.nut");
        ASSERT_EQ(Convert(clip, std::string("nativeeq=") + r.args, out), "");
        const std::vector<TPicture> got = Decode(out, "yuv420p", 1, 1);
        ASSERT_EQ(got.size(), in.size());
        for (size_t n = 0; n < in.size(); ++n) {
            // Only luma is mapped: the chroma planes are expected unchanged.
            TPicture want = in[n];
            for (uint8_t& y : want.plane[0])
                y = EqSample(y, r.brightness, r.contrast);
            EXPECT_EQ(FirstDifference(got[n], want), "") << "picture " << n;
        }
        for (const std::string& line : r.lines)
            EXPECT_EQ(log.Count(line, llError), 1) << line << "\n" << log.All();
        // The debug line with the values in use, after clamping, must appear once in the
        // conversion, even though three pictures pass.
        EXPECT_EQ(
            log.Count(Format("brightness:%d, contrast:%d", r.brightness, r.contrast), llDebug), 1)
            << log.All();
    }
    // The figures worked out for brightness 20: K = 65536, B = 50.
    const std::string out = TempPath("eq20.nut");
    ASSERT_EQ(Convert(clip, "nativeeq=20", out), "");
    const TPicture got = Decode(out, "yuv420p", 1, 1).at(0);
    // 16 + 50 = 66, and 230 + 50 = 280, which is clamped to 255. Y 0 gives B itself.
    EXPECT_EQ(got.Y(16, 0), 66);
    EXPECT_EQ(got.Y(230, 0), 255);
    EXPECT_EQ(got.Y(0, 0), 50);
    EXPECT_EQ(got.Y(256, 0), 50);  // Y 0 in the odd columns at the end
}

// EqSample at 0, 0 would give y - 1 (B = -1). Yet the output must equal a conversion without the
// filter, because with both values zero the pictures pass unchanged.
TEST_F(FilterConversion, NativeEqWithZerosGivesWhatAPlainConversionGives) {
    const std::string clip = TestPictureClip();
    const std::string plain = TempPath("plain.nut"), zero = TempPath("zero.nut");
    ASSERT_EQ(Convert(clip, "", plain), "");
    ASSERT_EQ(Convert(clip, "nativeeq=0:0", zero), "");
    const auto a = Decode(plain, "yuv420p", 1, 1), b = Decode(zero, "yuv420p", 1, 1);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t n = 0; n < a.size(); ++n)
        EXPECT_EQ(FirstDifference(b[n], a[n]), "") << "picture " << n;
}

// ---- nativehue ------------------------------------------------------------------------------

TEST_F(FilterConversion, NativeHueOnEveryChromaPair) {
    const std::string clip = ChromaGridClip();
    ASSERT_FALSE(clip.empty());
    const TPicture in = Decode(clip, "yuv444p", 0, 0).at(0);
    const struct {
        const char* args;
        int hue, saturation;
    } rows[] = {{"0:-100", 0, -100}, {"50", 50, 0}, {"-37:60", -37, 60}, {"100:100", 100, 100}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args);
        const std::string out = TempPath("hue.nut");
        ASSERT_EQ(Convert(clip, std::string("nativehue=") + r.args, out, "yuv444p"), "");
        const std::vector<TPicture> got = Decode(out, "yuv444p", 0, 0);
        ASSERT_EQ(got.size(), 1u);
        TPicture want = in;
        for (size_t i = 0; i < want.plane[1].size(); ++i)
            std::tie(want.plane[1][i], want.plane[2][i]) =
                HueSample(in.plane[1][i], in.plane[2][i], r.hue, r.saturation);
        EXPECT_EQ(FirstDifference(got[0], want), "");
    }
    // The two cases worked out by hand: no colour at all, and a quarter turn.
    std::string out = TempPath("grey.nut");
    ASSERT_EQ(Convert(clip, "nativehue=0:-100", out, "yuv444p"), "");
    TPicture got = Decode(out, "yuv444p", 0, 0).at(0);
    EXPECT_TRUE(
        std::all_of(got.plane[1].begin(), got.plane[1].end(), [](int u) { return u == 128; }));
    EXPECT_TRUE(
        std::all_of(got.plane[2].begin(), got.plane[2].end(), [](int v) { return v == 128; }));
    out = TempPath("quarter.nut");
    ASSERT_EQ(Convert(clip, "nativehue=50", out, "yuv444p"), "");
    got = Decode(out, "yuv444p", 0, 0).at(0);
    // At hue 50, s = 65536 and c rounds to 0, so U becomes 128 - (V - 128) and V becomes 128 + (U
    // - 128). For u = 1, v = 1 that gives 255 and 1.
    for (int v = 1; v < 256; v += 17)
        for (int u = 1; u < 256; u += 13) {
            // (u, v) -> (-v, u), around 128.
            EXPECT_NEAR(got.C(1, u, v), Clamp255(128 - (v - 128)), 1) << u << "," << v;
            EXPECT_NEAR(got.C(2, u, v), Clamp255(128 + (u - 128)), 1) << u << "," << v;
        }
}

TEST_F(FilterConversion, NativeHueReachesTheLastChromaRowAndColumnOfOddSizes) {
    // 33x17 at 4:2:0 has 17x9 chroma samples. The last chroma column and row each cover a single
    // luma column or row, and full desaturation must reach them too.
    const std::string clip =
        RawClip("odd.mkv", 33, 17, "yuv420p", 1, 1, 1, [](int p, int x, int y, int) {
            return uint8_t(p == 0 ? 100 : p == 1 ? 60 + x : 200 - y);
        });
    const std::string out = TempPath("oddgrey.nut");
    ASSERT_EQ(Convert(clip, "nativehue=0:-100", out), "");
    const TPicture got = Decode(out, "yuv420p", 1, 1).at(0);
    ASSERT_EQ(got.Cw(), 17);
    ASSERT_EQ(got.Ch(), 9);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < got.Ch(); ++y)
            for (int x = 0; x < got.Cw(); ++x)
                ASSERT_EQ(got.C(p, x, y), 128) << "plane " << p << " at " << x << "," << y;
}

// ---- rotate ---------------------------------------------------------------------------------

TEST_F(FilterConversion, RotateTurnsIntoAPictureThatHoldsTheWholeTurnedPicture) {
    const std::string clip = TestPictureClip();
    const std::vector<TPicture> in = Decode(clip, "yuv420p", 1, 1);
    ASSERT_EQ(in.size(), 3u);
    // The sizes follow Rotated's bounding box: 90 swaps them, 45 gives 395 square, -30 gives
    // 397x367, and 180 keeps 320x240. "rotate" with no angle is expected to turn by 45.
    const struct {
        const char* vf;
        int angle, w, h;
    } rows[] = {
        {"rotate=90", 90, 240, 320},
        {"rotate", 45, 395, 395},
        {"rotate=-30", -30, 397, 367},
        {"rotate=180", 180, 320, 240},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.vf);
        const std::string out = TempPath("rotated.nut");
        ASSERT_EQ(Convert(clip, r.vf, out), "");
        const std::vector<TPicture> got = Decode(out, "yuv420p", 1, 1);
        ASSERT_EQ(got.size(), in.size());
        EXPECT_EQ(got[0].w, r.w);
        EXPECT_EQ(got[0].h, r.h);
        for (size_t n = 0; n < in.size(); ++n)
            EXPECT_EQ(FirstDifference(got[n], Rotated(in[n], r.angle)), "") << "picture " << n;
        if (r.angle == 45) {
            // The corners lie outside the turned picture: black.
            for (const auto& [x, y] :
                 {std::pair{0, 0}, {r.w - 1, 0}, {0, r.h - 1}, {r.w - 1, r.h - 1}}) {
                EXPECT_EQ(got[0].Y(x, y), 16) << x << "," << y;
                EXPECT_EQ(got[0].C(1, x / 2, y / 2), 128) << x << "," << y;
                EXPECT_EQ(got[0].C(2, x / 2, y / 2), 128) << x << "," << y;
            }
        }
    }
}

TEST_F(FilterConversion, RotateByAnyWholeAngle) {
    // Small odd-sized 4:2:0 pictures: every sample of every angle is checked.
    const std::string clip = Clip("small.mkv", "-f lavfi -i testsrc=size=47x35:rate=25:d=0.04 "
                                               "-pix_fmt yuv420p -c:v ffv1");
    // One picture, 0.04 s at 25 a second. The odd size 47x35 leaves chroma columns and rows that
    // cover one luma sample each. The angles include whole turns (360, 3601) and a negative one.
    const TPicture in = Decode(clip, "yuv420p", 1, 1).at(0);
    for (int angle : {1, 89, 135, 181, 271, 360, 3601, -91}) {
        SCOPED_TRACE(angle);
        const std::string out = TempPath("angle.nut");
        ASSERT_EQ(Convert(clip, "rotate=" + std::to_string(angle), out), "");
        const std::vector<TPicture> got = Decode(out, "yuv420p", 1, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(FirstDifference(got[0], Rotated(in, angle)), "");
    }
}

TEST_F(FilterConversion, RotateInvertsTheSampleAspectRatio) {
    const std::string out = TempPath("rotsar.nut");
    ASSERT_EQ(Convert(TestPictureClip(true), "rotate=90", out), "");
    // The 4/3 sample aspect ratio set on the input comes out swapped, as 3:4.
    EXPECT_EQ(Probe(out, "v:0", "sample_aspect_ratio"), "3:4");
}

// ---- set-up failures, host values, registration ----------------------------------------------

TEST_F(FilterConversion, ArgumentsThatAreNotIntegersOrLiveHandlesFailTheTask) {
    // Arguments must be integers. The third and fourth arguments of nativeeq and nativehue must be
    // handles of live host values; any other value fails the opening with the parser's wording.
    const struct {
        const char* vf;
        const char* error;
    } rows[] = {
        {"rotate=4.5", "'4.5' is not a valid integer value"},
        {"nativeeq=bright", "'bright' is not a valid integer value"},
        {"nativeeq=0:0:123456789", "'123456789' is not a live value handle"},
        {"nativehue=10:10:0:77777", "'77777' is not a live value handle"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.vf);
        EXPECT_EQ(Convert(TestPictureClip(), r.vf, TempPath("failed.nut")),
                  std::string("Error opening filters: failed to parsing parameters: ") + r.error);
    }
}

TEST_F(FilterConversion, AHostValueChangedBetweenPicturesChangesTheNextOne) {
    const std::string clip = LumaRampClip();
    // Both host values start at 0. Their handles go into the chain as nativeeq's third and fourth
    // arguments.
    TFilterValue brightness(0);
    TFilterValue contrast(0);
    const std::string vf = "nativeeq=0:0:" + std::to_string(brightness.Handle()) + ":" +
                           std::to_string(contrast.Handle());
    // Opened directly rather than through Convert, so the hook can be set between Open and Run.
    e = std::make_unique<TCustomFFmpeg>();
    ASSERT_TRUE(
        Open("", clip, {{" -vf " + vf + " -c:v rawvideo -pix_fmt yuv420p", TempPath("slot.nut")}}));
    // The input hook runs on the conversion thread before each picture enters the chain.
    const int brightness_of[] = {0, 20, 300};
    // Frame numbers count from 1: picture 1 gets brightness 0, picture 2 gets 20, and picture 3
    // gets 300 with contrast -40.
    e->OnFrameInputHook = [&](TCustomFFmpeg*, AVFrame*, int, int frame, int, int, int64_t) {
        brightness.Set(brightness_of[(frame - 1) % 3]);
        contrast.Set(frame == 3 ? -40 : 0);
    };
    TLibraryLog log;
    ASSERT_EQ(Run(), "");
    const auto in = Decode(clip, "yuv420p", 1, 1);
    const auto got = Decode(TempPath("slot.nut"), "yuv420p", 1, 1);
    ASSERT_EQ(got.size(), 3u);
    const int want[3][2] = {{0, 0}, {20, 0}, {100, -40}};
    for (size_t n = 0; n < 3; ++n) {
        TPicture expected = in[n];
        // Both values zero leaves the picture unchanged, rather than applying EqSample's B = -1.
        if (want[n][0] || want[n][1])
            for (uint8_t& y : expected.plane[0])
                y = EqSample(y, want[n][0], want[n][1]);
        EXPECT_EQ(FirstDifference(got[n], expected), "") << "picture " << n;
    }
    // The out-of-range value was clamped in the host's slot too.
    EXPECT_EQ(brightness.Get(), 100);
    EXPECT_EQ(log.Count("Invalid brightness value 300, force to 100", llError), 1) << log.All();
    EXPECT_EQ(log.Count("brightness:20, contrast:0", llDebug), 1) << log.All();
    EXPECT_EQ(log.Count("brightness:100, contrast:-40", llDebug), 1) << log.All();
}

TEST_F(FilterConversion, RegisteringTwiceLeavesOneFilterOfTheName) {
    // The suite's set-up already registered both filters, so these are repeat calls. Each name
    // must still appear once and keep its description, and "rotate" is expected in the list too.
    RegisterNativeEq();
    RegisterNativeEq();
    RegisterNativeHue();
    const auto names = ProgramFilterNames();
    for (const char* name : {"nativeeq", "nativehue", "rotate"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    EXPECT_EQ(FindProgramFilter("nativeeq")->description,
              "Software video equalizer(brightness and contrast)");
}

// ---- chains ---------------------------------------------------------------------------------

TEST_F(FilterConversion, AProgramFilterBetweenLibraryFiltersWorksOnWhatTheyGive) {
    // 640x480 scaled to 320x240 and mirrored; the brightening between them is a per-sample map,
    // so the same chain without it, mapped here, must give the very same samples.
    const std::string clip = Clip("big.mkv", "-f lavfi -i testsrc=size=640x480:rate=25:d=0.12 "
                                             "-pix_fmt yuv420p -c:v ffv1");
    const std::string with = TempPath("with.nut"), without = TempPath("without.nut");
    ASSERT_EQ(Convert(clip, "scale=320:240,nativeeq=20,hflip", with), "");
    ASSERT_EQ(Convert(clip, "scale=320:240,hflip", without), "");
    const auto got = Decode(with, "yuv420p", 1, 1), plain = Decode(without, "yuv420p", 1, 1);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(plain.size(), 3u);
    for (size_t n = 0; n < got.size(); ++n) {
        // The luma map applied afterwards must match the map applied in the middle, since
        // nativeeq=20 changes each value alone and hflip only moves samples.
        TPicture want = plain[n];
        for (uint8_t& y : want.plane[0])
            y = EqSample(y, 20, 0);
        EXPECT_EQ(FirstDifference(got[n], want), "") << "picture " << n;
    }
}

TEST_F(FilterConversion, AChainWithoutProgramFiltersIsOneLibraryGraphAsBefore) {
    const struct {
        const char* vf;
        std::vector<std::string> spliced;
    } rows[] = {
        {"hflip,vflip", {}},
        {"hflip,nativeeq=20,vflip,rotate=90", {"nativeeq", "rotate"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.vf);
        e = std::make_unique<TCustomFFmpeg>();
        ASSERT_TRUE(Open("", TestPictureClip(),
                         {{std::string(" -vf ") + r.vf + " -c:v rawvideo", TempPath("init.nut")}}));
        ASSERT_EQ(e->context().transcode_init(), 0) << e->LastError;
        const TOutputStream& ost = *e->context().OutputStreams.at(0);
        if (r.spliced.empty()) {
            // Without program filters, no spliced chain is made and the output filter sits in the
            // engine's own graph.
            EXPECT_EQ(ost.SplicedChain, nullptr);
            // Source, sink and the two filters: no converter, nothing between them.
            EXPECT_EQ(ost.FilterGraph->nb_filters, 4u);
            EXPECT_EQ(ost.OutputVideoFilter->graph, ost.FilterGraph.get());
        } else {
            // With program filters, the chain names them in order and the output filter lies in
            // another graph. Its input is 240 wide because rotate=90 turns 320x240 into 240x320.
            ASSERT_NE(ost.SplicedChain, nullptr);
            EXPECT_EQ(ost.SplicedChain->ProgramFilterNames(), r.spliced);
            EXPECT_NE(ost.OutputVideoFilter->graph, ost.FilterGraph.get());
            EXPECT_EQ(ost.OutputVideoFilter->inputs[0]->w, 240);
        }
        e->context().close_registered_codecs();
    }
}

TEST_F(FilterConversion, InputsPeopleHave) {
    // Inputs in other pixel formats (10-bit 4:2:2, RGBA with alpha, a GIF's palette, odd 4:2:0 and
    // 4:1:0 sizes) and a libx264 clip go through program filters to 4:4:4. A w of 0 skips the size
    // check; otherwise 96x64 turned 90 is 64x96, and 80x60 turned 180 stays 80x60.
    const struct {
        const char* name;
        const char* make;
        const char* vf;
        int w, h;
    } rows[] = {
        {"p10.mkv", "-f lavfi -i testsrc=size=96x64:rate=25:d=0.2 -pix_fmt yuv422p10le -c:v ffv1",
         "nativeeq=20,rotate=90,nativehue=30", 64, 96},
        {"alpha.mov",
         "-f lavfi -i testsrc=size=64x48:rate=10:d=0.3 -vf format=rgba,colorchannelmixer=aa=0.5 "
         "-c:v png",
         "nativehue=30,nativeeq=-10:20", 64, 48},
        {"pal.gif", "-f lavfi -i testsrc=size=64x48:rate=10:d=0.3", "rotate=90", 48, 64},
        {"x264.mp4", "-f lavfi -i testsrc=size=96x64:rate=25:d=0.4 -pix_fmt yuv420p -c:v libx264",
         "scale=80:60,nativeeq=10,rotate=180", 80, 60},
        {"odd.mkv", "-f lavfi -i testsrc=size=75x41:rate=25:d=0.2 -pix_fmt yuv420p -c:v ffv1",
         "rotate=33,nativehue=-20", 0, 0},
        {"odd410.mkv", "-f lavfi -i testsrc=size=77x43:rate=25:d=0.2 -pix_fmt yuv410p -c:v ffv1",
         "rotate=-70,nativehue=20", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string clip = Clip(r.name, r.make);
        ASSERT_FALSE(clip.empty());
        const std::string out = TempPath("people.nut");
        ASSERT_EQ(Convert(clip, r.vf, out, "yuv444p"), "");
        EXPECT_EQ(DecodedFrames(out), DecodedFrames(clip));
        if (r.w) {
            EXPECT_EQ(Probe(out, "v:0", "width"), std::to_string(r.w));
            EXPECT_EQ(Probe(out, "v:0", "height"), std::to_string(r.h));
        }
    }
}

}  // namespace
